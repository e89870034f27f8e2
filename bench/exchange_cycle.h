// One run of the program's life against the simulator, phase by phase: start-up to the ready
// window, one Apply, the close. Shared by the exchange counter and the exchange benchmark.
#pragma once

#include <memory>
#include <string>

#include "form_hosts.h"
#include "window/main.h"

namespace cycle {

// The first line of the Tolvane.conf used: 16 bytes whose last four are Y, N, Y, N.
inline constexpr const char* kConfLine = "Wk9Db25maWctMTIhWU5ZTg==";

using testhosts::QuietHost;

}  // namespace cycle

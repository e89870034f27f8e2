// Helpers for the front end's tests: the shared byte helpers and the recording toolkit stand-in.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "form_hosts.h"
#include "test_bytes.h"
#include "window/main.h"

namespace fronttest {

using testbytes::Base64Encode;
using testbytes::FromHex;
using testbytes::Hex;

using testhosts::RecordingHost;

}  // namespace fronttest

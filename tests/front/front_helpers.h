// Helpers for the front end's tests: the shared byte helpers and the recording toolkit stand-in.
#pragma once

#include <algorithm>
#include <cstddef>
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

// How many of the lines start with the prefix.
inline std::size_t CountPrefixed(const std::vector<std::string>& lines, const std::string& prefix) {
  return static_cast<std::size_t>(std::count_if(
      lines.begin(), lines.end(), [&](const auto& l) { return l.rfind(prefix, 0) == 0; }));
}

// The lines from the mark on (none when the mark is past the end).
inline std::vector<std::string> Since(const std::vector<std::string>& lines, std::size_t mark) {
  return {lines.begin() + static_cast<std::ptrdiff_t>(std::min(mark, lines.size())), lines.end()};
}

}  // namespace fronttest

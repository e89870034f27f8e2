// Shared by the fault matrix and the hostile-input table: a window toolkit stand-in that records
// what the window logic asked of it, the simulator's transcript taken apart, and the board data
// and configuration every run starts from (shared with the other tests through tests/common).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "form_hosts.h"
#include "instrument_data.h"
#include "test_bytes.h"
#include "window/main.h"

namespace faults {

using testhosts::RecordingHost;

// One transcript line: "FT_Read n=32 -> 0 read=32 data=..." gives call "FT_Read", the words
// before the arrow in `head`, the status and the key=value fields after it.
struct Line {
  std::string text;
  std::string call;
  std::string head;
  uint32_t status = 0;
  std::string Field(std::string_view key) const;  // "" when absent
};
std::vector<Line> ParseTranscript(const std::vector<std::string>& lines);

// The instrument data of every run (tests/common/instrument_data.h): the configuration carries
// testdata::kFlags; the board data starts as OriginalBoard and should become IntendedBoard.
using testbytes::Hex;
using testdata::ConfLine;
using testdata::ConfText;
using testdata::IntendedBoard;
using testdata::OriginalBoard;

}  // namespace faults

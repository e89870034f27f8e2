// Shared by the fault matrix and the hostile-input table: a window toolkit stand-in that records
// what the window logic asked of it, the simulator's transcript taken apart, and the board data
// and configuration every run starts from.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "form_hosts.h"
#include "main.h"
#include "test_bytes.h"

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

using testbytes::Hex;

// The configuration file's content for the given decoded text (standard base64, CR LF after it).
std::string ConfLine(std::string_view decoded);

// The flags every run uses: ConfFlag1 to ConfFlag4 = Y, N, Y, Y, so bytes 8 to 11 of the board
// data should become 06 00 01 00.
inline constexpr const char* kFlags = "YNYY";
// 128 bytes of board data that differ from the written values in every one of bytes 8 to 11.
std::string OriginalBoard();
// OriginalBoard with bytes 8 to 11 set from kFlags.
std::string IntendedBoard();

}  // namespace faults

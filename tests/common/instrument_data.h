// The instrument data the tests start from, written once: the configuration's flags and the file
// that carries them, the board data before and after an apply. The window's fault matrix and
// hostile inputs (tests/faults) and the command-line program's tests (tests/cli) use them.
#pragma once

#include <string>
#include <string_view>

#include "test_bytes.h"

namespace testdata {

using testbytes::Hex;

// The flags the runs apply: ConfFlag1 to ConfFlag4 = Y, N, Y, Y.
inline constexpr const char* kFlags = "YNYY";
// Bytes 8 to 11 of the board data as kFlags sets them: the option word 6 (flags 2 to 4: N, Y, Y
// in bits 0 to 2), the flag word 1 (flag 1 in bit 0).
inline std::string FlagWords() { return {"\x06\x00\x01\x00", 4}; }

// The decoded first line of a configuration: 12 bytes, then the flags at positions 13 to 16.
inline std::string ConfText(std::string_view flags = kFlags) {
  return "ZORadiradez:" + std::string(flags);
}
// The configuration file's content for a decoded text: standard base64, CR LF after it.
inline std::string ConfLine(std::string_view decoded) {
  return testbytes::Base64Encode(decoded) + "\r\n";
}

// 128 bytes of board data: a pattern, with bytes 8 to 11 = FF 00 FF 00 (no flag bit as kFlags
// wants it) unless given.
inline std::string Board(const std::string& bytes8To11 = std::string("\xFF\x00\xFF\x00", 4)) {
  std::string board;
  for (int i = 0; i < 128; ++i) board.push_back(static_cast<char>((i * 13 + 5) & 0xFF));
  board.replace(8, 4, bytes8To11);
  return board;
}
// The board data after applying kFlags: bytes 8 to 11 replaced by FlagWords().
inline std::string Applied(const std::string& board) {
  std::string out = board;
  out.replace(8, 4, FlagWords());
  return out;
}
// Board data that differs from what kFlags writes in every one of bytes 8 to 11, and the same
// after the apply.
inline std::string OriginalBoard() { return Board(std::string("\xF8\xFF\xFE\xFF", 4)); }
inline std::string IntendedBoard() { return Applied(OriginalBoard()); }

}  // namespace testdata

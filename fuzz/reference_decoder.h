// A deliberately plain model of the configuration line and its lenient base64 decoding, written
// for obviousness rather than speed. The fuzz targets and the hostile-input tests compare the real
// decoder and the real file reader with it; any difference is a finding.
//
// The rules it models: the first line is every byte up to the first carriage return or Ctrl-Z (or
// the end of the file). Of that line, only the 64 alphabet characters count; everything else,
// "=" included, is dropped wherever it stands. The remaining characters are taken four at a time,
// each four giving three bytes; three left over give two bytes, two give one, one gives nothing.
// Flags 1 to 4 are decoded bytes 13 to 16, true exactly when the byte is 'Y'.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace reference {

// The value of a base64 alphabet character, or -1 for any other byte.
inline int SextetOf(unsigned char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}

inline char Byte(uint32_t value) { return static_cast<char>(static_cast<uint8_t>(value & 0xFFu)); }

inline std::string Decode(std::string_view text) {
  std::vector<uint32_t> sextets;
  for (const char c : text) {
    const int value = SextetOf(static_cast<unsigned char>(c));
    if (value >= 0) sextets.push_back(static_cast<uint32_t>(value));
  }
  std::string out;
  std::size_t i = 0;
  for (; i + 4 <= sextets.size(); i += 4) {
    const uint32_t group =
        sextets[i] << 18 | sextets[i + 1] << 12 | sextets[i + 2] << 6 | sextets[i + 3];
    out += Byte(group >> 16);
    out += Byte(group >> 8);
    out += Byte(group);
  }
  const std::size_t left = sextets.size() - i;
  if (left >= 2) out += Byte(sextets[i] << 2 | sextets[i + 1] >> 4);
  if (left == 3) out += Byte((sextets[i + 1] & 0xFu) << 4 | sextets[i + 2] >> 2);
  return out;
}

inline std::string_view FirstLine(std::string_view file) {
  constexpr std::string_view kLineEnds("\r\x1A", 2);
  return file.substr(0, file.find_first_of(kLineEnds));
}

inline std::array<bool, 4> Flags(std::string_view decoded) {
  std::array<bool, 4> flags{};
  for (std::size_t k = 0; k < flags.size(); ++k) {
    const std::size_t index = 12 + k;  // positions 13 to 16, counted from 1
    flags[k] = index < decoded.size() && decoded[index] == 'Y';
  }
  return flags;
}

}  // namespace reference

#include "faults_support.h"

#include <cstdlib>

namespace faults {

std::string Line::Field(std::string_view key) const {
  const std::string marker = " " + std::string(key) + "=";
  const auto arrow = text.find(" -> ");
  const auto at = text.find(marker, arrow == std::string::npos ? 0 : arrow);
  if (at == std::string::npos) return {};
  const auto start = at + marker.size();
  return text.substr(start, text.find(' ', start) - start);
}

std::vector<Line> ParseTranscript(const std::vector<std::string>& lines) {
  std::vector<Line> parsed;
  for (const std::string& text : lines) {
    Line line;
    line.text = text;
    line.call = text.substr(0, text.find(' '));
    const auto arrow = text.find(" -> ");
    if (arrow != std::string::npos) {
      line.head = text.substr(0, arrow);
      line.status = static_cast<uint32_t>(std::strtoul(text.c_str() + arrow + 4, nullptr, 10));
    } else {
      line.head = text;
    }
    parsed.push_back(line);
  }
  return parsed;
}

std::string Hex(std::string_view bytes) {
  static constexpr char kDigits[] = "0123456789ABCDEF";
  std::string hex;
  for (const char c : bytes) {
    const auto b = static_cast<unsigned char>(c);
    hex += kDigits[b >> 4];
    hex += kDigits[b & 15];
  }
  return hex;
}

std::string ConfLine(std::string_view decoded) {
  static constexpr char kAlphabet[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string text;
  for (std::size_t i = 0; i < decoded.size(); i += 3) {
    uint32_t group = 0;
    for (std::size_t k = 0; k < 3; ++k) {
      group <<= 8;
      if (i + k < decoded.size()) group |= static_cast<unsigned char>(decoded[i + k]);
    }
    const std::size_t chars = decoded.size() - i >= 3 ? 4 : decoded.size() - i + 1;
    for (std::size_t k = 0; k < 4; ++k) {
      text += k < chars ? kAlphabet[(group >> (18 - 6 * k)) & 63] : '=';
    }
  }
  return text + "\r\n";
}

std::string OriginalBoard() {
  std::string board;
  for (int i = 0; i < 128; ++i) board += static_cast<char>((i * 29 + 11) & 0xFF);
  board.replace(8, 4, "\xF8\xFF\xFE\xFF");
  return board;
}

std::string IntendedBoard() {
  std::string board = OriginalBoard();
  board.replace(8, 4, std::string("\x06\x00\x01\x00", 4));
  return board;
}

}  // namespace faults

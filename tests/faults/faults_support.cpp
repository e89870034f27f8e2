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

std::string ConfLine(std::string_view decoded) { return testbytes::Base64Encode(decoded) + "\r\n"; }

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

/*
 * Splits each transcript line into call, head and status, keeping the full text so that fields can
 * be looked up later.
 */
#include "faults_support.h"

#include <cstdlib>

namespace faults {

std::string Line::Field(std::string_view key) const {
  const std::string marker = " " + std::string(key) + "=";
  const auto arrow = text.find(" -> ");
  // Searching from the arrow keeps an argument of the same name before it from matching.
  const auto at = text.find(marker, arrow == std::string::npos ? 0 : arrow);
  if (at == std::string::npos) return {};
  const auto start = at + marker.size();
  // For the last field find gives npos, and the count left is still large enough for substr to
  // reach the end.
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
      // Status stays 0 here, the same as for a call that succeeded.
      line.head = text;
    }
    parsed.push_back(line);
  }
  return parsed;
}

}  // namespace faults

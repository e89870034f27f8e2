// Helpers for the front end's tests: hex dumps, a base64 encoder for making configuration
// files, and a window toolkit stand-in that records what the window logic asked of it.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "main.h"

namespace fronttest {

inline std::string Hex(std::string_view bytes) {
  static constexpr char kDigits[] = "0123456789ABCDEF";
  std::string hex;
  for (char c : bytes) {
    const auto b = static_cast<unsigned char>(c);
    hex += kDigits[b >> 4];
    hex += kDigits[b & 15];
  }
  return hex;
}

inline std::string FromHex(std::string_view hex) {
  std::string bytes;
  for (std::size_t i = 0; i + 1 < hex.size(); i += 2) {
    bytes += static_cast<char>(std::stoi(std::string(hex.substr(i, 2)), nullptr, 16));
  }
  return bytes;
}

// Standard base64 with padding.
inline std::string Base64Encode(std::string_view bytes) {
  static constexpr char kAlphabet[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string text;
  for (std::size_t i = 0; i < bytes.size(); i += 3) {
    uint32_t group = static_cast<uint32_t>(static_cast<unsigned char>(bytes[i])) << 16;
    if (i + 1 < bytes.size())
      group |= static_cast<uint32_t>(static_cast<unsigned char>(bytes[i + 1])) << 8;
    if (i + 2 < bytes.size()) group |= static_cast<unsigned char>(bytes[i + 2]);
    const std::size_t chars = bytes.size() - i >= 3 ? 4 : bytes.size() - i + 1;
    for (std::size_t k = 0; k < 4; ++k) {
      text += k < chars ? kAlphabet[(group >> (18 - 6 * k)) & 63] : '=';
    }
  }
  return text;
}

// Records every request as one line: "plain:<text>", "error:<text>", "enable:0|1", "quit".
class RecordingHost : public FormHost {
 public:
  RecordingHost() = default;
  explicit RecordingHost(std::string path) : exePath(std::move(path)) {}

  void ShowPlainMessage(const std::string& text) override { events.push_back("plain:" + text); }
  void ShowErrorBox(const std::string& text) override { events.push_back("error:" + text); }
  void SetApplyEnabled(bool enabled) override {
    events.push_back(enabled ? "enable:1" : "enable:0");
  }
  void PostQuit() override { events.push_back("quit"); }
  std::string ExecutablePath() override { return exePath; }

  // The boxes shown, in order, without the enable and quit lines.
  std::vector<std::string> Boxes() const {
    std::vector<std::string> boxes;
    for (const auto& e : events) {
      if (e.rfind("plain:", 0) == 0 || e.rfind("error:", 0) == 0) boxes.push_back(e);
    }
    return boxes;
  }

  std::vector<std::string> events;
  std::string exePath;
};

}  // namespace fronttest

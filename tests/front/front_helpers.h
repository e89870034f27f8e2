// Helpers for the front end's tests: the shared byte helpers, and a window toolkit stand-in
// that records what the window logic asked of it.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "main.h"
#include "test_bytes.h"

namespace fronttest {

using testbytes::Base64Encode;
using testbytes::FromHex;
using testbytes::Hex;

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

// Helpers for the front end's tests: the shared byte helpers, and a window toolkit stand-in
// that records what the window logic asked of it.
#pragma once

#include <cstdint>
#include <functional>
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

// Records every request as one line: "plain:<text>", "error:<text>", "enable:0|1", "quit",
// "remove". whileBoxOpen, when set, runs once while the next box is "open": what a user does
// meanwhile.
class RecordingHost : public FormHost {
 public:
  RecordingHost() = default;
  explicit RecordingHost(std::string path) : exePath(std::move(path)) {}

  void ShowPlainMessage(const std::string& text) override { Box("plain:" + text); }
  void ShowErrorBox(const std::string& text) override { Box("error:" + text); }
  void SetApplyEnabled(bool enabled) override {
    events.push_back(enabled ? "enable:1" : "enable:0");
  }
  void PostQuit() override { events.push_back("quit"); }
  void RemoveWindow() override { events.push_back("remove"); }
  std::string ExecutablePath() override { return exePath; }

  std::function<void()> whileBoxOpen;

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

 private:
  void Box(std::string line) {
    events.push_back(std::move(line));
    if (whileBoxOpen) {
      const std::function<void()> action = std::exchange(whileBoxOpen, nullptr);
      action();
    }
  }
};

}  // namespace fronttest

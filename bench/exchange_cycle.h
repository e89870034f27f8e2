// One run of the program's life against the simulator, phase by phase: start-up to the ready
// window, one Apply, the close. Shared by the exchange counter and the exchange benchmark.
#pragma once

#include <memory>
#include <string>

#include "main.h"

namespace cycle {

// The first line of the Tolvane.conf used: 16 bytes whose last four are Y, N, Y, N.
inline constexpr const char* kConfLine = "Wk9Db25maWctMTIhWU5ZTg==";

// A window toolkit that shows nothing and remembers only what the checks need.
class QuietHost : public FormHost {
 public:
  explicit QuietHost(std::string exePath) : exePath_(std::move(exePath)) {}
  void ShowPlainMessage(const std::string& text) override {
    appliedShown = appliedShown || text == kTextApplied;
    ++messages;
  }
  void ShowErrorBox(const std::string&) override { ++messages; }
  void SetApplyEnabled(bool) override {}
  void PostQuit() override {}
  std::string ExecutablePath() override { return exePath_; }

  bool appliedShown = false;
  int messages = 0;

 private:
  std::string exePath_;
};

}  // namespace cycle

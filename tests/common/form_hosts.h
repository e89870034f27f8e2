// Window toolkit stand-ins for driving TForm1 without a window: one that records what the window
// logic asked of it, one that shows nothing and allocates nothing (for counted and timed runs).
// Header-only and free of GoogleTest, so that benchmarks and fuzz targets use them too.
#pragma once

#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "window/main.h"

namespace testhosts {

// Records every request as one event: "plain:<text>", "error:<text>", "enable:0|1", "quit",
// "remove", "ask:<text>", "open:<path>"; keeps the boxes (plain ones as they are, error ones with
// "error:" before; questions apart, in `questions`) and the Apply button's last state apart as
// well. A question is answered with `answerYes`; a folder opens when `folderOpens`. whileBoxOpen,
// when set, runs once while the next box or question is "open": what a user does meanwhile.
class RecordingHost : public FormHost {
 public:
  RecordingHost() = default;
  explicit RecordingHost(std::string path) : exePath(std::move(path)) {}

  void ShowPlainMessage(const std::string& text) override {
    events.push_back("plain:" + text);
    boxes.push_back(text);
    WhileOpen();
  }
  void ShowErrorBox(const std::string& text) override {
    events.push_back("error:" + text);
    boxes.push_back("error:" + text);
    WhileOpen();
  }
  void SetApplyEnabled(bool enabled) override {
    events.push_back(enabled ? "enable:1" : "enable:0");
    applyEnabled = enabled;
  }
  void PostQuit() override {
    events.push_back("quit");
    ++quits;
  }
  void RemoveWindow() override { events.push_back("remove"); }
  bool AskYesNo(const std::string& text) override {
    events.push_back("ask:" + text);
    questions.push_back(text);
    WhileOpen();
    return answerYes;
  }
  bool OpenFolder(const std::string& path) override {
    events.push_back("open:" + path);
    return folderOpens;
  }

  // The boxes shown, in order, as events ("plain:..." / "error:...").
  std::vector<std::string> Boxes() const {
    std::vector<std::string> shown;
    for (const auto& e : events) {
      if (e.rfind("plain:", 0) == 0 || e.rfind("error:", 0) == 0) shown.push_back(e);
    }
    return shown;
  }

  std::vector<std::string> events;
  std::vector<std::string> boxes;
  bool applyEnabled = false;
  int quits = 0;
  std::string exePath;  // the program's path the test gives TForm1 with this host
  std::function<void()> whileBoxOpen;
  std::vector<std::string> questions;
  bool answerYes = false;
  bool folderOpens = true;

 private:
  void WhileOpen() {
    if (whileBoxOpen) {
      const std::function<void()> action = std::exchange(whileBoxOpen, nullptr);
      action();
    }
  }
};

// Shows nothing and allocates nothing; counts the boxes and notes whether success was shown.
class QuietHost : public FormHost {
 public:
  QuietHost() = default;
  explicit QuietHost(std::string path) : exePath(std::move(path)) {}
  void ShowPlainMessage(const std::string& text) override {
    appliedShown = appliedShown || text == kTextApplied;
    ++messages;
  }
  void ShowErrorBox(const std::string& /*text*/) override { ++messages; }
  void SetApplyEnabled(bool /*enabled*/) override {}
  void PostQuit() override {}

  bool appliedShown = false;
  int messages = 0;
  std::string exePath;  // the program's path the run gives TForm1 with this host
};

}  // namespace testhosts

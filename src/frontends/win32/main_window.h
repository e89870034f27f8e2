// The program's window: the application object, which carries the application title on the
// task bar, and the main window with its one button. The window logic lives in TForm1; this
// side draws the window, forwards its events and offers the boxes.
#pragma once

#include <windows.h>

#include <commctrl.h>  // after windows.h

#include <string>

#include "window/main.h"

namespace win32ui {

// The application object: registers the window classes and owns the hidden, zero-sized
// window that stands for the program on the task bar, captioned with the application title.
// It exists before the driver layer starts and after the main window is gone.
class Application {
 public:
  explicit Application(HINSTANCE instance);
  ~Application();
  Application(const Application&) = delete;
  Application& operator=(const Application&) = delete;

  HINSTANCE Instance() const { return instance_; }
  HWND Handle() const { return handle_; }
  const std::wstring& Title() const { return title_; }
  HICON LargeIcon() const { return largeIcon_; }
  HICON SmallIcon() const { return smallIcon_; }

  // The window that activation and close requests from the task bar go to (nullptr: none).
  void SetMainWindow(HWND window) { mainWindow_ = window; }
  // Shows or hides the task-bar entry.
  void ShowTaskBarEntry(bool show);

  // The window procedure's side, through ForwardingWindowProc.
  LRESULT HandleMessage(HWND window, UINT message, WPARAM wParam, LPARAM lParam);

 private:
  HINSTANCE instance_;
  std::wstring title_;
  HICON largeIcon_ = nullptr;
  HICON smallIcon_ = nullptr;
  HWND handle_ = nullptr;
  HWND mainWindow_ = nullptr;
};

class MainWindow final : public FormHost {
 public:
  explicit MainWindow(Application& application);
  ~MainWindow() override;
  MainWindow(const MainWindow&) = delete;
  MainWindow& operator=(const MainWindow&) = delete;

  // Creates the window hidden, runs the form's creation, and unless that asked to quit, shows
  // the window centred on the screen and dispatches messages until the window is closed.
  void Run();

  // FormHost
  void ShowPlainMessage(const std::string& text) override;
  void ShowErrorBox(const std::string& text) override;
  void SetApplyEnabled(bool enabled) override;
  void PostQuit() override;
  void RemoveWindow() override;
  bool AskYesNo(const std::string& text) override;
  bool OpenFolder(const std::string& path) override;

  // The window procedure's side, through ForwardingWindowProc.
  LRESULT HandleMessage(HWND window, UINT message, WPARAM wParam, LPARAM lParam);

 private:
  void Create();
  void AddBackupMenuItems();
  void UpdateBackupMenuItems(HMENU menu);
  void LayOut(UINT dpi);
  void ShowCentred();
  HWND BoxOwner() const;
  void Click();
  void RequestClose();

  Application& application_;
  HWND window_ = nullptr;
  HWND button_ = nullptr;
  HFONT font_ = nullptr;
  HIMAGELIST glyph_ = nullptr;
  TForm1* form_ = nullptr;
  bool quitRequested_ = false;
  bool running_ = false;
};

}  // namespace win32ui

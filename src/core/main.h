// The main window's logic: start-up, the configuration file, the apply operation and the
// close. A window toolkit draws the window and forwards its events here; all it has to offer
// in return is the small FormHost interface below.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "conf_file.h"
#include "usb_base.h"

inline constexpr const char* kWindowCaption = "ZORadiradez config utility";
inline constexpr const char* kApplyCaption = "Apply ZORadiradez configuration now!";
inline constexpr const char* kTextNoConfFile =
    "Unable to configure ZORadiradez, no Tolvane.conf present.";
inline constexpr const char* kTextApplied = "Configuration successfully applied!";
inline constexpr const char* kTextApplyFailed =
    "Error! The function to set the ZORadiradez configuration caused an error and stopped "
    "before completion - sorry!";

// What the window logic needs of a window toolkit.
class FormHost {
 public:
  virtual ~FormHost() = default;
  // The plain message box: modal, application title as caption, no icon, one OK button.
  virtual void ShowPlainMessage(const std::string& text) = 0;
  // The error box: modal system message box, stop icon, application title as caption. The
  // text already has the full-stop rule applied.
  virtual void ShowErrorBox(const std::string& text) = 0;
  virtual void SetApplyEnabled(bool enabled) = 0;
  // Ask the message loop to end once the current event has been handled.
  virtual void PostQuit() = 0;
  // The form has carried out a close (its close handler has run): take the window down. Called
  // once, from inside TForm1::OnClose or, for a close that waited for a handler, when that
  // handler returns. A host without a window has nothing to do.
  virtual void RemoveWindow() {}
};

// The executable's file name without the folder, cut before the first dot, every letter after
// the first in lower case ("C:\\x\\ZOConfig.exe" gives "Zoconfig").
std::string ApplicationTitle(std::string_view exePath);
// The error box's text: a full stop is appended when the last character's code is above '.'.
std::string ErrorBoxText(std::string_view message);

class TForm1 {
 public:
  // The running program's window logic: the configuration file is looked for in the folder of
  // plat::ExecutablePath().
  explicit TForm1(FormHost& host);
  // The same for a program at exePath, whose folder holds the configuration file: a front end
  // that was told where it runs, a test.
  TForm1(FormHost& host, std::string exePath);
  ~TForm1();
  TForm1(const TForm1&) = delete;
  TForm1& operator=(const TForm1&) = delete;

  // The toolkit's entry points: each runs its handler and shows an error that escapes it in
  // the error box; the program carries on. A handler's modal box keeps the toolkit's events
  // coming, and the form answers them itself, so that no front end needs a guard of its own:
  //  - a click while a handler runs (a box is open) is ignored, and so is a click on a disabled
  //    button;
  //  - a close while a handler runs is carried out when that handler returns;
  //  - a close is carried out once: FormClose runs, then FormHost::RemoveWindow is called; later
  //    closes and clicks do nothing.
  void OnCreate();
  void OnClose();
  void OnApplyClick();

  // The handlers themselves.
  void FormCreate();
  void FormClose();
  void BitBtn1Click();

  // The configuration file.
  std::string ReadConfFile();
  void SetConfFlags(std::string_view decoded);

  // Whether the Apply button is enabled (the toolkit mirrors it through SetApplyEnabled).
  bool ApplyEnabled() const { return applyEnabled_; }

  bool DriverOpened = false;
  std::string ExeFolder;
  bool ConfFlag1 = false;
  bool ConfFlag2 = false;
  bool ConfFlag3 = false;
  bool ConfFlag4 = false;
  std::unique_ptr<tUSBbase> Device;

 private:
  void SetApplyEnabled(bool enabled);
  template <typename Handler>
  void Guarded(Handler handler);
  // Runs one of the handlers above; a close asked for meanwhile is carried out afterwards.
  void RunHandler(void (TForm1::*handler)());
  void CarryOutClose();

  FormHost& host_;
  std::string exePath_;
  bool applyEnabled_ = false;
  bool handlerRunning_ = false;
  bool closePending_ = false;
  bool closed_ = false;
};

// The program-wide reference to the single window, while it exists.
extern TForm1* Form1;

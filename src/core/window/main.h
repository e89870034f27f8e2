// The main window's logic: start-up, the configuration file, the apply operation and the
// close. A window toolkit draws the window and forwards its events here; all it has to offer
// in return is the small FormHost interface below.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "files/conf_file.h"
#include "instrument/board_ops.h"
#include "instrument/usb_base.h"
#include "services/backup_store.h"
#include "services/write_session.h"

inline constexpr const char* kWindowCaption = "ZORadiradez config utility";
inline constexpr const char* kApplyCaption = "Apply ZORadiradez configuration now!";
inline constexpr const char* kTextNoConfFile =
    "Unable to configure ZORadiradez, no Tolvane.conf present.";
inline constexpr const char* kTextApplied = "Configuration successfully applied!";
inline constexpr const char* kTextApplyFailed =
    "Error! The function to set the ZORadiradez configuration caused an error and stopped "
    "before completion - sorry!";
// The two items of the window's menu for backups (UTF-8).
inline constexpr const char* kUndoItemCaption = "Undo last apply\xE2\x80\xA6";
inline constexpr const char* kOpenBackupFolderCaption = "Open backup folder";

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
  // A modal question with a Yes and a No button (No the default), application title as
  // caption. True for Yes. A host without a window answers No.
  virtual bool AskYesNo(const std::string& /*text*/) { return false; }
  // Shows the folder in the system's file manager; false when that could not be started.
  virtual bool OpenFolder(const std::string& /*path*/) { return false; }
};

// The executable's file name without the folder, cut before the first dot, every letter after
// the first in lower case ("C:\\x\\ZOConfig.exe" gives "Zoconfig").
std::string ApplicationTitle(std::string_view exePath);
// The error box's text: a full stop is appended when the last character's code is above '.'.
std::string ErrorBoxText(std::string_view message);

class TForm1 {
 public:
  // The running program's window logic: the configuration file is looked for in the folder of
  // plat::ExecutablePath(). Every Apply saves a backup in `backups` (the program's
  // zo::UserBackupStore()) and appends its audit line beside it; without a folder there, the
  // Apply goes on without a backup and the undo has none to offer.
  TForm1(FormHost& host, zo::BackupStore backups);
  // The same for a program at exePath, whose folder holds the configuration file: a front end
  // that was told where it runs, a test.
  TForm1(FormHost& host, std::string exePath, zo::BackupStore backups);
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
  // The backup menu's two items; like a click on the button, ignored while a handler runs and
  // after the close. Without an open instrument neither does anything; the undo refuses with a
  // box when no backup of the instrument is there, "Open backup folder" does nothing.
  void OnUndoClick();
  void OnOpenBackupFolderClick();

  // The handlers themselves.
  void FormCreate();
  void FormClose();
  void BitBtn1Click();
  void UndoLastApplyClick();
  void OpenBackupFolderClick();

  // The configuration file.
  std::string ReadConfFile();
  void SetConfFlags(std::string_view decoded);

  // Whether the Apply button is enabled (the toolkit mirrors it through SetApplyEnabled).
  bool ApplyEnabled() const { return applyEnabled_; }

  // Whether the backup menu's items are enabled; a front end asks as it opens the menu. Both
  // need an open instrument and a backup of it: "Undo last apply" one that differs from what the
  // instrument holds now. Until the window has read the instrument's board data (an Apply, an
  // undo) it knows no fingerprint yet, and any backup of the instrument's serial number counts;
  // the undo itself then reads the board data and refuses when no backup matches.
  // With another instrument of the same serial number attached, `opened` says (for a line of its
  // own in the menu, not to be chosen) which one the window has open: its USB location and, once
  // read, its fingerprint; "" otherwise.
  struct BackupMenuState {
    bool undo = false;
    bool openFolder = false;
    std::string opened;
  };
  BackupMenuState BackupMenu();

  bool DriverOpened = false;
  // Whether an Apply saves the block it read to the user's backup folder and appends its audit
  // line. Benchmarks and fuzzers that run thousands of applies a second to count and time the
  // exchanges turn it off.
  bool KeepBackups = true;
  std::string ExeFolder;
  bool ConfFlag1 = false;
  bool ConfFlag2 = false;
  bool ConfFlag3 = false;
  bool ConfFlag4 = false;
  std::unique_ptr<tUSBbase> Device;

 private:
  void SetApplyEnabled(bool enabled);
  bool InstrumentOpen() const;
  BackupMenuState BackupItems() const;
  // The write session of the open instrument, as this program writes.
  zo::WriteSession Writing() const;
  // Keeps what a write session read last from the instrument.
  void Remember(const zo::WriteReport& report);
  // A write that changed the instrument and that the audit log could not record (its line before
  // the write or after it) gets a box of its own after the result's box: the undo goes by that
  // log, so the user must know it may not offer this write.
  void SayIfNotLogged(const zo::WriteSessionResult& result, const std::string& endLineError);
  template <typename Handler>
  void Guarded(Handler handler);
  // Runs one of the handlers above; a close asked for meanwhile is carried out afterwards.
  void RunHandler(void (TForm1::*handler)());
  void CarryOutClose();

  FormHost& host_;
  std::string exePath_;
  zo::BackupStore backups_;
  // The board data last read from the open instrument (its identity outside bytes 8 to 11).
  std::optional<zo::Block> lastRead_;
  bool applyEnabled_ = false;
  bool handlerRunning_ = false;
  bool closePending_ = false;
  bool closed_ = false;
};

// The program-wide reference to the single window, while it exists.
extern TForm1* Form1;

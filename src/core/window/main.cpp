// The main window's logic: creation (configuration file, instrument connection), the apply
// operation and the close. Everything that needs a window toolkit goes through FormHost.
#include "window/main.h"

#include <algorithm>
#include <cstring>
#include <exception>
#include <memory>
#include <utility>
#include <vector>

#include "instrument/board_ops.h"
#include "instrument/devices.h"
#include "platform.h"
#include "services/backup_store.h"
#include "services/session.h"
#include "services/write_session.h"

TForm1* Form1 = nullptr;

namespace {

// An escaped exception that carries no message of its own.
constexpr const char* kTextUnknownError = "Unknown error";

constexpr const char* kProgramName = "ZOConfig";

std::string OnOff(bool flag) { return flag ? "on" : "off"; }

// "flag 1 on, flag 2 off, flag 3 on, flag 4 off"
std::string FlagsText(const ConfFlags& f) {
  return "flag 1 " + OnOff(f.flag1) + ", flag 2 " + OnOff(f.flag2) + ", flag 3 " + OnOff(f.flag3) +
         ", flag 4 " + OnOff(f.flag4);
}

// "2026-01-31T12:34:56Z" as "2026-01-31 12:34:56 UTC"; anything else as it is.
std::string TimeText(std::string time) {
  if (time.size() == 20 && time[10] == 'T' && time[19] == 'Z') {
    time[10] = ' ';
    time.replace(19, 1, " UTC");
  }
  return time;
}

// The undo's question: the backup's time, the flags and bytes it brings back, and its file.
// Where the last apply saved no backup (`note`), the newest backup is offered as what it is.
std::string UndoQuestion(const zo::FoundBackup& found, const zo::Block& current,
                         const std::string& location, const std::string& note) {
  const zo::Block& saved = found.backup.bytes;
  const std::string head = note.empty()
                               ? "Undo the last apply?"
                               : "T" + note.substr(1) + ".\nBring back that newest backup instead?";
  return head + "\n\nThis brings back the board data saved " + TimeText(found.backup.time) + ":\n" +
         FlagsText(zo::FlagsOfBlock(saved)) + " (now " + FlagsText(zo::FlagsOfBlock(current)) +
         "),\nbytes 8 to 11: " + zo::Bytes8To11(saved) + " (now " + zo::Bytes8To11(current) +
         ").\n\nBackup: " + found.path +
         (found.byLocation ? "\n(chosen by the USB location " + location +
                                 ": backups of this identity come from several)"
                           : "");
}

// How the undo ended, in the window's words.
std::string UndoText(const zo::WriteSessionResult& r, const zo::FoundBackup& found,
                     bool lastApply) {
  const zo::WriteReport& w = r.report;
  const std::string when = TimeText(found.backup.time);
  const auto leftPartly = [&](const char* start, const char* known, const char* guessed) {
    return "The undo failed (" + w.detail + ").\n" + start + (w.differingKnown ? known : guessed) +
           zo::PieceText(w.differing, " to ") + ".\nThe board data before the undo is saved in " +
           r.backup.value_or("") + "; the board data to bring back is in " + found.path + ".";
  };
  switch (r.outcome) {
    case zo::Outcome::kUnchanged:
      return "The instrument already holds the board data saved " + when + ". Nothing was written.";
    case zo::Outcome::kRestored:
    case zo::Outcome::kApplied:
    case zo::Outcome::kWrittenUnverified:
      return std::string(lastApply ? "The last apply is undone: the" : "The") +
             " board data saved " + when + " is back on the instrument, read back and verified.";
    case zo::Outcome::kReadFailed:
      return "The board data could not be read (" + w.detail + "). Nothing was written.";
    case zo::Outcome::kBackupFailed:
      return "The board data could not be saved before the undo (" + w.detail +
             "). Nothing was written.";
    case zo::Outcome::kRefused:
    case zo::Outcome::kNoBackup:
      return "Nothing was written: " + w.detail + ".";
    case zo::Outcome::kRolledBack:
      return "The undo failed (" + w.detail +
             "). The instrument was put back as it was before the undo, read back and verified.";
    case zo::Outcome::kPartlyWritten:
    case zo::Outcome::kWriting:  // a session's line before its first write, never its end
      return leftPartly("The instrument is left partly written: ", "pieces differing from before: ",
                        "it could not be read back; pieces written: ");
    case zo::Outcome::kLinkOutOfStep:
      return leftPartly(
          "The link to the instrument is out of step; nothing more was sent. ",
          "Pieces differing from before: ", "It could not be read back; pieces written: ");
  }
  return {};
}

}  // namespace

std::string ApplicationTitle(std::string_view exePath) {
  const std::size_t slash = exePath.find_last_of("\\/");
  std::string_view name = slash == std::string_view::npos ? exePath : exePath.substr(slash + 1);
  name = name.substr(0, name.find('.'));
  return plat::LowerCaseAfterFirstCharacter(name);
}

std::string ErrorBoxText(std::string_view message) {
  std::string text(message);
  if (!text.empty() && static_cast<unsigned char>(text.back()) > static_cast<unsigned char>('.')) {
    text += '.';
  }
  return text;
}

TForm1::TForm1(FormHost& host, zo::BackupStore backups)
    : TForm1(host, plat::ExecutablePath(), std::move(backups)) {}

TForm1::TForm1(FormHost& host, std::string exePath, zo::BackupStore backups)
    : host_(host), exePath_(std::move(exePath)), backups_(std::move(backups)) {
  Form1 = this;
}

TForm1::~TForm1() {
  if (Form1 == this) {
    Form1 = nullptr;
  }
}

template <typename Handler>
void TForm1::Guarded(Handler handler) {
  try {
    handler();
  } catch (const std::exception& e) {
    host_.ShowErrorBox(ErrorBoxText(e.what()));
  } catch (...) {
    host_.ShowErrorBox(ErrorBoxText(kTextUnknownError));
  }
}

void TForm1::RunHandler(void (TForm1::*handler)()) {
  handlerRunning_ = true;
  Guarded([this, handler] { (this->*handler)(); });
  handlerRunning_ = false;
  if (closePending_) {
    closePending_ = false;
    CarryOutClose();
  }
}

void TForm1::CarryOutClose() {
  closed_ = true;
  // Boxes of the close handler take no clicks either.
  handlerRunning_ = true;
  Guarded([this] { FormClose(); });
  handlerRunning_ = false;
  host_.RemoveWindow();
}

void TForm1::OnCreate() {
  if (handlerRunning_ || closed_) {
    return;
  }
  RunHandler(&TForm1::FormCreate);
}

void TForm1::OnClose() {
  if (closed_) {
    return;
  }
  if (handlerRunning_) {
    closePending_ = true;
    return;
  }
  CarryOutClose();
}

void TForm1::OnApplyClick() {
  if (handlerRunning_ || closed_) {
    return;
  }
  RunHandler(&TForm1::BitBtn1Click);
}

void TForm1::OnUndoClick() {
  if (handlerRunning_ || closed_) {
    return;
  }
  RunHandler(&TForm1::UndoLastApplyClick);
}

void TForm1::OnOpenBackupFolderClick() {
  if (handlerRunning_ || closed_) {
    return;
  }
  RunHandler(&TForm1::OpenBackupFolderClick);
}

bool TForm1::InstrumentOpen() const { return DriverOpened && Device && Device->Opened; }

TForm1::BackupMenuState TForm1::BackupMenu() {
  // While a handler's box is open the window takes no clicks, and the menu no choice either.
  if (handlerRunning_ || closed_) return {};
  return BackupItems();
}

TForm1::BackupMenuState TForm1::BackupItems() const {
  if (!InstrumentOpen()) return {};
  try {
    // One pass over the folder: any backup of this instrument opens the folder; the one an undo
    // would bring back enables the undo.
    const zo::Attached attached = zo::AttachedNow(Device->OpenedSerial);
    const std::string location = Device->Location();
    const zo::InstrumentBackups found = backups_.OfInstrument(
        zo::InstrumentNow{Device->OpenedSerial, lastRead_, location, attached.instruments > 1});
    BackupMenuState state{found.toBringBack.has_value(), found.any, {}};
    // With another instrument of this serial number attached, which one is open.
    if (attached.sameSerial > 1) {
      state.opened = "Open: " + Device->OpenedSerial + " at USB location " +
                     (location.empty() ? std::string("unknown") : location) +
                     (lastRead_ ? ", fingerprint " + zo::Fingerprint(*lastRead_) : std::string());
    }
    return state;
  } catch (const std::exception&) {
    // No folder, or one that cannot be read: nothing to offer.
    return {};
  }
}

void TForm1::SetApplyEnabled(bool enabled) {
  applyEnabled_ = enabled;
  host_.SetApplyEnabled(enabled);
}

void TForm1::FormCreate() {
  ConfFlag1 = false;
  ConfFlag2 = false;
  ConfFlag3 = false;
  ConfFlag4 = false;

  ExeFolder = ExeFolderOf(exePath_, plat::PathSeparator());

  if (!plat::FileExists(ExeFolder + kConfFileName)) {
    host_.ShowPlainMessage(kTextNoConfFile);
    host_.PostQuit();
    return;
  }

  Device = std::make_unique<tUSBbase>();
  DriverOpened = Device->OpenDriver();
  if (!DriverOpened) {
    host_.ShowPlainMessage(Device->GetStatusText());
    return;
  }

  const std::string decoded = ReadConfFile();
  SetApplyEnabled(true);
  SetConfFlags(decoded);
}

void TForm1::FormClose() {
  // The connection is released however the close goes; a second close finds no connection
  // and sends nothing.
  std::unique_ptr<tUSBbase> device = std::move(Device);
  if (DriverOpened && device) {
    // The link is closed even when the low-power request fails; the first error is reported.
    std::exception_ptr failure;
    try {
      device->SetLowPowerMode();
    } catch (...) {
      failure = std::current_exception();
    }
    device->CloseDriver();
    if (failure) {
      std::rethrow_exception(failure);
    }
  }
}

std::string TForm1::ReadConfFile() { return DecodeConfFile(ExeFolder + kConfFileName); }

void TForm1::SetConfFlags(std::string_view decoded) {
  const ConfFlags flags = ConfFlagsOf(decoded);
  ConfFlag1 = flags.flag1;
  ConfFlag2 = flags.flag2;
  ConfFlag3 = flags.flag3;
  ConfFlag4 = flags.flag4;
}

void TForm1::BitBtn1Click() {
  // A disabled button does nothing, whoever forwards the click.
  if (!applyEnabled_ || !Device) {
    return;
  }
  // The core's write session as the window has always written: read, plan, all four pieces
  // written without a read-back, each step stopping at its first failure, whose cause the box
  // then names. The block read is saved to the user's backup folder before the first write, as
  // the command-line program saves it; a backup that cannot be saved does not stop the apply,
  // and the audit line says why there is none.
  zo::BackupPolicy policy;
  policy.where = KeepBackups ? zo::BackupPolicy::Where::kStore : zo::BackupPolicy::Where::kNone;
  policy.required = false;
  policy.logged = KeepBackups;
  const zo::WriteSession session = Writing();
  zo::WriteSessionResult r = session.ApplyWithoutReadBack(
      *Device, ConfFlags{ConfFlag1, ConfFlag2, ConfFlag3, ConfFlag4}, policy);
  if (r.outcome != zo::Outcome::kReadFailed) {
    std::memcpy(&PcbIDData, r.report.wanted.data(), sizeof(PcbIDData));
  }
  Remember(r.report);
  const std::string endLineError = KeepBackups ? session.AppendToUserLog(r.audit) : std::string();
  r.interruptsHeld.reset();

  if (r.report.result == zo::WriteResult::kWritten) {
    host_.ShowPlainMessage(kTextApplied);
    SetApplyEnabled(false);
  } else {
    std::string message = kTextApplyFailed;
    if (!r.report.cause.empty()) {
      message += '\n';
      message += r.report.cause;
    }
    host_.ShowPlainMessage(message);
  }
  SayIfNotLogged(r, endLineError);
}

void TForm1::SayIfNotLogged(const zo::WriteSessionResult& result, const std::string& endLineError) {
  const std::string& why = result.logError.empty() ? endLineError : result.logError;
  if (why.empty() || !zo::ChangesInstrument(result.outcome)) return;
  std::string text = "This write could not be recorded in the audit log (" + why +
                     "), so the undo may not offer it.";
  if (result.backup) text += " The board data from before it were saved to " + *result.backup + ".";
  host_.ShowPlainMessage(text);
}

// ---- Backups and the undo
// ------------------------------------------------------------------------

zo::WriteSession TForm1::Writing() const {
  zo::Writer writer;
  writer.program = std::string(kProgramName) + " " + ZO_VERSION;
  writer.serial = Device->OpenedSerial;
  writer.firmware = Device->FirmwareText();
  writer.location = Device->Location();
  writer.description = Device->Description();
  return zo::WriteSession(backups_, writer);
}

void TForm1::Remember(const zo::WriteReport& report) {
  if (report.result != zo::WriteResult::kReadFailed && report.result != zo::WriteResult::kRefused) {
    lastRead_ = report.before;
  }
  if (report.afterKnown || report.result == zo::WriteResult::kWritten) lastRead_ = report.after;
}

void TForm1::OpenBackupFolderClick() {
  if (!BackupItems().openFolder) return;
  const std::string& folder = backups_.Folder();
  if (!host_.OpenFolder(folder)) {
    host_.ShowPlainMessage("The backup folder could not be opened:\n" + folder);
  }
}

void TForm1::UndoLastApplyClick() {
  if (!InstrumentOpen()) return;
  // Find: what the instrument holds now decides which backup is its own.
  zo::Block current{};
  const zo::ExchangeOutcome read = zo::ReadBlock(*Device, current);
  if (!read.ok) {
    host_.ShowPlainMessage("The board data could not be read (" + read.detail +
                           "). Nothing was written.");
    return;
  }
  lastRead_ = current;
  const std::string location = Device->Location();
  const zo::InstrumentBackups backups = backups_.OfInstrument(
      zo::InstrumentNow{Device->OpenedSerial, current, location,
                        zo::AttachedNow(Device->OpenedSerial).instruments > 1});
  if (!backups.ambiguous.empty()) {
    host_.ShowPlainMessage("Nothing was written: " + backups.ambiguous);
    return;
  }
  const std::optional<zo::FoundBackup>& found = backups.toBringBack;
  if (!found) {
    host_.ShowPlainMessage("No backup of this instrument to bring back was found in " +
                           backups_.Folder() + ". Nothing was written.");
    return;
  }
  // Ask.
  if (!host_.AskYesNo(UndoQuestion(*found, current, location, backups.note))) return;
  // Run: the core's write session, as zoconfig-cli's restore runs it: the block read again,
  // checked to be this instrument's, saved, the pieces that differ written, read back and
  // compared, and rolled back on a failure.
  const zo::WriteSession session = Writing();
  std::optional<zo::FoundBackup> from;
  zo::WriteSessionResult r = session.Restore(*Device, zo::RestoreFrom::File(found->backup), false,
                                             zo::WriteOptions{false, true}, {}, from);
  Remember(r.report);
  const std::string endLineError = session.AppendToUserLog(r.audit);
  r.interruptsHeld.reset();
  // Word.
  host_.ShowPlainMessage(UndoText(r, *found, backups.note.empty()));
  SayIfNotLogged(r, endLineError);
}

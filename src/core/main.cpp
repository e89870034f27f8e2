// The main window's logic: creation (configuration file, instrument connection), the apply
// operation and the close. Everything that needs a window toolkit goes through FormHost.
#include "main.h"

#include <algorithm>
#include <cstring>
#include <exception>
#include <memory>
#include <utility>
#include <vector>

#include "audit_log.h"
#include "backup_store.h"
#include "board_ops.h"
#include "platform.h"
#include "session.h"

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

std::string Bytes8To11(const zo::Block& block) { return zo::HexBytes(block.data() + 8, 4); }

// "2026-01-31T12:34:56Z" as "2026-01-31 12:34:56 UTC"; anything else as it is.
std::string TimeText(std::string time) {
  if (time.size() == 20 && time[10] == 'T' && time[19] == 'Z') {
    time[10] = ' ';
    time.replace(19, 1, " UTC");
  }
  return time;
}

// The newest backup of the instrument that an undo would bring back: the same identity as the
// block it holds now, and bytes that differ from it (told apart by location where needed).
std::optional<zo::FoundBackup> UndoBackup(const zo::Block& current, const std::string& serial,
                                          const std::string& location) {
  return zo::NewestBackupOf(current, serial, location, true);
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

TForm1::TForm1(FormHost& host) : TForm1(host, plat::ExecutablePath()) {}

TForm1::TForm1(FormHost& host, std::string exePath) : host_(host), exePath_(std::move(exePath)) {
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
  BackupMenuState state;
  if (!InstrumentOpen()) return state;
  const std::string serial = Device->OpenedSerial;
  try {
    if (lastRead_) {
      // One pass over the folder: any backup of this instrument opens the folder; one that
      // differs from what it holds now can be brought back.
      const zo::Block& current = *lastRead_;
      bool mine = false;
      state.undo = zo::NewestBackup([&](const zo::Backup& b) {
                     const bool same =
                         b.serial == serial && zo::IdentityDifferences(b.bytes, current).empty();
                     mine = mine || same;
                     return same && b.bytes != current;
                   }).has_value();
      state.openFolder = mine;
    } else {
      state.undo =
          zo::NewestBackup([&](const zo::Backup& b) { return b.serial == serial; }).has_value();
      state.openFolder = state.undo;
    }
  } catch (const std::exception&) {
    // No folder, or one that cannot be read: nothing to offer.
    state = {};
  }
  try {
    std::string failure;
    const std::vector<zo::ListedDevice> devices = zo::ListDevices(failure);
    if (std::count_if(devices.begin(), devices.end(),
                      [&](const zo::ListedDevice& d) { return d.serial == serial; }) > 1) {
      const std::string location = Device->Location();
      state.opened = "Open: " + serial + " at USB location " +
                     (location.empty() ? std::string("unknown") : location) +
                     (lastRead_ ? ", fingerprint " + zo::Fingerprint(*lastRead_) : std::string());
    }
  } catch (const std::exception&) {
    // Not listed: nothing to tell apart.
  }
  return state;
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
  // The core's operations, each stopping at its first failure, whose cause the box then names.
  // Unread input is dropped first, so that the rest of a reply to an exchange that failed
  // earlier is not taken for the answer to the first read. A piece whose read failed may hold
  // stale bytes, so nothing is written unless all four reads worked. All four pieces are written
  // back, changed or not, and the first unacknowledged write ends the apply, since after it the
  // link can no longer be trusted to keep commands and data apart.
  // The block read is saved to the user's backup folder before the first write, as the
  // command-line program saves it; a backup that cannot be saved does not stop the apply, and the
  // audit line says why there is none.
  zo::Exchange outcome;
  std::optional<zo::Block> before;
  std::optional<zo::Block> planned;
  std::optional<std::string> backup;
  std::string backupError;
  try {
    tUSBbase& device = *Device;
    zo::Block block{};
    outcome = zo::ReadBlock(device, block);
    if (outcome.ok) {
      before = block;
      lastRead_ = block;
      block = zo::PlanBlock(block, ConfFlags{ConfFlag1, ConfFlag2, ConfFlag3, ConfFlag4});
      planned = block;
      std::memcpy(&PcbIDData, block.data(), sizeof(PcbIDData));
      if (KeepBackups) {
        if (std::string path = SaveBackupOf(*before, backupError); !path.empty()) {
          backup = std::move(path);
        }
      }
      zo::PieceSet written{};
      outcome = zo::WritePieces(device, block, zo::kAllPieces, written);
      if (outcome.ok) lastRead_ = block;
    }
  } catch (const std::exception& e) {
    outcome = {false, e.what(), e.what()};
  } catch (...) {
    outcome = {false, kTextUnknownError, kTextUnknownError};
  }
  // The window writes without reading back: a write that went through is "written_unverified",
  // one that failed may have left the instrument partly written.
  if (KeepBackups) {
    Audit("apply", before, outcome.ok ? planned : std::nullopt,
          outcome.ok ? "written_unverified" : (planned ? "partly_written" : "read_failed"), backup,
          backupError);
  }

  if (outcome.ok) {
    host_.ShowPlainMessage(kTextApplied);
    SetApplyEnabled(false);
    return;
  }
  std::string message = kTextApplyFailed;
  if (!outcome.cause.empty()) {
    message += '\n';
    message += outcome.cause;
  }
  host_.ShowPlainMessage(message);
}

// ---- Backups and the undo
// ------------------------------------------------------------------------

std::string TForm1::SaveBackupOf(const zo::Block& block, std::string& failure) const {
  try {
    zo::Backup backup;
    backup.serial = Device->OpenedSerial;
    backup.firmware = zo::FirmwareText(Device->FirmwareVersion);
    backup.time = plat::CurrentTimeText();
    backup.program = std::string(kProgramName) + " " + ZO_VERSION;
    backup.bytes = block;
    backup.location = Device->Location();
    return zo::SaveBackup(backup, "");
  } catch (const std::exception& e) {
    failure = e.what();
  } catch (...) {
    failure = kTextUnknownError;
  }
  if (failure.empty()) failure = kTextUnknownError;
  return {};
}

void TForm1::Audit(const std::string& command, const std::optional<zo::Block>& before,
                   const std::optional<zo::Block>& after, const std::string& outcome,
                   const std::optional<std::string>& backup, const std::string& backupError) const {
  try {
    const std::string path = zo::UserAuditLogPath();
    if (path.empty()) return;
    zo::AuditRecord record;
    record.command = command;
    record.serial = Device ? Device->OpenedSerial : std::string();
    if (Device) record.location = Device->Location();
    if (Device) record.firmware = zo::FirmwareText(Device->FirmwareVersion);
    if (before) record.before8To11 = Bytes8To11(*before);
    if (after) record.after8To11 = Bytes8To11(*after);
    record.outcome = outcome;
    record.backupKnown = true;
    record.backup = backup;
    if (!backupError.empty()) record.backupError = backupError;
    zo::AppendAuditLine(path, zo::AuditLine(record));
  } catch (...) {
    // The log is a record for later; the window goes on without it.
  }
}

void TForm1::OpenBackupFolderClick() {
  if (!BackupItems().openFolder) return;
  const std::string folder = zo::BackupFolder();
  if (!host_.OpenFolder(folder)) {
    host_.ShowPlainMessage("The backup folder could not be opened:\n" + folder);
  }
}

void TForm1::UndoLastApplyClick() {
  if (!InstrumentOpen()) return;
  tUSBbase& device = *Device;
  const std::string serial = device.OpenedSerial;

  // What the instrument holds now decides which backup is its own.
  zo::Block current{};
  const zo::Exchange read = zo::ReadBlock(device, current);
  if (!read.ok) {
    host_.ShowPlainMessage("The board data could not be read (" + read.detail +
                           "). Nothing was written.");
    return;
  }
  lastRead_ = current;
  const std::optional<zo::FoundBackup> found = UndoBackup(current, serial, device.Location());
  if (!found) {
    host_.ShowPlainMessage("No backup of this instrument to bring back was found in " +
                           zo::BackupFolder() + ". Nothing was written.");
    return;
  }
  const zo::Backup& backup = found->backup;
  const std::string when = TimeText(backup.time);
  if (!host_.AskYesNo("Undo the last apply?\n\nThis brings back the board data saved " + when +
                      ":\n" + FlagsText(zo::FlagsOfBlock(backup.bytes)) + " (now " +
                      FlagsText(zo::FlagsOfBlock(current)) +
                      "),\nbytes 8 to 11: " + Bytes8To11(backup.bytes) + " (now " +
                      Bytes8To11(current) + ").\n\nBackup: " + found->path +
                      (found->byLocation ? "\n(chosen by the USB location " + device.Location() +
                                               ": backups of this identity come from several)"
                                         : ""))) {
    return;
  }

  // The core's write session, as zoconfig-cli's restore runs it: the block read again, checked
  // to be this instrument's, saved, the pieces that differ written, read back and compared, and
  // rolled back on a failure.
  std::string newBackup;
  zo::WriteReport report;
  try {
    report = zo::WriteBlock(
        device, [&backup](const zo::Block& now) { return zo::RestoredBlock(backup, now, false); },
        zo::WriteOptions{false, true},
        [&](const zo::Block& block) {
          std::string failure;
          newBackup = SaveBackupOf(block, failure);
          return failure;
        });
  } catch (const zo::IdentityMismatch& e) {
    // Checked again on the block read right before the writes.
    Audit("restore", std::nullopt, std::nullopt, "refused", std::nullopt, "");
    host_.ShowPlainMessage(std::string("Nothing was written: ") + e.what() + ".");
    return;
  }
  if (report.result != zo::WriteResult::kReadFailed) lastRead_ = report.before;
  if (report.afterKnown) lastRead_ = report.after;

  const std::optional<std::string> backupPath =
      newBackup.empty() ? std::nullopt : std::optional<std::string>(newBackup);
  const std::optional<zo::Block> before = report.result == zo::WriteResult::kReadFailed
                                              ? std::nullopt
                                              : std::optional<zo::Block>(report.before);
  std::optional<zo::Block> after;
  if (report.afterKnown) after = report.after;
  if (report.result == zo::WriteResult::kUnchanged) after = report.before;

  std::string outcome;
  std::string text;
  switch (report.result) {
    case zo::WriteResult::kUnchanged:
      outcome = "unchanged";
      text = "The instrument already holds the board data saved " + when + ". Nothing was written.";
      break;
    case zo::WriteResult::kWritten:
      outcome = "restored";
      text = "The last apply is undone: the board data saved " + when +
             " is back on the instrument, read back and verified.";
      break;
    case zo::WriteResult::kReadFailed:
      outcome = "read_failed";
      text = "The board data could not be read (" + report.detail + "). Nothing was written.";
      break;
    case zo::WriteResult::kBackupFailed:
      outcome = "backup_failed";
      text = "The board data could not be saved before the undo (" + report.detail +
             "). Nothing was written.";
      break;
    case zo::WriteResult::kRolledBack:
      outcome = "rolled_back";
      text = "The undo failed (" + report.detail +
             "). The instrument was put back as it was before the undo, read back and verified.";
      break;
    case zo::WriteResult::kPartlyWritten:
      outcome = "partly_written";
      text = "The undo failed (" + report.detail + ").\nThe instrument is left partly written: " +
             (report.differingKnown ? "pieces differing from before: "
                                    : "it could not be read back; pieces written: ") +
             zo::PieceText(report.differing, " to ") +
             ".\nThe board data before the undo is saved in " + newBackup +
             "; the board data to bring back is in " + found->path + ".";
      break;
    case zo::WriteResult::kOutOfStep:
      outcome = "link_out_of_step";
      text = "The undo failed (" + report.detail +
             ").\nThe link to the instrument is out of step; nothing more was sent. " +
             (report.differingKnown ? "Pieces differing from before: "
                                    : "It could not be read back; pieces written: ") +
             zo::PieceText(report.differing, " to ") +
             ".\nThe board data before the undo is saved in " + newBackup +
             "; the board data to bring back is in " + found->path + ".";
      break;
  }
  Audit("restore", before, after, outcome, backupPath, "");
  host_.ShowPlainMessage(text);
}

// The commands that write: apply and restore. Both are the core's write session (read, back up,
// write what changes, read back, roll back) with the block wanted made differently; this file
// renders what it reports.
#include <exception>
#include <functional>
#include <string>

#include "backup_store.h"
#include "results.h"

namespace cli {

using zo::Block;

namespace {

// What a write session's report means for the user, the document and the exit code.
int ReportWrite(const Options& options, const Output& out, DeviceResult& r,
                const zo::WriteReport& w, const std::string& backupPath, const char* doneOutcome) {
  const std::string label = Label(options, r.device);
  const bool afterKnown = w.afterKnown || w.result == zo::WriteResult::kUnchanged;
  r.fields["before"] = zo::HexBytes(w.before.data(), w.before.size());
  r.fields["wanted"] = zo::HexBytes(w.wanted.data(), w.wanted.size());
  r.fields["after"] = afterKnown ? Json(zo::HexBytes(w.after.data(), w.after.size())) : Json();
  r.fields["before_8_11"] = Bytes8To11(w.before);
  r.fields["after_8_11"] = afterKnown ? Json(Bytes8To11(w.after)) : Json();
  r.fields["planned_pieces"] = PieceJson(w.planned);
  r.fields["written_pieces"] = PieceJson(w.written);
  r.fields["verified"] = w.verified;
  r.fields["backup"] = backupPath.empty() ? Json() : Json(backupPath);
  r.message = w.detail;
  switch (w.result) {
    case zo::WriteResult::kUnchanged:
      r.outcome = "unchanged";
      out.Say(label + "already as wanted: nothing written");
      return kExitOk;
    case zo::WriteResult::kWritten:
      r.outcome = w.verified ? doneOutcome : "written_unverified";
      out.Say(label + "wrote piece(s) " + PieceText(w.written) +
              (w.verified ? "; read back and verified" : "; not verified (--no-verify)"));
      if (!backupPath.empty()) out.Say(label + "backup: " + backupPath);
      return kExitOk;
    case zo::WriteResult::kReadFailed:
      r.outcome = "read_failed";
      SayError(options, r, "reading the board data failed (" + w.detail + "); nothing written");
      return kExitNothingWritten;
    case zo::WriteResult::kBackupFailed:
      r.outcome = "backup_failed";
      SayError(options, r, "the backup could not be saved (" + w.detail + "); nothing written");
      return kExitNothingWritten;
    case zo::WriteResult::kRolledBack:
      r.outcome = "rolled_back";
      SayError(options, r, w.detail + "; rolled back, instrument as before");
      return kExitRolledBack;
    case zo::WriteResult::kPartlyWritten:
    case zo::WriteResult::kOutOfStep:
      break;
  }
  const bool outOfStep = w.result == zo::WriteResult::kOutOfStep;
  r.outcome = outOfStep ? "link_out_of_step" : "partly_written";
  r.fields["differing_pieces"] = PieceJson(w.differing);
  r.fields["differing_known"] = w.differingKnown;
  std::string text = w.detail + (outOfStep ? "; link out of step, nothing more was sent: "
                                           : "; the instrument is left partly written: ");
  text += w.differingKnown ? "pieces differing from before: " + PieceText(w.differing)
                           : "it could not be read back; pieces written: " + PieceText(w.differing);
  text += backupPath.empty()
              ? "; no backup was made (--no-backup)"
              : "; restore with: " + std::string(kProgramName) + " restore \"" + backupPath + "\"";
  SayError(options, r, text);
  return kExitPartlyWritten;
}

int WriteSession(const Options& options, const Output& out, zo::Session& s, DeviceResult& r,
                 const std::function<Block(const Block&)>& makeWanted, const char* doneOutcome) {
  std::string backupPath;
  std::function<std::string(const Block&)> backup;
  if (!options.noBackup) {
    backup = [&](const Block& block) {
      backupPath = zo::SaveBackup(BackupOf(s, block), options.backupFile);
      return std::string();
    };
  }
  const zo::WriteReport w = zo::WriteBlock(
      s.Device(), makeWanted, zo::WriteOptions{options.writeAll, !options.noVerify}, backup);
  return ReportWrite(options, out, r, w, backupPath, doneOutcome);
}

}  // namespace

// ---- apply --------------------------------------------------------------------------------------

int RunApply(const Options& options, Output& out) {
  ConfFlags wanted;
  if (!LoadFlags(options, out, wanted)) return kExitFile;
  return ForEachDevice(options, out, [&](zo::Session& s, DeviceResult& r) {
    return WriteSession(
        options, out, s, r,
        [&wanted](const Block& current) { return zo::PlanBlock(current, wanted); }, "applied");
  });
}

// ---- restore ------------------------------------------------------------------------------------

int RunRestore(const Options& options, Output& out) {
  zo::Backup backup;
  try {
    backup = zo::LoadBackup(options.restoreFile);
  } catch (const std::exception& e) {
    Output::Error(std::string(kProgramName) + ": " + options.restoreFile + ": " + e.what());
    out.document["outcome"] = "backup_unusable";
    return kExitFile;
  }
  out.document["restore_from"] = Json{{"file", options.restoreFile},
                                      {"serial", backup.serial},
                                      {"firmware", backup.firmware},
                                      {"time", backup.time}};
  return ForEachDevice(options, out, [&](zo::Session& s, DeviceResult& r) {
    if (backup.serial != s.Serial() && !options.force) {
      r.outcome = "refused";
      r.message = "the backup is of serial number " + backup.serial + ", not " + s.Serial();
      Output::Error(std::string(kProgramName) + ": the backup is of serial number \"" +
                    backup.serial + "\", the instrument's is \"" + s.Serial() +
                    "\"; nothing written (--force overrides)");
      return int{kExitRefused};
    }
    return WriteSession(
        options, out, s, r, [&backup](const Block&) { return backup.bytes; }, "restored");
  });
}

}  // namespace cli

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
      backupPath = zo::SaveBackup(
          BackupOf(s, block), options.backupFile,
          options.overwriteBackup ? zo::ExistingFile::kReplace : zo::ExistingFile::kKeep);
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
  if (const int refused = CheckBackupFile(options); refused != kExitOk) return refused;
  return ForEachDevice(options, out, [&](zo::Session& s, DeviceResult& r) {
    return WriteSession(
        options, out, s, r,
        [&wanted](const Block& current) { return zo::PlanBlock(current, wanted); }, "applied");
  });
}

// ---- restore ------------------------------------------------------------------------------------

namespace {

// restore --last found no backup of the instrument.
class NoBackupOfInstrument : public zo::BackupError {
 public:
  using zo::BackupError::BackupError;
};

// A restore's write session: the block wanted is the backup's, once the instrument read first is
// known to be the backup's (or --force); with --last, the newest backup of that instrument.
int RestoreSession(const Options& options, const Output& out, zo::Session& s, DeviceResult& r,
                   const zo::Backup& given) {
  const auto makeWanted = [&](const Block& current) {
    if (!options.last) return zo::RestoredBlock(given, current, options.force);
    const auto found = zo::NewestBackupOf(current, s.Serial(), s.Location());
    if (!found) {
      throw NoBackupOfInstrument("no backup of this instrument (fingerprint " +
                                 zo::Fingerprint(current) + ") in " + zo::BackupFolder());
    }
    r.fields["restore_from"] = found->path;
    out.Say(Label(options, r.device) + "restoring " + found->path +
            (found->byLocation ? " (chosen by location " + s.Location() +
                                     ": backups of this fingerprint come from several)"
                               : ""));
    return found->backup.bytes;
  };
  try {
    return WriteSession(options, out, s, r, makeWanted, "restored");
  } catch (const zo::IdentityMismatch& e) {
    r.outcome = "refused";
    r.message = e.what();
    Json offsets = Json::array();
    for (const std::size_t at : e.Offsets()) offsets.push_back(at);
    r.fields["differing_offsets"] = offsets;
    SayError(options, r, std::string(e.what()) + "; nothing written (--force overrides)");
    return int{kExitRefused};
  } catch (const zo::AmbiguousBackup& e) {
    r.outcome = "refused";
    r.message = e.what();
    SayError(options, r, std::string(e.what()) + "\nnothing written (name the backup file)");
    return int{kExitRefused};
  } catch (const NoBackupOfInstrument& e) {
    r.outcome = "no_backup";
    r.message = e.what();
    SayError(options, r, std::string(e.what()) + "; nothing written");
    return int{kExitFile};
  }
}

}  // namespace

int RunRestore(const Options& options, Output& out) {
  if (options.last == !options.restoreFile.empty()) {
    Output::Error(std::string(kProgramName) + ": restore needs a backup file or --last");
    return kExitUsage;
  }
  if (options.all) {
    // One backup is one instrument's; --last picks by identity, which two instruments of the
    // same block would share. Each instrument is restored by itself.
    Output::Error(std::string(kProgramName) +
                  ": restore takes one instrument: name it with --index or --serial, not --all");
    return kExitUsage;
  }
  if (const int refused = CheckBackupFile(options); refused != kExitOk) return refused;
  zo::Backup backup;
  if (!options.last) {
    try {
      backup = zo::LoadBackup(options.restoreFile);
    } catch (const std::exception& e) {
      Output::Error(std::string(kProgramName) + ": " + options.restoreFile + ": " + e.what());
      out.document["outcome"] = "backup_unusable";
      return kExitFile;
    }
    out.document["restore_from"] = Json{{"file", options.restoreFile},
                                        {"serial", backup.serial},
                                        {"fingerprint", zo::Fingerprint(backup.bytes)},
                                        {"firmware", backup.firmware},
                                        {"time", backup.time}};
  }
  return ForEachDevice(options, out, [&](zo::Session& s, DeviceResult& r) {
    if (!options.last && backup.serial != s.Serial() && !options.force) {
      r.outcome = "refused";
      r.message = "the backup is of serial number " + backup.serial + ", not " + s.Serial();
      Output::Error(std::string(kProgramName) + ": the backup is of serial number \"" +
                    backup.serial + "\", the instrument's is \"" + s.Serial() +
                    "\"; nothing written (--force overrides)");
      return int{kExitRefused};
    }
    return RestoreSession(options, out, s, r, backup);
  });
}

}  // namespace cli

// The commands that write: apply and restore. Both are the core's write session (read, back up,
// write what changes, read back, roll back) with the block wanted made differently; this file
// renders what it reports.
#include <algorithm>
#include <exception>
#include <optional>
#include <string>

#include "device_runs.h"
#include "services/backup_store.h"
#include "services/write_session.h"

namespace cli {

using zo::Block;
using zo::Outcome;

namespace {

// Where the backup goes: --no-backup, --backup FILE (--overwrite-backup), else the backup folder.
zo::BackupPolicy PolicyOf(const Options& options) {
  zo::BackupPolicy policy;
  if (options.noBackup) {
    policy.where = zo::BackupPolicy::Where::kNone;
  } else if (!options.backupFile.empty()) {
    policy.where = zo::BackupPolicy::Where::kFile;
    policy.file = options.backupFile;
    policy.existing =
        options.overwriteBackup ? zo::ExistingFile::kReplace : zo::ExistingFile::kKeep;
  }
  return policy;
}

zo::WriteOptions WriteOptionsOf(const Options& options) {
  return zo::WriteOptions{options.writeAll, !options.noVerify};
}

// A session that ended before anything was planned to be written: the refusal, or no backup of
// the instrument to bring back.
int ReportNotWritten(const Options& options, DeviceResult& r, const zo::WriteSessionResult& ws) {
  const zo::WriteReport& w = ws.report;
  r.message = w.detail;
  if (ws.outcome == Outcome::kNoBackup) {
    SayError(options, r, w.detail + "; nothing written");
    return kExitFile;
  }
  if (options.last) {
    // restore --last refuses only when which backup is the instrument's own cannot be told. The
    // reason lists the candidates a line each: each is a line of its own on the terminal.
    std::string lines = w.detail + "\nnothing written (name the backup file)";
    for (std::size_t start = 0; start <= lines.size();) {
      const std::size_t end = std::min(lines.find('\n', start), lines.size());
      SayError(options, r, lines.substr(start, end - start));
      start = end + 1;
    }
    return kExitRefused;
  }
  if (!w.refusedOffsets.empty()) {  // a backup of another identity, not of another serial number
    Json offsets = Json::array();
    for (const std::size_t at : w.refusedOffsets) offsets.push_back(at);
    r.fields["differing_offsets"] = offsets;
  }
  SayError(options, r, w.detail + "; nothing written (--force overrides)");
  return kExitRefused;
}

// What a write session's result means for the user, the document and the exit code.
int ReportWrite(const Options& options, const Output& out, DeviceResult& r,
                const zo::WriteSessionResult& ws) {
  const zo::WriteReport& w = ws.report;
  r.outcome = zo::OutcomeName(ws.outcome);
  r.audit = ws.audit;
  if (ws.outcome == Outcome::kRefused || ws.outcome == Outcome::kNoBackup) {
    return ReportNotWritten(options, r, ws);
  }
  const std::string label = Label(options, r.device);
  const std::string backupPath = ws.backup.value_or("");
  const bool afterKnown = w.afterKnown || w.result == zo::WriteResult::kUnchanged;
  r.fields["before"] = zo::HexBytes(w.before.data(), w.before.size());
  r.fields["wanted"] = zo::HexBytes(w.wanted.data(), w.wanted.size());
  r.fields["after"] = afterKnown ? Json(zo::HexBytes(w.after.data(), w.after.size())) : Json();
  r.fields["before_8_11"] = zo::Bytes8To11(w.before);
  r.fields["after_8_11"] = afterKnown ? Json(zo::Bytes8To11(w.after)) : Json();
  r.fields["planned_pieces"] = PieceJson(w.planned);
  r.fields["written_pieces"] = PieceJson(w.written);
  r.fields["verified"] = w.verified;
  r.fields["backup"] = backupPath.empty() ? Json() : Json(backupPath);
  r.message = w.detail;
  switch (ws.outcome) {
    case Outcome::kUnchanged:
      out.Say(label + "already as wanted: nothing written");
      return kExitOk;
    case Outcome::kApplied:
    case Outcome::kRestored:
    case Outcome::kWrittenUnverified:
      out.Say(label + "wrote piece(s) " + PieceText(w.written) +
              (w.verified ? "; read back and verified" : "; not verified (--no-verify)"));
      if (!backupPath.empty()) out.Say(label + "backup: " + backupPath);
      return kExitOk;
    case Outcome::kReadFailed:
      SayError(options, r, "reading the board data failed (" + w.detail + "); nothing written");
      return kExitNothingWritten;
    case Outcome::kBackupFailed: {
      std::string why = w.detail;
      if (ws.backupProblem) why = ProblemText(zo::BackupError(w.detail, *ws.backupProblem));
      r.message = why;
      SayError(options, r, "the backup could not be saved (" + why + "); nothing written");
      return kExitNothingWritten;
    }
    case Outcome::kRolledBack:
      SayError(options, r, w.detail + "; rolled back, instrument as before");
      return kExitRolledBack;
    case Outcome::kPartlyWritten:
    case Outcome::kLinkOutOfStep:
    case Outcome::kRefused:
    case Outcome::kNoBackup:
    case Outcome::kWriting:  // a session's line before its first write, never its end
      break;
  }
  const bool outOfStep = ws.outcome == Outcome::kLinkOutOfStep;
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

// Appends the session to the user's audit log, whose order tells which write was the last, and
// says so when the log could not take the session's lines.
int Logged(const Options& options, const DeviceResult& r, const zo::WriteSession& session,
           zo::WriteSessionResult& ws, int exitCode) {
  zo::AuditRecord record = ws.audit;
  record.exitCode = exitCode;
  const std::string failed = session.AppendToUserLog(record);
  ws.interruptsHeld.reset();  // a Ctrl-C that came during the write ends the program now
  const std::string why = ws.logError.empty() ? failed : ws.logError;
  if (!why.empty()) {
    SayError(options, r,
             "note: the audit log could not be written (" + why +
                 "); restore --last may not know of this write: keep the backup's name");
  }
  return exitCode;
}

}  // namespace

// ---- apply --------------------------------------------------------------------------------------

int RunApply(const Options& options, const zo::BackupStore& backups, Output& out) {
  ConfFlags wanted;
  if (!LoadFlags(options, out, wanted)) return kExitFile;
  if (const int refused = CheckBackupFile(options); refused != kExitOk) return refused;
  return ForEachDevice(options, out, [&](zo::Session& s, DeviceResult& r) {
    const zo::WriteSession session(backups, WriterOf(s));
    zo::WriteSessionResult ws = session.Run(
        s.Device(), "apply",
        [&wanted](const Block& current) { return zo::PlanBlock(current, wanted); },
        WriteOptionsOf(options), PolicyOf(options), Outcome::kApplied);
    return Logged(options, r, session, ws, ReportWrite(options, out, r, ws));
  });
}

// ---- restore ------------------------------------------------------------------------------------

int RunRestore(const Options& options, const zo::BackupStore& backups, Output& out) {
  if (options.last == !options.restoreFile.empty()) {
    Output::Error("restore needs a backup file or --last");
    out.document["outcome"] = "usage_error";
    out.document["message"] = "restore needs a backup file or --last";
    return kExitUsage;
  }
  if (options.all) {
    // One backup is one instrument's; --last picks by identity, which two instruments of the
    // same block would share. Each instrument is restored by itself.
    Output::Error("restore takes one instrument: name it with --index or --serial, not --all");
    out.document["outcome"] = "usage_error";
    return kExitUsage;
  }
  if (const int refused = CheckBackupFile(options); refused != kExitOk) return refused;
  zo::RestoreFrom from = zo::RestoreFrom::Last();
  if (!options.last) {
    try {
      from = zo::RestoreFrom::File(zo::LoadBackup(options.restoreFile));
    } catch (const std::exception& e) {
      Output::Error(options.restoreFile + ": " + e.what());
      out.document["outcome"] = "backup_unusable";
      return kExitFile;
    }
    const zo::Backup& given = from.backup;
    out.document["restore_from"] = Json{{"file", options.restoreFile},
                                        {"serial", given.serial},
                                        {"fingerprint", zo::Fingerprint(given.bytes)},
                                        {"firmware", given.firmware},
                                        {"time", given.time}};
  }
  return ForEachDevice(options, out, [&](zo::Session& s, DeviceResult& r) {
    // With --last, the backup the core's rule finds for the block read first.
    zo::Writer writer = WriterOf(s);
    // Another instrument beside it may hold the same identity: then only the location tells.
    // Instruments are counted as the run chose them: by the serial number asked for, if any.
    writer.othersAttached =
        options.last && zo::AttachedNow(s.Serial(), options.serial).instruments > 1;
    const zo::WriteSession session(backups, writer);
    std::optional<zo::FoundBackup> found;
    zo::WriteSessionResult ws = session.Restore(s.Device(), from, options.force,
                                                WriteOptionsOf(options), PolicyOf(options), found);
    if (found) {
      r.fields["restore_from"] = found->path;
      out.Say(Label(options, r.device) + "restoring " + found->path +
              (found->byLocation ? " (chosen by location " + s.Location() +
                                       ": backups of this fingerprint come from several)"
                                 : ""));
    }
    return Logged(options, r, session, ws, ReportWrite(options, out, r, ws));
  });
}

}  // namespace cli

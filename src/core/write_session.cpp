#include "write_session.h"

#include <array>
#include <cstddef>
#include <exception>
#include <utility>

#include "audit_log.h"
#include "platform.h"

namespace zo {
namespace {

constexpr const char* kUnknownError = "Unknown error";

std::string Bytes8To11(const Block& block) { return HexBytes(block.data() + 8, 4); }

Outcome OutcomeOf(const WriteReport& report, Outcome done) {
  switch (report.result) {
    case WriteResult::kUnchanged:
      return Outcome::kUnchanged;
    case WriteResult::kRefused:
      return Outcome::kRefused;
    case WriteResult::kWritten:
      return report.verified ? done : Outcome::kWrittenUnverified;
    case WriteResult::kReadFailed:
      return Outcome::kReadFailed;
    case WriteResult::kBackupFailed:
      return Outcome::kBackupFailed;
    case WriteResult::kRolledBack:
      return Outcome::kRolledBack;
    case WriteResult::kPartlyWritten:
      return Outcome::kPartlyWritten;
    case WriteResult::kOutOfStep:
      return Outcome::kLinkOutOfStep;
  }
  return Outcome::kPartlyWritten;
}

}  // namespace

const char* OutcomeName(Outcome outcome) {
  // In the enum's order.
  static constexpr std::array<const char*, 11> kNames = {
      "applied",          "restored",      "written_unverified", "unchanged",
      "read_failed",      "backup_failed", "rolled_back",        "partly_written",
      "link_out_of_step", "refused",       "no_backup"};
  static_assert(kNames.size() == static_cast<std::size_t>(Outcome::kNoBackup) + 1);
  const auto at = static_cast<std::size_t>(outcome);
  if (at >= kNames.size()) return "error";
  return kNames[at];  // cppcheck-suppress CastIntegerToAddressAtReturn ; a text of the table
}

Backup BackupRecord(const Writer& writer, const Block& block) {
  Backup backup;
  backup.serial = writer.serial;
  backup.firmware = writer.firmware;
  backup.time = plat::CurrentTimeText();
  backup.program = writer.program;
  backup.bytes = block;
  backup.index = writer.index;
  backup.location = writer.location;
  return backup;
}

std::string WriteSession::SaveBackup(const Block& block, const BackupPolicy& policy) const {
  switch (policy.where) {
    case BackupPolicy::Where::kNone:
      return {};
    case BackupPolicy::Where::kStore:
      return store_.Save(BackupOf(block));
    case BackupPolicy::Where::kFile:
      SaveBackupFile(BackupOf(block), policy.file, policy.existing);
      return policy.file;
  }
  return {};
}

AuditRecord WriteSession::RecordOf(const std::string& command, Outcome outcome) const {
  AuditRecord record;
  record.command = command;
  record.serial = writer_.serial;
  record.index = writer_.index;
  record.description = writer_.description;
  record.location = writer_.location;
  record.firmware = writer_.firmware;
  record.outcome = OutcomeName(outcome);
  record.backupKnown = true;
  return record;
}

void WriteSession::AppendToUserLog(const AuditRecord& record) const {
  try {
    store_.AppendToAuditLog(AuditLineText(AuditLine(record)));
  } catch (...) {
    // The log is a record for later; the session's result stands without it.
  }
}

WriteSessionResult WriteSession::Run(tUSBbase& device, const std::string& command,
                                     const std::function<WritePlan(const Block&)>& plan,
                                     const WriteOptions& options, const BackupPolicy& policy,
                                     Outcome done) const {
  WriteSessionResult result;
  std::function<std::string(const Block&)> save;
  if (policy.where != BackupPolicy::Where::kNone) {
    save = [&](const Block& block) {
      try {
        result.backup = SaveBackup(block, policy);
        return std::string();
      } catch (const BackupError& e) {
        result.backupProblem = e.Kind();
        const std::string why = e.what();
        return why.empty() ? std::string(kUnknownError) : why;
      } catch (const std::exception& e) {
        const std::string why = e.what();
        return why.empty() ? std::string(kUnknownError) : why;
      }
    };
  }
  result.report = WriteBlock(device, plan, options, save);
  const WriteReport& w = result.report;
  result.outcome = OutcomeOf(w, done);
  result.audit = RecordOf(command, result.outcome);
  const bool read = w.result != WriteResult::kReadFailed && w.result != WriteResult::kRefused;
  if (read) {
    result.audit.before8To11 = Bytes8To11(w.before);
    result.audit.fingerprint = Fingerprint(w.before);
  }
  if (w.afterKnown || w.result == WriteResult::kUnchanged) {
    result.audit.after8To11 = Bytes8To11(w.after);
  }
  result.audit.backup = result.backup;
  if (result.outcome == Outcome::kBackupFailed && !w.detail.empty()) {
    result.audit.backupError = w.detail;
  }
  return result;
}

WriteSessionResult WriteSession::Restore(tUSBbase& device, const std::optional<Backup>& given,
                                         bool force, const WriteOptions& options,
                                         const BackupPolicy& policy,
                                         std::optional<FoundBackup>& restoredFrom) const {
  bool noBackup = false;
  const auto plan = [&](const Block& current) -> WritePlan {
    if (given) return RestorePlan(*given, current, force);
    const InstrumentBackups found = store_.OfInstrument(
        InstrumentNow{writer_.serial, current, writer_.location, writer_.othersAttached});
    if (!found.ambiguous.empty()) return WritePlan::Refused(found.ambiguous);
    if (!found.note.empty()) {
      // Not the last apply's: named, never restored as if it were.
      noBackup = true;
      return WritePlan::Refused(found.note + (found.toBringBack ? ": " + found.toBringBack->path +
                                                                      "; name it to restore it"
                                                                : std::string()));
    }
    restoredFrom = found.toBringBack;
    if (restoredFrom) return WritePlan(restoredFrom->backup.bytes);
    noBackup = true;
    return WritePlan::Refused("no backup of this instrument (fingerprint " + Fingerprint(current) +
                              ") in " + store_.Folder());
  };
  WriteSessionResult result;
  try {
    result = Run(device, "restore", plan, options, policy, Outcome::kRestored);
  } catch (const BackupError& e) {
    // The folder could not be searched: no backup to bring back.
    result.report.result = WriteResult::kRefused;
    result.report.detail = e.what();
    noBackup = true;
    result.audit = RecordOf("restore", Outcome::kNoBackup);
  }
  if (noBackup) {
    result.outcome = Outcome::kNoBackup;
    result.audit.outcome = OutcomeName(Outcome::kNoBackup);
  }
  return result;
}

namespace {

// The window's Apply up to its last exchange; `planned` says whether the block was read and
// planned. Raises what the exchanges raise.
void ApplySteps(const WriteSession& session, tUSBbase& device, const ConfFlags& flags,
                const BackupPolicy& policy, WriteSessionResult& result, bool& planned) {
  WriteReport& w = result.report;
  const ExchangeOutcome read = ReadBlock(device, w.before);
  if (!read.ok) {
    w.result = WriteResult::kReadFailed;
    w.detail = read.detail;
    w.cause = read.cause;
    return;
  }
  w.wanted = PlanBlock(w.before, flags);
  w.planned = kAllPieces;
  planned = true;
  try {
    const std::string path = session.SaveBackup(w.before, policy);
    if (!path.empty()) result.backup = path;
  } catch (const std::exception& e) {
    result.backupError = *e.what() != '\0' ? e.what() : kUnknownError;
  }
  if (policy.required && !result.backupError.empty()) {
    w.result = WriteResult::kBackupFailed;
    w.detail = result.backupError;
    result.backupError.clear();
    return;
  }
  const ExchangeOutcome write = WritePieces(device, w.wanted, w.planned, w.written);
  w.result = write.ok ? WriteResult::kWritten : WriteResult::kPartlyWritten;
  w.detail = write.detail;
  w.cause = write.cause;
}

}  // namespace

WriteSessionResult WriteSession::ApplyWithoutReadBack(tUSBbase& device, const ConfFlags& flags,
                                                      const BackupPolicy& policy) const {
  // Unread input is dropped first (ReadBlock), so that the rest of a reply to an exchange that
  // failed earlier is not taken for the answer to the first read. A piece whose read failed may
  // hold stale bytes, so nothing is written unless all four reads worked. All four pieces are
  // written back, changed or not, and the first unacknowledged write ends the apply, since after
  // it the link can no longer be trusted to keep commands and data apart. A backup that cannot be
  // saved stops nothing unless the policy requires it; the record says why there is none.
  WriteSessionResult result;
  WriteReport& w = result.report;
  bool planned = false;
  const auto failed = [&](const char* why) {
    w.result = planned ? WriteResult::kPartlyWritten : WriteResult::kReadFailed;
    w.detail = why;
    w.cause = why;
  };
  try {
    ApplySteps(*this, device, flags, policy, result, planned);
  } catch (const std::exception& e) {
    failed(e.what());
  } catch (...) {
    failed(kUnknownError);
  }
  if (w.result == WriteResult::kWritten) w.after = w.wanted;
  result.outcome = OutcomeOf(w, Outcome::kApplied);
  result.audit = RecordOf("apply", result.outcome);
  if (planned) {
    result.audit.before8To11 = Bytes8To11(w.before);
    result.audit.fingerprint = Fingerprint(w.before);
  }
  if (w.result == WriteResult::kWritten) result.audit.after8To11 = Bytes8To11(w.after);
  result.audit.backup = result.backup;
  if (!result.backupError.empty()) result.audit.backupError = result.backupError;
  return result;
}

}  // namespace zo

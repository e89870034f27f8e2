#include "services/write_session.h"

#include <array>
#include <cstddef>
#include <exception>
#include <functional>
#include <memory>
#include <random>
#include <utility>
#include <vector>

#include "files/audit_log.h"
#include "platform.h"

namespace zo {
namespace {

constexpr const char* kUnknownError = "Unknown error";

// An error's message, or kUnknownError for one that has none.
std::string WhyOf(const std::exception& e) {
  return *e.what() != '\0' ? std::string(e.what()) : std::string(kUnknownError);
}
// How many of the offsets that tell a backup of another instrument are named.
constexpr std::size_t kShownOffsets = 8;

std::string MismatchText(const std::vector<std::size_t>& offsets) {
  std::string shown;
  for (std::size_t i = 0; i < offsets.size() && i < kShownOffsets; ++i) {
    shown += (i == 0 ? "" : ", ") + std::to_string(offsets[i]);
  }
  if (offsets.size() > kShownOffsets) shown += ", ...";
  return "the backup is of another instrument: " + std::to_string(offsets.size()) +
         " byte(s) outside bytes 8 to 11 differ (at offset " + shown + ")";
}

// How a session ended: `done` for a verified write, `refused` for a plan's refusal.
Outcome OutcomeOf(const WriteReport& report, Outcome done, Outcome refused) {
  switch (report.result) {
    case WriteResult::kUnchanged:
      return Outcome::kUnchanged;
    case WriteResult::kRefused:
      return refused;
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

WritePlan RestorePlan(const Backup& backup, const Block& current, bool force) {
  if (!force) {
    std::vector<std::size_t> differing = IdentityDifferences(backup.bytes, current);
    if (!differing.empty()) {
      std::string reason = MismatchText(differing);
      return WritePlan::Refused(std::move(reason), std::move(differing));
    }
  }
  return WritePlan(backup.bytes);
}

WriteSession::WriteSession(const BackupStore& store, Writer writer)
    : store_(store), writer_(std::move(writer)) {
  // Unique among the sessions of one log: the time, and 64 random bits.
  std::random_device random;
  const uint64_t bits = (uint64_t{random()} << 32) ^ random();
  std::array<uint8_t, 8> bytes{};
  for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<uint8_t>(bits >> (8 * i));
  id_ = plat::CurrentTimeText() + "-" + HexBytes(bytes.data(), bytes.size());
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
  record.outcome = outcome;
  record.backupKnown = true;
  record.session = id_;
  return record;
}

std::string WriteSession::AppendWriting(const std::string& command, const Block& block,
                                        const std::optional<std::string>& backup) const {
  AuditRecord record = RecordOf(command, Outcome::kWriting);
  record.before8To11 = Bytes8To11(block);
  record.fingerprint = Fingerprint(block);
  record.backup = backup;
  return AppendToUserLog(record);
}

std::string WriteSession::AppendToUserLog(const AuditRecord& record) const {
  try {
    store_.AppendToAuditLog(AuditLineText(AuditLine(record)));
    return {};
  } catch (const std::exception& e) {
    return WhyOf(e);
  }
}

void WriteSession::Conclude(WriteSessionResult& result, const std::string& command, Outcome outcome,
                            bool writtenIsAfter) const {
  const WriteReport& w = result.report;
  result.outcome = outcome;
  AuditRecord& record = result.audit;
  record = RecordOf(command, outcome);
  if (w.result != WriteResult::kReadFailed && w.result != WriteResult::kRefused) {
    record.before8To11 = Bytes8To11(w.before);
    record.fingerprint = Fingerprint(w.before);
  }
  if (w.afterKnown || w.result == WriteResult::kUnchanged) {
    record.after8To11 = Bytes8To11(w.after);
  } else if (writtenIsAfter && w.result == WriteResult::kWritten) {
    record.after8To11 = Bytes8To11(w.wanted);
  }
  record.backup = result.backup;
  if (!result.backupError.empty()) {
    record.backupError = result.backupError;
  } else if (outcome == Outcome::kBackupFailed && !w.detail.empty()) {
    record.backupError = w.detail;
  }
}

WriteSessionResult WriteSession::Run(tUSBbase& device, const std::string& command,
                                     const std::function<WritePlan(const Block&)>& plan,
                                     const WriteOptions& options, const BackupPolicy& policy,
                                     Outcome done) const {
  return Planned(
      device, command, [&plan](const Block& b) { return Plan{plan(b)}; }, options, policy, done);
}

WriteSessionResult WriteSession::Planned(tUSBbase& device, const std::string& command,
                                         const std::function<Plan(const Block&)>& plan,
                                         const WriteOptions& options, const BackupPolicy& policy,
                                         Outcome done) const {
  WriteSessionResult result;
  // Just before the first write: the backup, then the "writing" line naming it.
  const bool logged = policy.logged && store_.Known();
  std::function<std::string(const Block&)> beforeWriting;
  if (policy.where != BackupPolicy::Where::kNone || logged) {
    beforeWriting = [&](const Block& block) {
      if (logged) result.interruptsHeld = std::make_shared<plat::InterruptHold>();
      try {
        if (policy.where != BackupPolicy::Where::kNone) result.backup = SaveBackup(block, policy);
      } catch (const BackupError& e) {
        result.backupProblem = e.Kind();
        return WhyOf(e);
      } catch (const std::exception& e) {
        return WhyOf(e);
      }
      if (logged) result.logError = AppendWriting(command, block, result.backup);
      return std::string();
    };
  }
  Outcome refusedAs = Outcome::kRefused;
  result.report = WriteBlock(
      device,
      [&](const Block& current) {
        Plan p = plan(current);
        refusedAs = p.refusedAs;
        return std::move(p.plan);
      },
      options, beforeWriting);
  Conclude(result, command, OutcomeOf(result.report, done, refusedAs), false);
  return result;
}

WriteSessionResult WriteSession::Restore(tUSBbase& device, const RestoreFrom& from, bool force,
                                         const WriteOptions& options, const BackupPolicy& policy,
                                         std::optional<FoundBackup>& restoredFrom) const {
  const auto plan = [&](const Block& current) -> Plan {
    if (!from.last) {
      const Backup& given = from.backup;
      if (given.serial != writer_.serial && !force) {
        return Plan{WritePlan::Refused("the backup is of serial number \"" + given.serial +
                                       "\", the instrument's is \"" + writer_.serial + "\"")};
      }
      return Plan{RestorePlan(given, current, force)};
    }
    InstrumentBackups found;
    try {
      found = store_.OfInstrument(
          InstrumentNow{writer_.serial, current, writer_.location, writer_.othersAttached});
    } catch (const BackupError& e) {
      // The folder could not be searched: no backup to bring back.
      return Plan{WritePlan::Refused(e.what()), Outcome::kNoBackup};
    }
    if (!found.ambiguous.empty()) return Plan{WritePlan::Refused(found.ambiguous)};
    if (!found.note.empty()) {
      // Not the last apply's: named, never restored as if it were.
      return Plan{
          WritePlan::Refused(found.note + (found.toBringBack ? ": " + found.toBringBack->path +
                                                                   "; name it to restore it"
                                                             : std::string())),
          Outcome::kNoBackup};
    }
    restoredFrom = found.toBringBack;
    if (restoredFrom) return Plan{WritePlan(restoredFrom->backup.bytes)};
    return Plan{WritePlan::Refused("no backup of this instrument (fingerprint " +
                                   Fingerprint(current) + ") in " + store_.Folder()),
                Outcome::kNoBackup};
  };
  return Planned(device, "restore", plan, options, policy, Outcome::kRestored);
}

namespace {

// The window's Apply up to its last exchange; `planned` says whether the block was read and
// planned; `writing` runs just before the first write. Raises what the exchanges raise.
void ApplySteps(const WriteSession& session, tUSBbase& device, const ConfFlags& flags,
                const BackupPolicy& policy, WriteSessionResult& result, bool& planned,
                const std::function<void()>& writing) {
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
    result.backupError = WhyOf(e);
  }
  if (policy.required && !result.backupError.empty()) {
    w.result = WriteResult::kBackupFailed;
    w.detail = result.backupError;
    result.backupError.clear();
    return;
  }
  writing();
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
    const bool logged = policy.logged && store_.Known();
    ApplySteps(*this, device, flags, policy, result, planned, [&] {
      if (!logged) return;
      result.interruptsHeld = std::make_shared<plat::InterruptHold>();
      result.logError = AppendWriting("apply", w.before, result.backup);
    });
  } catch (const std::exception& e) {
    failed(e.what());
  } catch (...) {
    failed(kUnknownError);
  }
  if (w.result == WriteResult::kWritten) w.after = w.wanted;  // as written: no read-back
  Conclude(result, "apply", OutcomeOf(w, Outcome::kApplied, Outcome::kRefused), true);
  return result;
}

}  // namespace zo

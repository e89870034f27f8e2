// The write session both front ends run: the window's Apply and undo, the command-line program's
// apply and restore. It builds the backup record of the block it overwrites, saves it as the
// backup policy says, writes through the board operations, names how it ended (Outcome) and makes
// the audit record, so that the window's and the command-line program's backups and audit lines
// agree by construction. Front ends only put the result into their words.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "files/audit_record.h"
#include "instrument/board_ops.h"
#include "platform.h"
#include "services/backup_store.h"

namespace zo {

// Who writes: the program, and the instrument as it was found and signed on.
struct Writer {
  std::string program;  // name and version: "zoconfig-cli 1.2.0", "ZOConfig 1.2.0"
  std::string serial;
  std::string description;
  std::string firmware;  // "2.05"
  // Where the device was found: its place in the driver's list when it was opened by index, and
  // its USB location where the driver tells it ("" when not).
  std::optional<uint32_t> index;
  std::string location;
  // Whether another instrument is attached beside it (which may hold the same identity).
  bool othersAttached = false;
};

// Where the block read first goes before the first write.
struct BackupPolicy {
  enum class Where {
    kNone,   // no backup (the command line's --no-backup)
    kStore,  // under a new name in the backup store
    kFile,   // exactly that file
  } where = Where::kStore;
  std::string file;                             // kFile
  ExistingFile existing = ExistingFile::kKeep;  // kFile
  // Whether a backup that cannot be saved stops the write (the verified session always) or only
  // goes into the audit record (the window's Apply, which writes as it always did).
  bool required = true;
  // Whether the session's lines go to the user's audit log: then a "writing" line goes there
  // just before the first write, so that "last" knows of a write whose program was stopped before
  // the line of how it ended.
  bool logged = true;
};

// A write session's result: the report of the writes, the backup's path, how it ended, and the
// audit record of it.
struct WriteSessionResult {
  WriteReport report;
  Outcome outcome = Outcome::kUnchanged;
  std::optional<std::string> backup;  // the backup's path, when one was saved
  std::string backupError;            // why none was saved, when the write went on without it
  // kBackupFailed: what kind of problem stopped the backup, when the store or file said.
  std::optional<BackupProblem> backupProblem;
  AuditRecord audit;
  // Why the user's audit log could not take the session's "writing" line ("" when it did):
  // "last" may then not know of this write.
  std::string logError;
  // A logged session holds back the requests to end the program from just before its first
  // write; the caller lets go (reset) once it has appended the session's line, and the result's
  // end lets go in any case.
  std::shared_ptr<plat::InterruptHold> interruptsHeld;
};

// What a restore of `backup` over `current` plans: the backup's bytes, when both have the same
// identity or `force` says so; otherwise refused, naming the offsets that differ ("the backup is
// of another instrument: ...").
WritePlan RestorePlan(const Backup& backup, const Block& current, bool force);

// What a restore brings back: a backup the user named, or the one of the instrument's last write
// in the user's audit log (BackupStore::OfInstrument), found for the block read first.
struct RestoreFrom {
  static RestoreFrom Last() { return RestoreFrom{true, {}}; }
  static RestoreFrom File(Backup backup) { return RestoreFrom{false, std::move(backup)}; }
  bool last = false;
  Backup backup;  // the backup named, when not `last`
};

// The backup record of a block read from the writer's instrument, stamped now.
Backup BackupRecord(const Writer& writer, const Block& block);

class WriteSession {
 public:
  // Each session is named by an id of its own (AuditRecord::session).
  WriteSession(const BackupStore& store, Writer writer);

  Backup BackupOf(const Block& block) const { return BackupRecord(writer_, block); }
  // Saves the block as the policy says; the backup's path ("" for no backup). Raises BackupError.
  std::string SaveBackup(const Block& block, const BackupPolicy& policy) const;

  // The verified session (board_ops' WriteBlock): read, plan, back up, write what changes, read
  // back, roll back on a failure. `done` is the outcome of a verified write (kApplied,
  // kRestored). Raises nothing on a normal path: a refusing plan ends as kRefused.
  WriteSessionResult Run(tUSBbase& device, const std::string& command,
                         const std::function<WritePlan(const Block&)>& plan,
                         const WriteOptions& options, const BackupPolicy& policy,
                         Outcome done) const;

  // A restore: the backup `from` names brought back over the block read first (refused when
  // it is of another serial number or identity, unless `force`), or, for the last write, the
  // backup BackupStore::OfInstrument finds for that block (kNoBackup when there is none or the
  // folder cannot be searched, kRefused when which one is the instrument's cannot be told).
  // Every refusal is an outcome with its audit record. `restoredFrom` receives the backup found.
  WriteSessionResult Restore(tUSBbase& device, const RestoreFrom& from, bool force,
                             const WriteOptions& options, const BackupPolicy& policy,
                             std::optional<FoundBackup>& restoredFrom) const;

  // The window's Apply: the block read, planned with the flags, backed up and all four pieces
  // written without a read-back, stopping at the first failure. Raises nothing.
  WriteSessionResult ApplyWithoutReadBack(tUSBbase& device, const ConfFlags& flags,
                                          const BackupPolicy& policy) const;

  // The audit record of a session that ended before it could write (no backup, nothing read).
  AuditRecord RecordOf(const std::string& command, Outcome outcome) const;
  // Appends the record to the store's audit log. Returns "" or why the log could not take it; the
  // session's result stands either way.
  std::string AppendToUserLog(const AuditRecord& record) const;

 private:
  // A plan, and the outcome its refusal stands for.
  struct Plan {
    WritePlan plan;
    Outcome refusedAs = Outcome::kRefused;
  };
  WriteSessionResult Planned(tUSBbase& device, const std::string& command,
                             const std::function<Plan(const Block&)>& plan,
                             const WriteOptions& options, const BackupPolicy& policy,
                             Outcome done) const;
  // The one place a session's end is written down: its outcome and its audit record, from the
  // report. `writtenIsAfter`: a write without a read-back records the bytes written as after.
  void Conclude(WriteSessionResult& result, const std::string& command, Outcome outcome,
                bool writtenIsAfter) const;

  // The "writing" line of a session about to write the block read first, which `backup` (when
  // any) holds. Returns "" or why the log could not take it.
  std::string AppendWriting(const std::string& command, const Block& block,
                            const std::optional<std::string>& backup) const;

  const BackupStore& store_;
  Writer writer_;
  std::string id_;
};

}  // namespace zo

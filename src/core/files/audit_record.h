// What one line of the audit log records (audit_log.h writes and reads it): free of the JSON
// library, so that the write session's result can carry it into every front end.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace zo {

// How a write session (or a command that writes) ended, as the documents and the audit log name
// it: each enumerator's comment is its name.
enum class Outcome {
  kApplied,            // "applied": written, read back and verified (apply)
  kRestored,           // "restored": written, read back and verified (restore, undo)
  kWrittenUnverified,  // "written_unverified": written without a read-back
  kUnchanged,          // "unchanged": already as wanted, nothing written
  kReadFailed,         // "read_failed": the block could not be read, nothing written
  kBackupFailed,       // "backup_failed": the backup could not be saved, nothing written
  kRolledBack,         // "rolled_back": a write failed, the block was put back and verified
  kPartlyWritten,      // "partly_written": a write failed and the block could not be put back
  kLinkOutOfStep,      // "link_out_of_step": the link could not be put back in step
  kRefused,            // "refused": the backup is of another instrument, nothing written
  kNoBackup,           // "no_backup": no backup of the instrument to bring back
  kWriting,            // "writing": the session's first write is about to go out; the line of
                       // how it ended follows, unless the program was stopped before it
};
// The outcome's documented name ("applied", "link_out_of_step", ...): the one table of them.
const char* OutcomeName(Outcome outcome);
// The outcome of that name; none for any other text.
std::optional<Outcome> OutcomeNamed(std::string_view name);
// Whether a session that ended so may have changed the instrument's block: written, whole or in
// part. Those that did not: unchanged, refused, rolled back, nothing written.
bool ChangesInstrument(Outcome outcome);

struct AuditRecord {
  std::string command;  // "apply", "restore", ...
  std::string serial;
  std::optional<uint32_t> index;  // set when the instrument was opened by its place in the list
  std::string description;
  std::string location;                 // where it is attached; "" when not known (null)
  std::optional<std::string> firmware;  // once signed on
  // The fingerprint of the block read first (Fingerprint): which instrument, for "the last apply".
  std::optional<std::string> fingerprint;
  std::optional<std::string> before8To11;  // hex, as read first
  std::optional<std::string> after8To11;   // hex, as read last or written
  Outcome outcome = Outcome::kUnchanged;
  std::optional<int> exitCode;  // the command-line program's exit code; the window has none
  // The write session the line belongs to: its "writing" line and the line of how it ended carry
  // the same; "" for a line of no write session (left out).
  std::string session;
  // The "backup" member: left out when the command makes no backups, null when none was made,
  // else the backup's path.
  bool backupKnown = false;
  std::optional<std::string> backup;
  // Why the backup could not be saved, when the write went ahead without one (the window's).
  std::optional<std::string> backupError;
};

}  // namespace zo

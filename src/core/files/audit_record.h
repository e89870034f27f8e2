// What one line of the audit log records (audit_log.h writes it): free of the JSON library, so
// that the write session's result can carry it into every front end.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace zo {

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
  std::string outcome;
  std::optional<int> exitCode;  // the command-line program's exit code; the window has none
  // The "backup" member: left out when the command makes no backups, null when none was made,
  // else the backup's path.
  bool backupKnown = false;
  std::optional<std::string> backup;
  // Why the backup could not be saved, when the write went ahead without one (the window's).
  std::optional<std::string> backupError;
};

}  // namespace zo

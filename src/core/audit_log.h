// The audit log: one JSON line per write session with an instrument, the same for the
// command-line program (its --log file) and the window (the user's audit log beside the backup
// folder, BackupStore::AuditLogPath). A line says when, what was done to which instrument, bytes 8
// to 11 before and after, how it ended and where the backup went:
//   {"time": "...", "command": "apply", "device": {"serial": "KR7N2P64", "index": null,
//    "description": "..."}, "firmware": "2.05", "before_8_11": "ffffffff",
//    "after_8_11": "06000100", "outcome": "applied", "exit_code": 0, "backup": "..."}
#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

namespace zo {

struct AuditRecord {
  std::string command;  // "apply", "restore", ...
  std::string serial;
  std::optional<uint32_t> index;  // set when the instrument was opened by its place in the list
  std::string description;
  std::optional<std::string> firmware;     // once signed on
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

// The line's JSON object, stamped now.
nlohmann::ordered_json AuditLine(const AuditRecord& record);
// The line as written: one line of JSON, any byte that is not UTF-8 replaced.
std::string AuditLineText(const nlohmann::ordered_json& line);

// Appends the line to the file (made when missing, with its folder), whole: the line is written
// in one piece. Raises EInOutError.
void AppendAuditLine(const std::string& path, const nlohmann::ordered_json& line);

}  // namespace zo

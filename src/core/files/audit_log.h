// The audit log: one JSON line per write session with an instrument, the same for the
// command-line program (its --log file) and the window, and both append it to the user's audit log
// beside the backup folder (BackupStore::AuditLogPath), whose order tells which write was the
// last. A line says when, what was done to which instrument, bytes 8 to 11 before and after, how
// it ended and where the backup went:
//   {"time": "...", "command": "apply", "device": {"serial": "KR7N2P64", "index": null,
//    "description": "...", "location": "1-1.4"}, "firmware": "2.05", "fingerprint": "1a2b3c4d",
//    "before_8_11": "ffffffff",
//    "after_8_11": "06000100", "outcome": "applied", "exit_code": 0, "backup": "..."}
#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "files/audit_record.h"

namespace zo {

// The line's JSON object, stamped now.
nlohmann::ordered_json AuditLine(const AuditRecord& record);
// The line as written: one line of JSON, any byte that is not UTF-8 kept as an escape
// (json_text.h).
std::string AuditLineText(const nlohmann::ordered_json& line);

// A line of the log read back: its time and its record (the exit code and the backup's error are
// not read back). None for a line that is no audit line: not a JSON object, or one without a
// command, a device's serial number or an outcome of a known name.
struct AuditEntry {
  std::string time;
  AuditRecord record;
};
std::optional<AuditEntry> ParseAuditLine(std::string_view line);

}  // namespace zo

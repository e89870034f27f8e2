// Backup files: the 128 bytes of board data read from an instrument, with what identifies them.
// A backup is a small JSON document:
//   {"format": "zoconfig-backup", "format_version": 1, "serial": "KR7N2P64", "firmware": "2.05",
//    "time": "2026-01-31T12:34:56Z", "program": "zoconfig-cli 1.0.0", "address": 0,
//    "length": 128, "bytes": "<256 hex digits>"}
#pragma once

#include <string>

#include "board_ops.h"
#include "errors.h"

namespace zo {

struct Backup {
  std::string serial;
  std::string firmware;
  std::string time;     // UTC, "2026-01-31T12:34:56Z"
  std::string program;  // name and version of the program that wrote it
  Block bytes{};
};

// A backup that cannot be read, made or kept: the message says why.
class BackupError : public Exception {
 public:
  using Exception::Exception;
};

// The file's text for a backup.
std::string BackupText(const Backup& backup);
// Reads a backup's text; anything missing, unknown, of the wrong type or out of shape raises
// BackupError with the reason.
Backup ParseBackup(const std::string& text);
// A file name for a new backup of that instrument: its serial number (letters, digits, '-', '_'
// and '.' kept, anything else as '_') and the time, "KR7N2P64-20260131T123456Z.json".
std::string BackupFileName(const std::string& serial, const std::string& time);

}  // namespace zo

// Backup files: the 128 bytes of board data read from an instrument, with what identifies them.
// A backup is a small JSON document:
//   {"format": "zoconfig-backup", "format_version": 2, "serial": "KR7N2P64",
//    "fingerprint": "1a2b3c4d", "found": {"index": 0, "location": null}, "firmware": "2.05",
//    "time": "2026-01-31T12:34:56Z", "program": "zoconfig-cli 1.0.0", "address": 0,
//    "length": 128, "bytes": "<256 hex digits>"}
// Version 1 (no "fingerprint", no "found") is still read.
//
// Every instrument carries one of the same two serial numbers, so the serial number does not
// tell instruments apart. What does is the block itself outside bytes 8 to 11 (the only bytes a
// configuration changes): the board's identification record and what follows it. That is the
// instrument's identity; the fingerprint is a short hash of it, for names and listings, and the
// bytes themselves are what a restore compares.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "errors.h"
#include "files/block.h"

namespace zo {

struct Backup {
  std::string serial;
  std::string firmware;
  std::string time;     // UTC, "2026-01-31T12:34:56Z"
  std::string program;  // name and version of the program that wrote it
  Block bytes{};
  // Where the device was found: its place in the driver's list when it was opened by index, and
  // its USB location where the driver tells it ("" when not).
  std::optional<uint32_t> index;
  std::string location;
};

// What kind of problem a BackupError is, for a front end that adds its own words to the message.
enum class BackupProblem {
  kUnusable,            // not a backup file, or one that cannot be read
  kNoFolder,            // the system tells no backup folder
  kExists,              // a file of the name given is there and is kept
  kNotWritable,         // the file or folder cannot be written (the system's reason)
  kOwnedByAnotherUser,  // the folder belongs to another user
  kReadsBackDifferent,  // the file written does not read back as the backup
  kNoFreeName,          // every name for a new backup is taken
};

// A backup that cannot be read, made or kept: the message says why, the kind what sort of problem.
class BackupError : public Exception {
 public:
  explicit BackupError(const std::string& message, BackupProblem kind = BackupProblem::kUnusable)
      : Exception(message), kind_(kind) {}
  BackupProblem Kind() const { return kind_; }

 private:
  BackupProblem kind_;
};

// The instrument's identity: whether offset i of a block is outside bytes 8 to 11.
bool IsIdentityByte(std::size_t offset);
// The identity's fingerprint: 8 lower-case hex digits (FNV-1a, 32 bits, over the identity bytes).
std::string Fingerprint(const Block& block);
// The offsets outside bytes 8 to 11 at which two blocks differ, in order.
std::vector<std::size_t> IdentityDifferences(const Block& a, const Block& b);

// The file's text for a backup.
std::string BackupText(const Backup& backup);
// Reads a backup's text; anything missing, unknown, of the wrong type or out of shape raises
// BackupError with the reason.
Backup ParseBackup(const std::string& text);
// A file name for a new backup of that instrument: its serial number (letters, digits, '-', '_'
// and '.' kept, anything else as '_'), its fingerprint and the time,
// "KR7N2P64-1a2b3c4d-20260131T123456Z.json".
std::string BackupFileName(const Backup& backup);
// The serial number as such a name keeps it.
std::string SerialInFileName(const std::string& serial);
// What a file name of that shape ("<serial>-<fingerprint>-<yyyymmdd>T<hhmmss>Z[-n].json") says of
// the backup in it: the serial number as the name keeps it, and the fingerprint. A name of any
// other shape (a file renamed, or from an older version of the program) says nothing.
struct BackupNameSays {
  std::string serial;
  std::string fingerprint;
};
std::optional<BackupNameSays> WhatBackupNameSays(std::string_view name);

}  // namespace zo

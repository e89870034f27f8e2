// What the services' tables start from: the instrument's board data, a backup folder in the test's
// own folder with the files a row plants there, and the user's audit log beside it with the lines
// a row writes.
#pragma once

#include <string>
#include <vector>

#include "files/backup.h"
#include "services/backup_store.h"
#include "services/write_session.h"

namespace servicestest {

inline constexpr const char* kSerial = "KR7N2P64";
// Bytes 8 to 11 of the board data: as the flags YNYY set them (the block the instrument holds
// after an apply), and as before it.
inline constexpr const char* kNow = "06000100";
inline constexpr const char* kBefore = "FF00FF00";
// Times a backup or a log line may carry, oldest first.
inline constexpr const char* kEarly = "2026-01-01T00:00:00Z";
inline constexpr const char* kLater = "2026-02-01T00:00:00Z";
inline constexpr const char* kLatest = "2026-03-01T00:00:00Z";
// The time of every line a row writes to the audit log.
inline constexpr const char* kLogTime = "2026-04-01T00:00:00Z";

// The instrument's board data (tests/common/instrument_data.h) with bytes 8 to 11 as given (hex);
// with `otherIdentity` another instrument's of the same kind (byte 20 differs).
std::string BoardWith(const std::string& bytes8To11, bool otherIdentity = false);
zo::Block BlockOf(const std::string& board);
// The fingerprint of the instrument the rows are about.
std::string InstrumentFingerprint();

// A file in the backup folder: a backup of the instrument unless the row says otherwise, or a
// text that is no backup.
struct Planted {
  const char* name;  // "{fp}": the instrument's fingerprint; "../name": beside the folder
  const char* time = kEarly;
  const char* bytes8To11 = kBefore;
  const char* location = "";
  const char* serial = kSerial;
  bool otherIdentity = false;
  const char* text = nullptr;  // set: the file holds this text
};

// A line of the user's audit log: a write session's record as the sessions write it, or a line
// as it stands.
struct Logged {
  const char* command = "apply";
  zo::Outcome outcome = zo::Outcome::kApplied;
  const char* backup = "";  // the backup it saved, named as a Planted file is; "": none
  const char* location = "";
  const char* serial = kSerial;
  bool otherIdentity = false;     // of another instrument's block (its fingerprint)
  const char* session = nullptr;  // set: the session named (else one of the line's own)
  const char* raw = nullptr;      // set: this line ("{fp}": the fingerprint, "{dir}": the folder)
};

// A backup folder inside the test's folder (as the program names it inside a state folder), and
// the audit log beside it.
class Scratch {
 public:
  Scratch();
  const std::string& Folder() const { return folder_; }
  // The path of a file named as a Planted one.
  std::string PathOf(const std::string& name) const;
  void Plant(const std::vector<Planted>& files) const;
  // Writes the lines, oldest first, with CR LF line ends when asked.
  void Log(const std::vector<Logged>& lines, bool crlf = false) const;
  zo::BackupStore Store() const { return zo::BackupStore(folder_); }

 private:
  std::string folder_;
};

// A table row's name as a test's: letters and digits, '_' for anything else.
std::string TestName(const char* rowName);

// The backup a Planted file describes.
zo::Backup BackupOf(const Planted& file);

}  // namespace servicestest

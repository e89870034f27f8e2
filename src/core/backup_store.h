// Backup files on the disk: where new backups go, a name for each that no other backup has, the
// file written whole or not at all and read back before it counts, a backup file loaded, and the
// newest backup of an instrument found. The format itself is backup.h's. Every failure raises
// BackupError (or EInOutError, naming the file and the system's reason); both are the core's
// Exception.
#pragma once

#include <functional>
#include <optional>
#include <string>

#include "backup.h"

namespace zo {

// Reads and checks a backup file (at most 1 MiB).
Backup LoadBackup(const std::string& path);

// How a backup may treat a file of the name it is given.
enum class ExistingFile {
  kKeep,     // never replaced: a file of that name is an error
  kReplace,  // replaced, whole (the user said so)
};

// Saves the backup to `path`, or, when `path` is empty, under a new name in the user's backup
// folder (made when missing). A new name is taken in one step of the file system, so that no
// earlier backup and no backup another session or program writes at the same moment is ever
// replaced: where the name is taken, the next ("-2", "-3", ...) is tried. A given `path` that
// exists is kept unless `existing` says kReplace. The file is written atomically and must read
// back as the backup's bytes. Returns the file's path.
std::string SaveBackup(const Backup& backup, const std::string& path,
                       ExistingFile existing = ExistingFile::kKeep);

// Writes the backup to exactly that file, atomically, replacing it (dump -o).
void WriteBackupFile(const Backup& backup, const std::string& path);

// The user's backup folder; raises BackupError when the system does not tell it.
std::string BackupFolder();

// The newest backup in the user's backup folder of that serial number whose identity (the block
// outside bytes 8 to 11) is the one of `current`, with its path; none when there is none. Files
// that are not backups are passed over. With `differing`, only a backup whose bytes differ from
// `current` counts (what an undo could bring back).
// Two instruments may hold the same identity; then only their places on the bus tell their
// backups apart. Where the backups that count were made at more than one location, the newest
// made at the instrument's `location` is chosen (byLocation says so); where none was made there
// or the instrument's location is unknown, AmbiguousBackup is raised, naming the candidates.
struct FoundBackup {
  std::string path;
  Backup backup;
  bool byLocation = false;  // chosen among backups of several locations by the instrument's
};
std::optional<FoundBackup> NewestBackupOf(const Block& current, const std::string& serial,
                                          const std::string& location = {}, bool differing = false);
// Backups of one identity from several locations, none of them the instrument's.
class AmbiguousBackup : public BackupError {
 public:
  using BackupError::BackupError;
};
// Checks, before an instrument is opened, that a backup can be saved at `path` (empty: in the
// user's backup folder): a file of that name is a regular one, and new files can be made where
// it goes. Raises BackupError or EInOutError with the reason (for a folder of another user, the
// fix). Returns a note for the user (the superuser saving into another user's folder), or "".
std::string CheckBackupDestination(const std::string& path);
// The newest backup in the user's backup folder that `accept` takes (by its time, then by the
// number a name taken in the same second carries), with its path; none when there is none.
std::optional<FoundBackup> NewestBackup(const std::function<bool(const Backup&)>& accept);

}  // namespace zo

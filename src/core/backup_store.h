// Backup files on the disk: where new backups go, a name for each that no other backup has, the
// file written whole or not at all and read back before it counts, and a backup file loaded.
// The format itself is backup.h's. Every failure raises BackupError (or EInOutError, naming the
// file and the system's reason); both are the core's Exception.
#pragma once

#include <functional>
#include <optional>
#include <string>

#include "backup.h"

namespace zo {

// Reads and checks a backup file (at most 1 MiB).
Backup LoadBackup(const std::string& path);

// Saves the backup to `path`, or, when `path` is empty, under a new name in the user's backup
// folder (made when missing): never over an earlier backup, nor over one that another session of
// this program is about to write. The file is written atomically and must read back as the
// backup's bytes. Returns the file's path.
std::string SaveBackup(const Backup& backup, const std::string& path);

// Writes the backup to exactly that file, atomically (dump -o). Returns nothing; raises.
void WriteBackupFile(const Backup& backup, const std::string& path);

// The user's backup folder; raises BackupError when the system does not tell it.
std::string BackupFolder();

// Whether two blocks are of one instrument: every instrument carries one of the same two serial
// numbers, and what tells them apart is the block outside bytes 8 to 11, the only bytes a
// configuration changes.
bool SameIdentity(const Block& a, const Block& b);

// The newest backup in the user's backup folder that `accept` takes, with its path (by its time,
// then by the number a name taken in the same second carries); none when there is none. Files
// that are not backups are passed over.
struct FoundBackup {
  std::string path;
  Backup backup;
};
std::optional<FoundBackup> NewestBackup(const std::function<bool(const Backup&)>& accept);

}  // namespace zo

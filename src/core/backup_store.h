// Backup files on the disk: where new backups go, a name for each that no other backup has, the
// file written whole or not at all and read back before it counts, and a backup file loaded.
// The format itself is backup.h's. Every failure raises BackupError (or EInOutError, naming the
// file and the system's reason); both are the core's Exception.
#pragma once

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

// Checks, before an instrument is opened, that a backup can be saved at `path` (empty: in the
// user's backup folder): a file of that name is a regular one, and new files can be made where
// it goes. Raises BackupError or EInOutError with the reason (for a folder of another user, the
// fix). Returns a note for the user (the superuser saving into another user's folder), or "".
std::string CheckBackupDestination(const std::string& path);

}  // namespace zo

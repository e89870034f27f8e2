// Backup files on the disk: the backup folder as a value (where new backups go, a name for each
// that no other backup has, the newest backup of an instrument found), and single backup files
// written whole or not at all, read back before they count, and loaded. The format itself is
// backup.h's. Every failure raises BackupError with its kind and the reason in words that name no
// front end's option; a front end adds its own where the kind asks for it.
#pragma once

#include <functional>
#include <optional>
#include <string>

#include "files/backup.h"

namespace zo {

// Reads and checks a backup file (at most 1 MiB).
Backup LoadBackup(const std::string& path);

// How a backup may treat a file of the name it is given.
enum class ExistingFile {
  kKeep,     // never replaced: a file of that name is an error
  kReplace,  // replaced, whole (the user said so)
};

// Saves the backup to exactly that file, atomically; a file of that name is kept (BackupError of
// kind kExists) unless `existing` says kReplace. The file must read back as the backup's bytes.
void SaveBackupFile(const Backup& backup, const std::string& path,
                    ExistingFile existing = ExistingFile::kKeep);
// Checks, before an instrument is opened, that a backup can be saved as that file: a file of that
// name is a regular one, and new files can be made where it goes. Raises BackupError with the
// reason. Returns a note for the user (the superuser saving into another user's folder), or "".
std::string CheckBackupFile(const std::string& path);

// A backup found in the folder, with its path.
struct FoundBackup {
  std::string path;
  Backup backup;
  bool byLocation = false;  // chosen among backups of several USB locations by the instrument's
};

// What the folder holds of one instrument, for a menu and an undo: a backup that an undo would
// bring back (BackupStore::OfInstrument), whether there is any backup of the instrument at all,
// and, when which backup is its own cannot be told, why (naming the candidates; toBringBack is
// then empty).
struct InstrumentBackups {
  std::optional<FoundBackup> toBringBack;
  bool any = false;
  std::string ambiguous;
  // toBringBack is the backup of the instrument's last write in the user's audit log.
  bool lastWrite = false;
  // Set when that last write saved no backup: "the last apply, at T, saved no backup; the newest
  // backup is from T0". toBringBack, if any, is then only the newest backup, and must be offered
  // as that.
  std::string note;
};

// The instrument an undo is for: its serial number, the block it holds now (none before it was
// read), where it is attached ("" when the driver does not tell) and whether another instrument is
// attached beside it.
struct InstrumentNow {
  std::string serial;
  std::optional<Block> current;
  std::string location;
  bool othersAttached = false;
};

// The user's backup folder, as a value: each program makes one at its start (UserBackupStore) and
// hands it to what saves or looks for backups; a test makes one on a scratch folder.
class BackupStore {
 public:
  // No folder known: every save and search raises BackupError of kind kNoFolder.
  BackupStore() = default;
  explicit BackupStore(std::string folder) : folder_(std::move(folder)) {}
  // The user's own store: `folder` inside the user's state folder `stateFolder`, which is checked
  // (plat::CheckOwnFolders) before the store is read or written, and the audit log beside the
  // folder is never written through a link.
  BackupStore(std::string folder, std::string stateFolder)
      : folder_(std::move(folder)), stateFolder_(std::move(stateFolder)) {}

  // The folder; raises BackupError (kNoFolder) when none is known.
  const std::string& Folder() const;
  bool Known() const { return !folder_.empty(); }
  // The audit log beside the folder: audit.log in the folder above it; "" when none is known.
  std::string AuditLogPath() const;
  // Appends a line to that log (made with its folder when missing). Raises what the platform
  // raises.
  void AppendToAuditLog(const std::string& line) const;

  // Saves the backup under a new name in the folder (made when missing). A new name is taken in
  // one step of the file system, so that no earlier backup and no backup another session or
  // program writes at the same moment is ever replaced: where the name is taken, the next ("-2",
  // "-3", ...) is tried. The file must read back as the backup's bytes. Returns its path.
  std::string Save(const Backup& backup) const;
  // Checks, before an instrument is opened, that new backups can be made in the folder. Returns
  // a note for the user (the superuser saving into another user's folder), or "".
  std::string CheckWritable() const;
  // Our own temporary files in the folder older than a minute, left by a run that was stopped
  // between writing one and giving it its name: exactly the names our atomic writes give a
  // backup's temporary file ("<backup name>.XXXXXX"), and ".zoconfig-check-XXXXXX" of a check.
  // Counted; with `sweep`, a complete backup among them is renamed in place to a backup's name
  // (which needs no room, so a full disk loses nothing), and only what holds no backup is removed.
  // Save sweeps before it saves.
  std::size_t StaleTemporaryFiles(bool sweep) const;

  // The newest backup in the folder that `accept` takes (by its time, then by the number a name
  // taken in the same second carries); none when there is none. Files that are not backups are
  // passed over.
  std::optional<FoundBackup> Newest(const std::function<bool(const Backup&)>& accept) const;

  // The one rule of which backup belongs to the instrument in front of the program and would be
  // brought back by an undo (the window's and restore --last): the newest backup of that serial
  // number whose identity (the block outside bytes 8 to 11) is the one of the block it holds now,
  // skipping backups whose bytes equal that block (bringing them back would change nothing).
  // Two instruments may hold the same identity; then only their places on the bus tell their
  // backups apart. So where such backups were made at several USB locations, or another
  // instrument is attached, the newest made at the instrument's own location is chosen (byLocation
  // says so, where it made a difference); where none was made there, or the instrument's location
  // is unknown, nothing is chosen and `ambiguous` says why. Without a block read yet, any backup
  // of the serial number counts.
  // "Last" goes by the order the program controls, not by a time a backup's text claims: the
  // user's audit log, where both programs append every write session. The backup of the
  // instrument's last write there (apply or restore, of this serial number, identity and, where
  // known, location, that changed the instrument) is the one brought back; where that write saved
  // no backup, `note` says so and the newest backup is offered as what it is. Without such a line
  // (an older log, a folder of backups copied in) the newest by time is taken. A backup whose time
  // is more than a day ahead of this computer's clock is never the newest.
  InstrumentBackups OfInstrument(const InstrumentNow& instrument) const;

 private:
  // A backup read from the folder, with the number a name taken in the same second carries.
  struct Ranked {
    FoundBackup found;
    int suffix = 0;
    // By its time, then by that number.
    bool NewerThan(const std::optional<Ranked>& other) const;
  };
  // Every backup in the folder that can be read; files that are not backups are passed over, and
  // so are files whose names `wanted` (when given) turns down before they are read.
  void Visit(const std::function<void(const Ranked&)>& visit,
             const std::function<bool(const std::string&)>& wanted = {}) const;
  // OfInstrument by the backups' times alone.
  InstrumentBackups NewestOf(const InstrumentNow& instrument) const;
  // Save without the sweep.
  std::string SaveUnderNewName(const Backup& backup) const;
  // A stale temporary file of a backup: kept under a backup's name, in place, when it holds a
  // whole backup; removed when it holds none; left when it cannot be read now.
  void KeepOrRemove(const std::string& path) const;
  // The folder, once the user's state folder is checked to be theirs alone. Raises BackupError.
  const std::string& OwnFolder() const;

  std::string folder_;
  std::string stateFolder_;  // "" for a store of a folder the caller chose
};

// The user's backup folder as the system tells it (plat::UserBackupFolder); a store without a
// folder when it does not.
BackupStore UserBackupStore();

}  // namespace zo

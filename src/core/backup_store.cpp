#include "backup_store.h"

#include <array>
#include <mutex>
#include <set>

#include "platform.h"

namespace zo {
namespace {

constexpr std::size_t kLargestBackupFile = std::size_t{1} << 20;

// Reads a whole small file.
std::string ReadSmallFile(const std::string& path) {
  plat::SharedReadFile file(path);
  std::string text;
  std::array<char, 4096> chunk{};
  for (std::size_t n; (n = file.Read(chunk.data(), chunk.size())) != 0;) {
    text.append(chunk.data(), n);
    if (text.size() > kLargestBackupFile) throw BackupError("the file is too large for a backup");
  }
  file.Close();
  return text;
}

// A new name in the user's backup folder, made when missing.
std::string NewBackupPath(const Backup& backup) {
  const std::string folder = plat::UserBackupFolder();
  if (folder.empty()) {
    throw BackupError("no backup folder is known (HOME is not set); name one with --backup");
  }
  plat::CreateFolders(folder);
  const std::string name = BackupFileName(backup.serial, backup.time);
  const std::string stem = folder + plat::PathSeparator() + name.substr(0, name.size() - 5);
  // Never replace an earlier backup, nor one that another session of this run (an instrument
  // of the same serial number, at the same second) is about to write.
  static std::mutex namesLock;
  static std::set<std::string> namesTaken;
  const std::lock_guard<std::mutex> guard(namesLock);
  std::string path = stem + ".json";
  for (int n = 2; plat::FileExists(path) || namesTaken.contains(path); ++n) {
    path = stem + "-" + std::to_string(n) + ".json";
  }
  namesTaken.insert(path);
  return path;
}

}  // namespace

Backup LoadBackup(const std::string& path) { return ParseBackup(ReadSmallFile(path)); }

std::string SaveBackup(const Backup& backup, const std::string& path) {
  std::string target = path.empty() ? NewBackupPath(backup) : path;
  plat::WriteFileAtomically(target, BackupText(backup));
  // No backup, no write: the file must read back as what was meant.
  if (LoadBackup(target).bytes != backup.bytes) {
    throw BackupError("the backup file reads back different");
  }
  return target;
}

void WriteBackupFile(const Backup& backup, const std::string& path) {
  plat::WriteFileAtomically(path, BackupText(backup));
}

std::string CheckBackupDestination(const std::string& path) {
  if (!path.empty()) {
    plat::CheckReplaceableFile(path);
    return plat::ForeignFolderNote(path);
  }
  const std::string folder = plat::UserBackupFolder();
  if (folder.empty()) {
    throw BackupError("no backup folder is known (HOME is not set); name one with --backup");
  }
  plat::CheckFolderWritable(folder);
  return plat::ForeignFolderNote(folder);
}

}  // namespace zo

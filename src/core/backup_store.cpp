#include "backup_store.h"

#include <array>
#include <cstdlib>
#include <exception>
#include <mutex>
#include <set>
#include <tuple>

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
  const std::string folder = BackupFolder();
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

// The number after the time in a backup's name ("...Z-3.json": 3), 1 without one.
int NameSuffix(const std::string& name) {
  const auto z = name.rfind('Z');
  if (z == std::string::npos || name.compare(z + 1, 1, "-") != 0) return 1;
  return std::atoi(name.c_str() + z + 2);
}

}  // namespace

std::string BackupFolder() {
  std::string folder = plat::UserBackupFolder();
  if (folder.empty()) {
    throw BackupError("no backup folder is known (HOME is not set); name one with --backup");
  }
  return folder;
}

bool SameIdentity(const Block& a, const Block& b) {
  for (std::size_t i = 0; i < a.size(); ++i) {
    if ((i < 8 || i > 11) && a[i] != b[i]) return false;
  }
  return true;
}

std::optional<FoundBackup> NewestBackup(const std::function<bool(const Backup&)>& accept) {
  const std::string folder = BackupFolder();
  std::optional<FoundBackup> newest;
  int newestSuffix = 0;
  for (const std::string& name : plat::FilesInFolder(folder)) {
    if (name.size() < 5 || name.compare(name.size() - 5, 5, ".json") != 0) continue;
    const std::string path = folder + plat::PathSeparator() + name;
    Backup backup;
    try {
      backup = LoadBackup(path);
    } catch (const std::exception&) {
      continue;  // not a backup, or one that cannot be read: not a candidate
    }
    if (!accept(backup)) continue;
    const int suffix = NameSuffix(name);
    if (!newest || std::tie(backup.time, suffix) > std::tie(newest->backup.time, newestSuffix)) {
      newest = FoundBackup{path, backup};
      newestSuffix = suffix;
    }
  }
  return newest;
}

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

}  // namespace zo

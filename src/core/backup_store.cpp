#include "backup_store.h"

#include <array>
#include <cstdlib>
#include <exception>
#include <map>
#include <tuple>

#include "platform.h"

namespace zo {
namespace {

constexpr std::size_t kLargestBackupFile = std::size_t{1} << 20;
constexpr int kMostNamesTried = 10000;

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

// Writes the backup under a new name in the user's backup folder: the first of "<name>.json",
// "<name>-2.json", ... that no file has, taken in one step.
std::string WriteUnderNewName(const Backup& backup, const std::string& text) {
  const std::string folder = BackupFolder();
  plat::CreateFolders(folder);
  const std::string name = BackupFileName(backup);
  const std::string stem = folder + plat::PathSeparator() + name.substr(0, name.size() - 5);
  for (int n = 1; n <= kMostNamesTried; ++n) {
    std::string path = stem + (n == 1 ? "" : "-" + std::to_string(n)) + ".json";
    if (plat::WriteNewFileAtomically(path, text)) return path;
  }
  throw BackupError("no free name for the backup in " + folder);
}

// The number after the time in a backup's name ("...Z-3.json": 3), 1 without one.
int NameSuffix(const std::string& name) {
  const auto z = name.rfind('Z');
  if (z == std::string::npos || name.compare(z + 1, 1, "-") != 0) return 1;
  return static_cast<int>(std::strtol(name.c_str() + z + 2, nullptr, 10));
}

}  // namespace

Backup LoadBackup(const std::string& path) { return ParseBackup(ReadSmallFile(path)); }

std::string BackupFolder() {
  std::string folder = plat::UserBackupFolder();
  if (folder.empty()) {
    throw BackupError("no backup folder is known (HOME is not set); name one with --backup");
  }
  return folder;
}

std::string SaveBackup(const Backup& backup, const std::string& path, ExistingFile existing) {
  const std::string text = BackupText(backup);
  std::string target = path;
  if (path.empty()) {
    target = WriteUnderNewName(backup, text);
  } else if (existing == ExistingFile::kReplace) {
    plat::WriteFileAtomically(path, text);
  } else if (!plat::WriteNewFileAtomically(path, text)) {
    throw BackupError("the backup file " + path +
                      " exists already (--overwrite-backup replaces it)");
  }
  // No backup, no write: the file must read back as what was meant.
  if (LoadBackup(target).bytes != backup.bytes) {
    throw BackupError("the backup file reads back different");
  }
  return target;
}

void WriteBackupFile(const Backup& backup, const std::string& path) {
  plat::WriteFileAtomically(path, BackupText(backup));
}

std::optional<FoundBackup> NewestBackupOf(const Block& current, const std::string& serial,
                                          const std::string& location, bool differing) {
  // One pass: the newest of all that count, the newest made here, and every newest per place.
  std::map<std::string, FoundBackup> newestAt;
  const auto counts = [&](const Backup& b) {
    return b.serial == serial && IdentityDifferences(b.bytes, current).empty() &&
           (!differing || b.bytes != current);
  };
  std::optional<FoundBackup> newest = NewestBackup([&](const Backup& b) {
    if (!counts(b)) return false;
    newestAt.try_emplace(b.location);  // filled below, from the newest per place
    return true;
  });
  if (!newest || newestAt.size() < 2) return newest;
  for (auto& entry : newestAt) {
    const std::string& place = entry.first;
    entry.second = *NewestBackup([&](const Backup& b) { return counts(b) && b.location == place; });
  }
  if (!location.empty()) {
    if (const auto here = newestAt.find(location); here != newestAt.end()) {
      FoundBackup chosen = here->second;
      chosen.byLocation = true;
      return chosen;
    }
  }
  std::string candidates;
  for (const auto& [place, found] : newestAt) {
    candidates += "\n  " + (place.empty() ? std::string("location unknown") : "at " + place) +
                  ": " + found.path;
  }
  throw AmbiguousBackup("backups of this instrument's identity (fingerprint " +
                        Fingerprint(current) + ") were made at several USB locations, " +
                        (location.empty() ? std::string("and this instrument's location is unknown")
                                          : "none of them at this instrument's, " + location) +
                        "; which one is its own cannot be told. Candidates:" + candidates);
}

std::optional<FoundBackup> NewestBackup(const std::function<bool(const Backup&)>& accept) {
  const std::string folder = BackupFolder();
  std::optional<FoundBackup> newest;
  int newestSuffix = 0;
  for (const std::string& name : plat::FilesInFolder(folder)) {
    if (name.size() < 5 || name.compare(name.size() - 5, 5, ".json") != 0) continue;
    std::string path = folder;
    path += plat::PathSeparator();
    path += name;
    Backup backup;
    try {
      backup = LoadBackup(path);
    } catch (const std::exception&) {
      continue;  // not a backup, or one that cannot be read: not a candidate
    }
    if (!accept(backup)) continue;
    const int suffix = NameSuffix(name);
    if (!newest || std::tie(backup.time, suffix) > std::tie(newest->backup.time, newestSuffix)) {
      newest = FoundBackup{path, backup, false};
      newestSuffix = suffix;
    }
  }
  return newest;
}

std::string CheckBackupDestination(const std::string& path) {
  if (!path.empty()) {
    plat::CheckReplaceableFile(path);
    return plat::ForeignFolderNote(path);
  }
  const std::string folder = BackupFolder();
  plat::CheckFolderWritable(folder);
  return plat::ForeignFolderNote(folder);
}

}  // namespace zo

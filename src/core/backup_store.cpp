#include "backup_store.h"

#include <array>
#include <cstdlib>
#include <exception>
#include <tuple>
#include <utility>

#include "platform.h"

namespace zo {
namespace {

constexpr std::size_t kLargestBackupFile = std::size_t{1} << 20;
constexpr int kMostNamesTried = 10000;

// Runs a step of the file system; what the platform raises becomes a BackupError of its kind,
// with the platform's words.
template <typename Step>
auto OnDisk(Step step, BackupProblem kind = BackupProblem::kNotWritable) {
  try {
    return step();
  } catch (const EFolderOfAnotherUser& e) {
    throw BackupError(e.what(), BackupProblem::kOwnedByAnotherUser);
  } catch (const EInOutError& e) {
    throw BackupError(e.what(), kind);
  }
}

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

// No backup, no write: the file must read back as what was meant.
void CheckReadsBack(const Backup& backup, const std::string& path) {
  if (LoadBackup(path).bytes != backup.bytes) {
    throw BackupError("the backup file reads back different", BackupProblem::kReadsBackDifferent);
  }
}

// The number after the time in a backup's name ("...Z-3.json": 3), 1 without one.
int NameSuffix(const std::string& name) {
  const auto z = name.rfind('Z');
  if (z == std::string::npos || name.compare(z + 1, 1, "-") != 0) return 1;
  return static_cast<int>(std::strtol(name.c_str() + z + 2, nullptr, 10));
}

}  // namespace

Backup LoadBackup(const std::string& path) {
  return ParseBackup(OnDisk([&] { return ReadSmallFile(path); }, BackupProblem::kUnusable));
}

void SaveBackupFile(const Backup& backup, const std::string& path, ExistingFile existing) {
  const std::string text = BackupText(backup);
  if (existing == ExistingFile::kReplace) {
    OnDisk([&] { plat::WriteFileAtomically(path, text); });
  } else if (!OnDisk([&] { return plat::WriteNewFileAtomically(path, text); })) {
    throw BackupError("the backup file " + path + " exists already", BackupProblem::kExists);
  }
  CheckReadsBack(backup, path);
}

void WriteBackupFile(const Backup& backup, const std::string& path) {
  OnDisk([&] { plat::WriteFileAtomically(path, BackupText(backup)); });
}

std::string CheckBackupFile(const std::string& path) {
  return OnDisk([&] {
    plat::CheckReplaceableFile(path);
    return plat::ForeignFolderNote(path);
  });
}

// ---- The backup folder --------------------------------------------------------------------------

const std::string& BackupStore::Folder() const {
  if (folder_.empty()) {
    throw BackupError("no backup folder is known (HOME is not set)", BackupProblem::kNoFolder);
  }
  return folder_;
}

std::string BackupStore::AuditLogPath() const {
  const std::size_t cut = folder_.find_last_of(plat::PathSeparator());
  if (folder_.empty() || cut == std::string::npos || cut == 0) return {};
  return folder_.substr(0, cut + 1) + "audit.log";
}

std::string BackupStore::Save(const Backup& backup) const {
  const std::string& folder = Folder();
  const std::string text = BackupText(backup);
  OnDisk([&] { plat::CreateFolders(folder); });
  // The first of "<name>.json", "<name>-2.json", ... that no file has, taken in one step.
  const std::string name = BackupFileName(backup);
  const std::string stem = folder + plat::PathSeparator() + name.substr(0, name.size() - 5);
  for (int n = 1; n <= kMostNamesTried; ++n) {
    std::string path = stem + (n == 1 ? "" : "-" + std::to_string(n)) + ".json";
    if (OnDisk([&] { return plat::WriteNewFileAtomically(path, text); })) {
      CheckReadsBack(backup, path);
      return path;
    }
  }
  throw BackupError("no free name for the backup in " + folder, BackupProblem::kNoFreeName);
}

std::string BackupStore::CheckWritable() const {
  const std::string& folder = Folder();
  return OnDisk([&] {
    plat::CheckFolderWritable(folder);
    return plat::ForeignFolderNote(folder);
  });
}

std::optional<FoundBackup> BackupStore::Newest(
    const std::function<bool(const Backup&)>& accept) const {
  const std::string& folder = Folder();
  std::optional<FoundBackup> newest;
  int newestSuffix = 0;
  for (const std::string& name :
       OnDisk([&] { return plat::FilesInFolder(folder); }, BackupProblem::kUnusable)) {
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
      newest = FoundBackup{path, backup};
      newestSuffix = suffix;
    }
  }
  return newest;
}

std::optional<FoundBackup> BackupStore::ToBringBack(const Block& current,
                                                    const std::string& serial) const {
  return OfInstrument(current, serial).toBringBack;
}

InstrumentBackups BackupStore::OfInstrument(const std::optional<Block>& current,
                                            const std::string& serial) const {
  InstrumentBackups found;
  found.toBringBack = Newest([&](const Backup& b) {
    if (b.serial != serial) return false;
    if (!current) {
      found.any = true;
      return true;
    }
    if (!IdentityDifferences(b.bytes, *current).empty()) return false;
    found.any = true;
    return b.bytes != *current;
  });
  return found;
}

BackupStore UserBackupStore() { return BackupStore(plat::UserBackupFolder()); }

}  // namespace zo

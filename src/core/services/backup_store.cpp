#include "services/backup_store.h"

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <map>
#include <set>
#include <string_view>
#include <tuple>
#include <utility>
#include <vector>

#include "files/audit_log.h"
#include "files/lines_from_end.h"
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

// The instrument's last write session in the user's audit log: its command and time, and the
// backup it saved (none when it saved none).
struct LastWrite {
  std::string command;
  std::string time;
  std::optional<std::string> backup;
  // A later line of the same serial number and fingerprint was passed over for its location: the
  // line was told apart by where the instrument is.
  bool otherLocationPassedOver = false;
  std::string location;  // where the write was made; "" unknown
};

// Whether a line read from the log's end is a "writing" line whose session's end came after it
// (`ended`: the sessions whose end was read; the line's, when it is one, goes in).
bool EndedLater(const AuditRecord& r, std::set<std::string>& ended) {
  if (r.session.empty()) return false;
  if (r.outcome != Outcome::kWriting) {
    ended.insert(r.session);
    return false;
  }
  return ended.contains(r.session);
}

// Whether a line is an apply or restore of that instrument that changed it, or may have.
bool ChangedIt(const AuditRecord& r, const std::string& serial, const std::string& fingerprint) {
  return (r.command == "apply" || r.command == "restore") && r.serial == serial &&
         r.fingerprint == fingerprint && ChangesInstrument(r.outcome);
}

// Reads the log from its end for the last line of an apply or restore of that serial number and
// fingerprint (and location, where both are known) that changed the instrument, or may have: a
// session's "writing" line, written before its first write, counts unless the line of how that
// session ended came after it (a program stopped after a write leaves only the first). Lines
// that are no audit lines are passed over; a log that cannot be read tells nothing. The log is
// read from its end, as far back as the last such line.
std::optional<LastWrite> LastWriteIn(const std::string& log, const std::string& serial,
                                     const std::string& fingerprint, const std::string& location) {
  std::optional<LinesFromTheEnd> lines;
  try {
    lines.emplace(log);
  } catch (const std::exception&) {
    return std::nullopt;
  }
  bool otherLocation = false;
  // Sessions whose line of how they ended was read: their "writing" line says nothing more.
  std::set<std::string> ended;
  for (std::string line;;) {
    try {
      if (!lines->Next(line)) break;
    } catch (const std::exception&) {
      return std::nullopt;
    }
    if (line.find(fingerprint) == std::string::npos) continue;  // cheap: most lines go here
    const std::optional<AuditEntry> entry = ParseAuditLine(line);
    if (!entry) continue;
    const AuditRecord& r = entry->record;
    if (EndedLater(r, ended) || !ChangedIt(r, serial, fingerprint)) continue;
    if (!location.empty() && !r.location.empty() && r.location != location) {
      otherLocation = true;
      continue;
    }
    LastWrite last{r.command, entry->time, std::nullopt, otherLocation, r.location};
    if (r.backup && !r.backup->empty()) last.backup = r.backup;
    return last;
  }
  return std::nullopt;
}

// Whether a file's name leaves open that it holds a backup of that serial number (as names keep
// it) and fingerprint ("": any): a name of the shape this program gives says whose backup it is,
// any other name says nothing.
bool NameMayBeOf(const std::string& name, const std::string& serialInName,
                 const std::string& fingerprint) {
  const std::optional<BackupNameSays> says = WhatBackupNameSays(name);
  return !says || (says->serial == serialInName &&
                   (fingerprint.empty() || says->fingerprint == fingerprint));
}

// The number after the time in a backup's name ("...Z-3.json": 3), 1 without one.
int NameSuffix(const std::string& name) {
  const auto z = name.rfind('Z');
  if (z == std::string::npos || name.compare(z + 1, 1, "-") != 0) return 1;
  return static_cast<int>(std::strtol(name.c_str() + z + 2, nullptr, 10));
}

// Why which backup is an instrument's own cannot be told (where its identity's backups were made:
// at several locations, at a known one where its own is unknown, or elsewhere with another
// instrument beside it), with the candidates a line each.
struct Ambiguity {
  bool severalPlaces = false;
  bool knownPlaceOnly = false;
  std::vector<std::pair<std::string, std::string>> candidates;  // where made, file
};
std::string AmbiguityText(const std::string& fingerprint, const std::string& location,
                          const Ambiguity& a) {
  const char* why = a.severalPlaces    ? "were made at several USB locations"
                    : a.knownPlaceOnly ? "were made at a known USB location"
                                       : "were made elsewhere, and another instrument is "
                                         "attached that may hold it";
  std::string text = "backups of this instrument's identity (fingerprint " + fingerprint + ") " +
                     why + ", " +
                     (location.empty() ? std::string("and this instrument's location is unknown")
                                       : "none of them at this instrument's, " + location) +
                     "; which one is its own cannot be told. Candidates:";
  for (const auto& [place, path] : a.candidates) {
    text += "\n  ";
    text += place.empty() ? std::string("location unknown") : "at " + place;
    text += ": ";
    text += path;
  }
  return text;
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

std::string CheckBackupFile(const std::string& path) {
  return OnDisk([&] {
    plat::CheckReplaceableFile(path);
    return plat::ForeignFolderNote(path);
  });
}

// ---- The backup folder --------------------------------------------------------------------------

const std::string& BackupStore::Folder() const {
  if (folder_.empty()) {
    throw BackupError("no backup folder is known: the system names none", BackupProblem::kNoFolder);
  }
  return folder_;
}

std::string BackupStore::AuditLogPath() const {
  const std::size_t cut = folder_.find_last_of(plat::PathSeparator());
  if (folder_.empty() || cut == std::string::npos || cut == 0) return {};
  return folder_.substr(0, cut + 1) + "audit.log";
}

const std::string& BackupStore::OwnFolder() const {
  const std::string& folder = Folder();
  OnDisk([&] { plat::CheckOwnFolders(stateFolder_, folder); });
  return folder;
}

void BackupStore::AppendToAuditLog(const std::string& line) const {
  const std::string path = AuditLogPath();
  if (path.empty()) return;
  const std::string folder = path.substr(0, path.find_last_of(plat::PathSeparator()));
  plat::CheckOwnFolders(stateFolder_, folder);
  plat::CreateFolders(folder);
  if (stateFolder_.empty()) {
    plat::AppendLineToFile(path, line);
  } else {
    plat::AppendLineToOwnFile(path, line);
  }
}

namespace {

bool LettersAndDigits(std::string_view text) {
  return std::all_of(text.begin(), text.end(), [](char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
  });
}

bool Digits(std::string_view text) {
  return !text.empty() &&
         std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// The name a temporary file of ours in the backup folder was to get, where `name` is exactly one
// our atomic writes give: "<backup>.XXXXXX" (six letters or digits: POSIX) or
// "<backup>.tmp<process>-<n>" (Windows), <backup> a name of the shape this program gives backups.
// None for any other name: a user's "rack-notes.json.backup" is not ours.
std::optional<std::string> TemporaryFor(const std::string& name) {
  const std::size_t dot = name.rfind('.');
  if (dot == std::string::npos) return std::nullopt;
  const std::string_view tail = std::string_view(name).substr(dot + 1);
  const std::size_t dash = tail.find('-');
  const bool posix = tail.size() == 6 && LettersAndDigits(tail);
  const bool windows = tail.substr(0, 3) == "tmp" && dash != std::string_view::npos &&
                       Digits(tail.substr(3, dash - 3)) && Digits(tail.substr(dash + 1));
  std::string target = name.substr(0, dot);
  if ((!posix && !windows) || !WhatBackupNameSays(target)) return std::nullopt;
  return target;
}

// The probe of a folder check that a stopped run left (POSIX: ".zoconfig-check-XXXXXX"; Windows
// removes its own when it is closed).
bool IsFolderCheckName(const std::string& name) {
  static constexpr std::string_view kCheck = ".zoconfig-check-";
  return name.size() == kCheck.size() + 6 && name.compare(0, kCheck.size(), kCheck) == 0 &&
         LettersAndDigits(std::string_view(name).substr(kCheck.size()));
}

}  // namespace

std::size_t BackupStore::StaleTemporaryFiles(bool sweep) const {
  constexpr int64_t kStaleSeconds = 60;
  const std::string& folder = OwnFolder();
  std::size_t stale = 0;
  for (const std::string& name :
       OnDisk([&] { return plat::FilesInFolder(folder); }, BackupProblem::kUnusable)) {
    const bool check = IsFolderCheckName(name);
    if (!check && !TemporaryFor(name)) continue;
    std::string path = folder;
    path += plat::PathSeparator();
    path += name;
    const std::optional<int64_t> age = plat::SecondsSinceWritten(path);
    if (!age || *age < kStaleSeconds) continue;  // maybe another run's, still being written
    ++stale;
    if (!sweep) continue;
    if (check) {
      plat::RemoveFile(path);
    } else {
      KeepOrRemove(path);
    }
  }
  return stale;
}

void BackupStore::KeepOrRemove(const std::string& path) const {
  std::string text;
  try {
    text = ReadSmallFile(path);
  } catch (const BackupError&) {
    plat::RemoveFile(path);  // too large for a backup
    return;
  } catch (const std::exception&) {
    return;  // cannot be read now: left for a later sweep
  }
  Backup backup;
  try {
    backup = ParseBackup(text);
  } catch (const BackupError&) {
    plat::RemoveFile(path);  // not a whole backup: nothing to keep
    return;
  }
  // The only copy of that block: it gets a backup's name where it lies, which needs no room.
  const std::string name = BackupFileName(backup);
  const std::string stem = Folder() + plat::PathSeparator() + name.substr(0, name.size() - 5);
  for (int n = 1; n <= kMostNamesTried; ++n) {
    const std::string to = stem + (n == 1 ? "" : "-" + std::to_string(n)) + ".json";
    if (OnDisk([&] { return plat::RenameExclusively(path, to); })) return;
    if (!plat::FileExists(path)) return;  // another run's sweep gave it its name first
  }
}

std::string BackupStore::Save(const Backup& backup) const {
  OnDisk([&] { plat::CreateFolders(OwnFolder()); });
  try {
    StaleTemporaryFiles(true);
  } catch (const std::exception&) {
    // A sweep that cannot be made stops no backup.
  }
  return SaveUnderNewName(backup);
}

std::string BackupStore::SaveUnderNewName(const Backup& backup) const {
  const std::string& folder = OwnFolder();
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
  const std::string& folder = OwnFolder();
  return OnDisk([&] {
    plat::CheckFolderWritable(folder);
    return plat::ForeignFolderNote(folder);
  });
}

namespace {

// The time text a day after `time` ("2026-01-31T12:34:56Z" gives "2026-02-01T12:34:56Z"); the
// text as it is when it is not of that shape.
std::string ADayAfter(const std::string& time) {
  using namespace std::chrono;
  if (time.size() != 20) return time;
  const auto number = [&](std::size_t at, std::size_t digits) {
    return static_cast<int>(std::strtol(time.substr(at, digits).c_str(), nullptr, 10));
  };
  const year_month_day day{year{number(0, 4)}, month{static_cast<unsigned>(number(5, 2))},
                           std::chrono::day{static_cast<unsigned>(number(8, 2))}};
  if (!day.ok()) return time;
  const year_month_day next{sys_days{day} + days{1}};
  char text[32];
  static_cast<void>(std::snprintf(text, sizeof text, "%04d-%02u-%02u%s",
                                  static_cast<int>(next.year()),
                                  static_cast<unsigned>(next.month()),
                                  static_cast<unsigned>(next.day()), time.substr(10).c_str()));
  return text;
}

}  // namespace

void BackupStore::Visit(const std::function<void(const Ranked&)>& visit,
                        const std::function<bool(const std::string&)>& wanted) const {
  const std::string& folder = OwnFolder();
  // A backup that claims a time more than a day ahead of this computer's clock (a copy from a PC
  // whose clock was far ahead, a hand-edited file) would be the newest for years: never a
  // candidate.
  const std::string latest = ADayAfter(plat::CurrentTimeText());
  for (const std::string& name :
       OnDisk([&] { return plat::FilesInFolder(folder); }, BackupProblem::kUnusable)) {
    if (name.size() < 5 || name.compare(name.size() - 5, 5, ".json") != 0) continue;
    if (wanted && !wanted(name)) continue;
    Ranked ranked;
    ranked.found.path = folder;
    ranked.found.path += plat::PathSeparator();
    ranked.found.path += name;
    try {
      ranked.found.backup = LoadBackup(ranked.found.path);
    } catch (const std::exception&) {
      continue;  // not a backup, or one that cannot be read: not a candidate
    }
    if (ranked.found.backup.time > latest) continue;
    ranked.suffix = NameSuffix(name);
    visit(ranked);
  }
}

bool BackupStore::Ranked::NewerThan(const std::optional<Ranked>& other) const {
  return !other ||
         std::tie(found.backup.time, suffix) > std::tie(other->found.backup.time, other->suffix);
}

std::optional<FoundBackup> BackupStore::Newest(
    const std::function<bool(const Backup&)>& accept) const {
  std::optional<Ranked> newest;
  Visit([&](const Ranked& r) {
    if (accept(r.found.backup) && r.NewerThan(newest)) newest = r;
  });
  if (!newest) return std::nullopt;
  return newest->found;
}

InstrumentBackups BackupStore::OfInstrument(const InstrumentNow& instrument) const {
  // With another instrument beside it and no location of its own, a line of the log cannot be
  // told to be this one's: the folder alone decides, or says that it cannot.
  if (!instrument.current || (instrument.othersAttached && instrument.location.empty())) {
    return NewestOf(instrument);
  }
  const Block& current = *instrument.current;
  OwnFolder();  // the state folder is the user's alone before its log is believed
  const std::optional<LastWrite> last =
      LastWriteIn(AuditLogPath(), instrument.serial, Fingerprint(current), instrument.location);
  // An instrument whose location is unknown is not told apart from a twin whose last write was
  // made at a known one.
  if (last && instrument.location.empty() && !last->location.empty()) {
    InstrumentBackups found;
    found.any = true;
    found.ambiguous =
        "this instrument's location is unknown, and the last write of its identity "
        "(fingerprint " +
        Fingerprint(current) + ") was made at USB location " + last->location +
        "; which backup is its own cannot be told";
    return found;
  }
  std::string unusable;  // why the backup the last write saved cannot be brought back
  if (last && last->backup) {
    // The backup the log names, wherever it lies, checked as a backup the user names is: of this
    // serial number and identity. No other backup needs to be read.
    try {
      Backup backup = LoadBackup(*last->backup);
      if (backup.serial != instrument.serial) {
        unusable = "is of serial number \"" + backup.serial + "\"";
      } else if (!IdentityDifferences(backup.bytes, current).empty()) {
        unusable = "is of another instrument";
      } else if (backup.bytes == current) {
        return NewestOf(instrument);  // the instrument holds it: nothing of it to bring back
      } else {
        InstrumentBackups found;
        found.any = true;
        found.lastWrite = true;
        // Told apart by its location where the log holds this identity's writes at other
        // locations too, or another instrument is beside it.
        const bool byLocation = !instrument.location.empty() &&
                                (last->otherLocationPassedOver || instrument.othersAttached);
        found.toBringBack = FoundBackup{*last->backup, std::move(backup), byLocation};
        return found;
      }
    } catch (const std::exception& e) {
      unusable = std::string("cannot be read (") + e.what() + ")";
    }
  }
  InstrumentBackups found = NewestOf(instrument);
  if (!last || (!found.any && unusable.empty())) return found;
  // The last write's own backup is not there to bring back: never an older one as if it were.
  found.note = "the last " + last->command + (last->time.empty() ? "" : ", at " + last->time) +
               (unusable.empty()
                    ? ", saved no backup"
                    : ", saved its backup as " + last->backup.value_or("") + ", which " + unusable);
  if (found.toBringBack)
    found.note += "; the newest backup is from " + found.toBringBack->backup.time;
  return found;
}

InstrumentBackups BackupStore::NewestOf(const InstrumentNow& instrument) const {
  InstrumentBackups found;
  // The newest that counts, per location where it was made.
  std::map<std::string, Ranked> newestAt;
  // A folder may hold thousands of backups of other instruments: a name this program gave says
  // whose backup it holds, and only one that may be this instrument's is read. A name of another
  // shape is read whatever it says.
  const std::string serialInName = SerialInFileName(instrument.serial);
  const std::string fingerprint = instrument.current ? Fingerprint(*instrument.current) : "";
  const auto mayBeItsOwn = [&](const std::string& name) {
    return NameMayBeOf(name, serialInName, fingerprint);
  };
  Visit(
      [&](const Ranked& r) {
        const Backup& b = r.found.backup;
        if (b.serial != instrument.serial) return;
        if (instrument.current && !IdentityDifferences(b.bytes, *instrument.current).empty())
          return;
        found.any = true;
        if (instrument.current && b.bytes == *instrument.current) return;
        const auto [at, first] =
            newestAt.try_emplace(instrument.current ? b.location : std::string(), r);
        if (!first && r.NewerThan(at->second)) at->second = r;
      },
      mayBeItsOwn);
  if (newestAt.empty()) return found;
  const bool severalPlaces = newestAt.size() > 1;
  // An instrument whose location is unknown is told apart from none: it takes backups only where
  // none of its identity's was made at a known location.
  const bool knownPlaceUnknownHere =
      instrument.location.empty() && !newestAt.begin()->first.empty();
  if (!instrument.current ||
      (!severalPlaces && !instrument.othersAttached && !knownPlaceUnknownHere)) {
    found.toBringBack = newestAt.begin()->second.found;
    return found;
  }
  if (!instrument.location.empty()) {
    if (const auto here = newestAt.find(instrument.location); here != newestAt.end()) {
      found.toBringBack = here->second.found;
      found.toBringBack->byLocation = severalPlaces;
      return found;
    }
  }
  Ambiguity ambiguity{severalPlaces, knownPlaceUnknownHere && !instrument.othersAttached, {}};
  ambiguity.candidates.reserve(newestAt.size());
  for (const auto& [place, newest] : newestAt) {
    ambiguity.candidates.emplace_back(place, newest.found.path);
  }
  found.ambiguous = AmbiguityText(Fingerprint(*instrument.current), instrument.location, ambiguity);
  return found;
}

BackupStore UserBackupStore() {
  return BackupStore(plat::UserBackupFolder(), plat::UserStateFolder());
}

}  // namespace zo

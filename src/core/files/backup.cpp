/*
 * Writes a backup as JSON text, reads it back strictly, and derives the fingerprint and file name
 * that tell instruments apart. ParseBackup settles format and version first, since the version
 * decides which keys are allowed, then reads each field through helpers that throw BackupError, so
 * a Backup it returns has passed every check. BackupFileName and WhatBackupNameSays share one name
 * shape and have to change together.
 */
#include "files/backup.h"

#include <algorithm>
#include <cstdint>
#include <iterator>
#include <nlohmann/json.hpp>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "files/json_text.h"

namespace zo {
namespace {

constexpr const char* kFormat = "zoconfig-backup";
// BackupText writes this version and ParseBackup takes it or 1. Raising it to 3 without widening
// that test would refuse the version 2 files already saved.
constexpr int kFormatVersion = 2;

// "2026-01-31T12:34:56Z", as the program writes it: digits where digits go, each field in range.
bool IsTimeText(const std::string& time) {
  // Here 'd' stands for any digit and every other character for itself. The length is compared
  // first, so the indexing below stays inside both texts.
  static constexpr std::string_view kShape = "dddd-dd-ddTdd:dd:ddZ";
  if (time.size() != kShape.size()) return false;
  for (std::size_t i = 0; i < kShape.size(); ++i) {
    const bool digit = time[i] >= '0' && time[i] <= '9';
    if (kShape[i] == 'd' ? !digit : time[i] != kShape[i]) return false;
  }
  const auto field = [&](std::size_t at) { return (time[at] - '0') * 10 + (time[at + 1] - '0'); };
  // The offsets are month 5, day 8, hour 11, minute 14 and second 17. Each field is judged alone,
  // and second 60 leaves room for a leap second.
  return field(5) >= 1 && field(5) <= 12 && field(8) >= 1 && field(8) <= 31 && field(11) <= 23 &&
         field(14) <= 59 && field(17) <= 60;
}

int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The reference points into doc, so it is valid only while doc lives.
const nlohmann::json& Member(const nlohmann::json& doc, const char* name) {
  const auto it = doc.find(name);
  if (it == doc.end()) throw BackupError(std::string("the backup lacks \"") + name + "\"");
  return *it;
}

std::string Text(const nlohmann::json& doc, const char* name) {
  const nlohmann::json& v = Member(doc, name);
  if (!v.is_string()) throw BackupError(std::string("\"") + name + "\" must be a string");
  return v.get<std::string>();
}

int64_t Number(const nlohmann::json& doc, const char* name) {
  const nlohmann::json& v = Member(doc, name);
  // Fractions are refused even when whole in value, so 128.0 does not pass for 128.
  if (!v.is_number_integer()) {
    throw BackupError(std::string("\"") + name + "\" must be a whole number");
  }
  return v.get<int64_t>();
}

// Version 2: the fingerprint must be the one of the bytes, and where the device was found.
void ReadWhereFound(const nlohmann::json& doc, Backup& backup) {
  // This needs backup.bytes already decoded, which is why ParseBackup calls it last. The texts are
  // compared exactly, so a fingerprint in upper-case letters does not match.
  if (Text(doc, "fingerprint") != Fingerprint(backup.bytes)) {
    throw BackupError("the backup's \"fingerprint\" does not match its \"bytes\"");
  }
  const nlohmann::json& found = Member(doc, "found");
  if (!found.is_object()) throw BackupError("\"found\" must be an object");
  for (const auto& item : found.items()) {
    if (item.key() != "index" && item.key() != "location") {
      throw BackupError("unknown key \"" + item.key() + "\" in \"found\"");
    }
  }
  // Both keys must be present; an unknown place is stated as null, not by leaving the key out.
  const nlohmann::json& index = Member(found, "index");
  if (index.is_number_unsigned() && index.get<uint64_t>() <= UINT32_MAX) {
    backup.index = index.get<uint32_t>();
  } else if (!index.is_null()) {
    throw BackupError("\"found\": \"index\" must be a device index or null");
  }
  const nlohmann::json& location = Member(found, "location");
  if (location.is_string()) {
    backup.location = location.get<std::string>();
  } else if (!location.is_null()) {
    throw BackupError("\"found\": \"location\" must be a text or null");
  }
}

// The document, refused when an object holds a key twice: which of two values counts would be
// the parser's choice, not the file's.
nlohmann::json ParseWithoutDuplicateKeys(const std::string& text) {
  // The last set belongs to the innermost open object, so "index" inside "found" does not clash
  // with a key of the same name outside it.
  std::vector<std::set<std::string>> keys;  // one set per object being read
  return ParseJsonText(
      text, [&keys](int /*depth*/, nlohmann::json::parse_event_t event, nlohmann::json& parsed) {
        using Event = nlohmann::json::parse_event_t;
        if (event == Event::object_start) {
          keys.emplace_back();
        } else if (event == Event::object_end) {
          keys.pop_back();
        } else if (event == Event::key && !keys.empty() &&
                   !keys.back().insert(parsed.get<std::string>()).second) {
          throw BackupError("the key \"" + parsed.get<std::string>() +
                            "\" appears twice in the backup");
        }
        // Returning false would drop the value from the parsed document.
        return true;
      });
}

}  // namespace

bool IsIdentityByte(std::size_t offset) { return offset < 8 || offset > 11; }

std::string Fingerprint(const Block& block) {
  // The FNV-1a start value and, below, its prime; the multiplication is meant to wrap at 32 bits.
  // Fingerprints are stored in backups and file names, so any change to this calculation would
  // make existing version 2 backups fail their check.
  uint32_t hash = 2166136261u;
  for (std::size_t i = 0; i < block.size(); ++i) {
    if (!IsIdentityByte(i)) continue;
    hash = (hash ^ block[i]) * 16777619u;
  }
  // Taking the highest byte first makes the text the same on any processor: 0x1a2b3c4d becomes
  // "1a2b3c4d".
  const uint8_t digest[4] = {static_cast<uint8_t>(hash >> 24), static_cast<uint8_t>(hash >> 16),
                             static_cast<uint8_t>(hash >> 8), static_cast<uint8_t>(hash)};
  return HexBytes(digest, sizeof digest);
}

std::vector<std::size_t> IdentityDifferences(const Block& a, const Block& b) {
  std::vector<std::size_t> offsets;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (IsIdentityByte(i) && a[i] != b[i]) offsets.push_back(i);
  }
  return offsets;
}

std::string BackupText(const Backup& backup) {
  nlohmann::ordered_json doc;
  doc["format"] = kFormat;
  doc["format_version"] = kFormatVersion;
  doc["serial"] = backup.serial;
  // Computed from the bytes at the moment of writing, so the two cannot disagree in the file.
  doc["fingerprint"] = Fingerprint(backup.bytes);
  // Each inner pair starts with a string, so the JSON library builds an object from this list, not
  // an array.
  doc["found"] = {{"index", backup.index ? nlohmann::ordered_json(*backup.index) : nullptr},
                  {"location", backup.location.empty() ? nlohmann::ordered_json(nullptr)
                                                       : nlohmann::ordered_json(backup.location)}};
  doc["firmware"] = backup.firmware;
  doc["time"] = backup.time;
  doc["program"] = backup.program;
  doc["address"] = 0;
  doc["length"] = kBlockSize;
  doc["bytes"] = HexBytes(backup.bytes.data(), backup.bytes.size());
  // Texts from the instrument may hold any byte: each is written so that it reads back.
  return JsonText(doc, 2, true) + "\n";
}

Backup ParseBackup(const std::string& text) {
  // The parser stops at a NUL byte and would take a document with anything after it.
  if (text.find('\0') != std::string::npos) {
    throw BackupError("not a backup file (it holds a NUL byte)");
  }
  nlohmann::json doc;
  try {
    doc = ParseWithoutDuplicateKeys(text);
  } catch (const nlohmann::json::parse_error& e) {
    throw BackupError(std::string("not a backup file (") + e.what() + ")");
  }
  if (!doc.is_object()) throw BackupError("not a backup file (not a JSON object)");
  // Tested before the other members, so that some unrelated JSON file is called no backup instead
  // of being blamed for an unknown key.
  if (Text(doc, "format") != kFormat) throw BackupError("not a backup file (\"format\")");
  const int64_t version = Number(doc, "format_version");
  if (version != 1 && version != kFormatVersion) {
    // The member's own text is shown because Number converts to a signed 64-bit value, which would
    // misreport a very large one.
    throw BackupError("backup format version " + Member(doc, "format_version").dump() +
                      " is not known to this program");
  }
  // Version 1 has no fingerprint and no place where the device was found.
  static const char* const kKnown[] = {"format", "format_version", "serial",  "firmware",
                                       "time",   "program",        "address", "length",
                                       "bytes",  "fingerprint",    "found"};
  // Version 1 knows the first 9 of the 11 keys, so "fingerprint" and "found" have to stay at the
  // end of the list.
  const std::size_t known = version == 1 ? std::size(kKnown) - 2 : std::size(kKnown);
  for (const auto& item : doc.items()) {
    if (std::find_if(std::begin(kKnown), std::begin(kKnown) + known, [&](const char* k) {
          return item.key() == k;
        }) == std::begin(kKnown) + known) {
      throw BackupError("unknown key \"" + item.key() + "\" in the backup");
    }
  }
  if (Number(doc, "address") != 0 || Number(doc, "length") != static_cast<int64_t>(kBlockSize)) {
    throw BackupError("the backup must hold 128 bytes from address 0");
  }
  Backup backup;
  backup.serial = Text(doc, "serial");
  backup.firmware = Text(doc, "firmware");
  backup.time = Text(doc, "time");
  if (!IsTimeText(backup.time)) {
    throw BackupError("\"time\" must be a UTC time such as 2026-01-31T12:34:56Z");
  }
  backup.program = Text(doc, "program");
  const std::string hex = Text(doc, "bytes");
  // Two digits per byte, 128 * 2 = 256. The loop below indexes without further checks and relies
  // on this.
  if (hex.size() != kBlockSize * 2) {
    throw BackupError("\"bytes\" must hold 256 hex digits, not " + std::to_string(hex.size()));
  }
  for (std::size_t i = 0; i < kBlockSize; ++i) {
    const int high = HexDigit(hex[2 * i]);
    const int low = HexDigit(hex[2 * i + 1]);
    if (high < 0 || low < 0) throw BackupError("\"bytes\" holds a character that is not hex");
    // "ff" gives 15 * 16 + 15 = 255.
    backup.bytes[i] = static_cast<uint8_t>(high * 16 + low);
  }
  // For version 1 the index stays unset and the location "".
  if (version >= 2) ReadWhereFound(doc, backup);
  return backup;
}

std::string SerialInFileName(const std::string& serial) {
  std::string name;
  for (const char c : serial) {
    // Each other byte becomes '_', path separators included, and so does a leading dot: "../A"
    // gives "_._A". Different serial numbers can therefore end up with the same name.
    const bool keep = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                      c == '-' || c == '_' || (c == '.' && !name.empty());
    name.push_back(keep ? c : '_');
  }
  return name.empty() ? "instrument" : name;
}

std::optional<BackupNameSays> WhatBackupNameSays(std::string_view name) {
  const auto digits = [](std::string_view text) {
    return !text.empty() &&
           std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
  };
  static constexpr std::string_view kEnd = ".json";
  // The name must have something before ".json".
  if (name.size() <= kEnd.size() || name.substr(name.size() - kEnd.size()) != kEnd) return {};
  name.remove_suffix(kEnd.size());
  // "-n" after the time: a name taken in the same second.
  if (const std::size_t dash = name.rfind('-'); dash != std::string_view::npos && dash > 0 &&
                                                name[dash - 1] == 'Z' &&
                                                digits(name.substr(dash + 1))) {
    name = name.substr(0, dash);
  }
  // "-" fingerprint "-" yyyymmdd "T" hhmmss "Z"
  static constexpr std::size_t kTail = 1 + 8 + 1 + 16;
  if (name.size() <= kTail) return {};
  // The tail is cut from the end because the serial number may itself contain dashes. Its 26
  // characters are a dash, the fingerprint at 1 to 8, a dash at 9 and the time from 10.
  const std::string_view tail = name.substr(name.size() - kTail);
  const std::string_view time = tail.substr(10);
  const std::string_view fingerprint = tail.substr(1, 8);
  if (tail[0] != '-' || tail[9] != '-' || !digits(time.substr(0, 8)) || time[8] != 'T' ||
      !digits(time.substr(9, 6)) || time[15] != 'Z' ||
      !std::all_of(fingerprint.begin(), fingerprint.end(),
                   [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); })) {
    return {};
  }
  // The serial number is in its file name form, so it has to be compared with SerialInFileName's
  // result, not with the raw one.
  return BackupNameSays{std::string(name.substr(0, name.size() - kTail)), std::string(fingerprint)};
}

std::string BackupFileName(const Backup& backup) {
  std::string name = SerialInFileName(backup.serial);
  name += '-' + Fingerprint(backup.bytes) + '-';
  // "2026-01-31T12:34:56Z" becomes "20260131T123456Z", the 16 characters WhatBackupNameSays
  // expects; colons are also not allowed in Windows file names. Two backups of one instrument in
  // the same second get the same name here, as no counter is added.
  for (const char c : backup.time) {
    if (c != '-' && c != ':') name.push_back(c);
  }
  return name + ".json";
}

}  // namespace zo

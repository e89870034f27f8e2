#include "backup.h"

#include <algorithm>
#include <nlohmann/json.hpp>
#include <set>
#include <string>
#include <vector>

namespace zo {
namespace {

constexpr const char* kFormat = "zoconfig-backup";
constexpr int kFormatVersion = 1;

int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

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
  if (!v.is_number_integer()) {
    throw BackupError(std::string("\"") + name + "\" must be a whole number");
  }
  return v.get<int64_t>();
}

// The document, refused when an object holds a key twice: which of two values counts would be
// the parser's choice, not the file's.
nlohmann::json ParseWithoutDuplicateKeys(const std::string& text) {
  std::vector<std::set<std::string>> keys;  // one set per object being read
  return nlohmann::json::parse(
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
        return true;
      });
}

}  // namespace

std::string BackupText(const Backup& backup) {
  nlohmann::ordered_json doc;
  doc["format"] = kFormat;
  doc["format_version"] = kFormatVersion;
  doc["serial"] = backup.serial;
  doc["firmware"] = backup.firmware;
  doc["time"] = backup.time;
  doc["program"] = backup.program;
  doc["address"] = 0;
  doc["length"] = kBlockSize;
  doc["bytes"] = HexBytes(backup.bytes.data(), backup.bytes.size());
  // Texts from the instrument may hold any byte: such bytes are written as \u escapes.
  return doc.dump(2, ' ', true, nlohmann::json::error_handler_t::replace) + "\n";
}

Backup ParseBackup(const std::string& text) {
  nlohmann::json doc;
  try {
    doc = ParseWithoutDuplicateKeys(text);
  } catch (const nlohmann::json::parse_error& e) {
    throw BackupError(std::string("not a backup file (") + e.what() + ")");
  }
  if (!doc.is_object()) throw BackupError("not a backup file (not a JSON object)");
  static const char* const kKnown[] = {"format",  "format_version", "serial", "firmware", "time",
                                       "program", "address",        "length", "bytes"};
  for (const auto& item : doc.items()) {
    if (std::find_if(std::begin(kKnown), std::end(kKnown),
                     [&](const char* k) { return item.key() == k; }) == std::end(kKnown)) {
      throw BackupError("unknown key \"" + item.key() + "\" in the backup");
    }
  }
  if (Text(doc, "format") != kFormat) throw BackupError("not a backup file (\"format\")");
  if (Number(doc, "format_version") != kFormatVersion) {
    throw BackupError("backup format version " + Member(doc, "format_version").dump() +
                      " is not known to this program");
  }
  if (Number(doc, "address") != 0 || Number(doc, "length") != static_cast<int64_t>(kBlockSize)) {
    throw BackupError("the backup must hold 128 bytes from address 0");
  }
  Backup backup;
  backup.serial = Text(doc, "serial");
  backup.firmware = Text(doc, "firmware");
  backup.time = Text(doc, "time");
  backup.program = Text(doc, "program");
  const std::string hex = Text(doc, "bytes");
  if (hex.size() != kBlockSize * 2) {
    throw BackupError("\"bytes\" must hold 256 hex digits, not " + std::to_string(hex.size()));
  }
  for (std::size_t i = 0; i < kBlockSize; ++i) {
    const int high = HexDigit(hex[2 * i]);
    const int low = HexDigit(hex[2 * i + 1]);
    if (high < 0 || low < 0) throw BackupError("\"bytes\" holds a character that is not hex");
    backup.bytes[i] = static_cast<uint8_t>(high * 16 + low);
  }
  return backup;
}

std::string BackupFileName(const std::string& serial, const std::string& time) {
  std::string name;
  for (const char c : serial) {
    const bool keep = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                      c == '-' || c == '_' || (c == '.' && !name.empty());
    name.push_back(keep ? c : '_');
  }
  if (name.empty()) name = "instrument";
  name += '-';
  for (const char c : time) {
    if (c != '-' && c != ':') name.push_back(c);
  }
  return name + ".json";
}

}  // namespace zo

// The backup files that are refused, as one table: the text a hostile, damaged or foreign file
// holds, against what ParseBackup and LoadBackup say of it (BackupError, its message and kind).
// A valid backup's text is the start of most rows, so that each row's one change is what is
// refused.
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <nlohmann/json.hpp>
#include <ostream>
#include <string>
#include <vector>

#include "files/backup.h"
#include "services/backup_store.h"
#include "services_support.h"
#include "sim_fixture.h"

namespace {

using Json = nlohmann::ordered_json;

zo::Backup Valid() {
  return servicestest::BackupOf({.name = "valid.json", .time = "2026-01-31T12:34:56Z"});
}

// The valid backup's text with one change made to its document.
std::string Edited(const std::function<void(Json&)>& edit) {
  Json doc = Json::parse(zo::BackupText(Valid()));
  edit(doc);
  return doc.dump(2);
}

// The valid backup's text with `members` added before its closing brace.
std::string WithMembers(const std::string& members) {
  const std::string text = zo::BackupText(Valid());
  return text.substr(0, text.rfind('}')) + members + "}";
}

struct RefusedText {
  const char* name;
  std::string text;
  // What the error says: the whole message, or (`start`) how it begins.
  std::string said;
  bool start = false;
};

void PrintTo(const RefusedText& row, std::ostream* out) { *out << row.name; }

class RefusedBackupText : public testing::TestWithParam<RefusedText> {};

TEST_P(RefusedBackupText, IsNoBackupAndSaysWhy) {
  ASSERT_NO_THROW(zo::ParseBackup(zo::BackupText(Valid())));
  const RefusedText& row = GetParam();
  try {
    zo::ParseBackup(row.text);
    FAIL() << "taken as a backup";
  } catch (const zo::BackupError& e) {
    const std::string what = e.what();
    EXPECT_EQ(row.start ? what.substr(0, row.said.size()) : what, row.said);
    EXPECT_EQ(e.Kind(), zo::BackupProblem::kUnusable);
  }
}

std::vector<RefusedText> RefusedTexts() {
  const std::string valid = zo::BackupText(Valid());
  return {
      {"empty", "", "not a backup file (", true},
      {"not JSON", "a backup", "not a backup file (", true},
      {"cut short", valid.substr(0, valid.size() / 2), "not a backup file (", true},
      {"a NUL byte after the document", valid + std::string(1, '\0') + "more",
       "not a backup file (it holds a NUL byte)"},
      {"a JSON array", "[]", "not a backup file (not a JSON object)"},
      {"another format", Edited([](Json& d) { d["format"] = "zoconfig-conf"; }),
       "not a backup file (\"format\")"},
      {"format not a text", Edited([](Json& d) { d["format"] = 1; }),
       "\"format\" must be a string"},
      {"no format version", Edited([](Json& d) { d.erase("format_version"); }),
       "the backup lacks \"format_version\""},
      {"a later format version", Edited([](Json& d) { d["format_version"] = 3; }),
       "backup format version 3 is not known to this program"},
      {"a format version that is no whole number",
       Edited([](Json& d) { d["format_version"] = 2.5; }),
       "\"format_version\" must be a whole number"},
      {"an unknown key", Edited([](Json& d) { d["comment"] = "mine"; }),
       "unknown key \"comment\" in the backup"},
      {"version 1 with version 2's keys", Edited([](Json& d) { d["format_version"] = 1; }),
       "unknown key \"fingerprint\" in the backup"},
      {"an address that is not 0", Edited([](Json& d) { d["address"] = 32; }),
       "the backup must hold 128 bytes from address 0"},
      {"a length that is not 128", Edited([](Json& d) { d["length"] = 64; }),
       "the backup must hold 128 bytes from address 0"},
      {"no serial number", Edited([](Json& d) { d.erase("serial"); }),
       "the backup lacks \"serial\""},
      {"a serial number that is no text", Edited([](Json& d) { d["serial"] = 64; }),
       "\"serial\" must be a string"},
      {"a time that is no time", Edited([](Json& d) { d["time"] = "tomorrow"; }),
       "\"time\" must be a UTC time such as 2026-01-31T12:34:56Z"},
      {"a time in month 13", Edited([](Json& d) { d["time"] = "2026-13-01T00:00:00Z"; }),
       "\"time\" must be a UTC time such as 2026-01-31T12:34:56Z"},
      {"a local time", Edited([](Json& d) { d["time"] = "2026-01-31T12:34:56+01:00"; }),
       "\"time\" must be a UTC time such as 2026-01-31T12:34:56Z"},
      {"bytes one short",
       Edited([](Json& d) { d["bytes"] = d["bytes"].get<std::string>().substr(2); }),
       "\"bytes\" must hold 256 hex digits, not 254"},
      {"bytes that are not hex",
       Edited([](Json& d) { d["bytes"] = "zz" + d["bytes"].get<std::string>().substr(2); }),
       "\"bytes\" holds a character that is not hex"},
      {"a fingerprint that is not the bytes'",
       Edited([](Json& d) { d["fingerprint"] = "00000000"; }),
       "the backup's \"fingerprint\" does not match its \"bytes\""},
      {"found that is no object", Edited([](Json& d) { d["found"] = "usb"; }),
       "\"found\" must be an object"},
      {"an unknown key in found", Edited([](Json& d) { d["found"]["port"] = 1; }),
       "unknown key \"port\" in \"found\""},
      {"found without a location", Edited([](Json& d) { d["found"].erase("location"); }),
       "the backup lacks \"location\""},
      {"a negative index", Edited([](Json& d) { d["found"]["index"] = -1; }),
       "\"found\": \"index\" must be a device index or null"},
      {"an index past 32 bits", Edited([](Json& d) { d["found"]["index"] = 4294967296; }),
       "\"found\": \"index\" must be a device index or null"},
      {"a location that is no text", Edited([](Json& d) { d["found"]["location"] = 4113; }),
       "\"found\": \"location\" must be a text or null"},
      // Which of two values counts would be the parser's choice, not the file's.
      {"a key twice", WithMembers(", \"bytes\": \"" + std::string(256, 'f') + "\""),
       "the key \"bytes\" appears twice in the backup"},
      {"a key twice at once", R"({"serial": "A", "serial": "A"})",
       "the key \"serial\" appears twice in the backup"},
      {"a key twice in an inner object", R"({"format": {"a": 1, "a": 2}})",
       "the key \"a\" appears twice in the backup"},
      // The same key in two objects is no duplicate: the file is refused for what it is.
      {"one key in two objects", R"({"format": {"a": 1}, "time": {"a": 1}})",
       "\"format\" must be a string"},
  };
}

INSTANTIATE_TEST_SUITE_P(Texts, RefusedBackupText, testing::ValuesIn(RefusedTexts()),
                         [](const auto& param) {
                           return servicestest::TestName(param.param.name);
                         });

// A file that cannot be a backup before its text is read: too large, a folder, missing.
class RefusedBackupFile : public simfix::SimTest {};

TEST_F(RefusedBackupFile, IsUnusableAndSaysWhy) {
  const auto dir = simfix::TestDir();
  const std::string valid = zo::BackupText(Valid());
  simfix::WriteFile(dir / "large.json", valid + std::string((std::size_t{1} << 20), ' '));
  std::filesystem::create_directory(dir / "folder.json");
  const struct {
    const char* file;
    const char* said;  // a part of the message
  } files[] = {{"large.json", "the file is too large for a backup"},
               {"folder.json", "folder.json"},
               {"missing.json", "missing.json"}};
  for (const auto& f : files) {
    try {
      zo::LoadBackup((dir / f.file).string());
      ADD_FAILURE() << f.file << " taken as a backup";
    } catch (const zo::BackupError& e) {
      EXPECT_NE(std::string(e.what()).find(f.said), std::string::npos)
          << f.file << ": " << e.what();
      EXPECT_EQ(e.Kind(), zo::BackupProblem::kUnusable) << f.file;
    }
  }
}

}  // namespace

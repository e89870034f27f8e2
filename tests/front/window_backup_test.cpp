// The window's backups against the instrument simulator: every Apply saves the block it read
// before its first write and appends an audit line, without changing what the window sends or
// shows; the backup menu's undo puts the block back through the core's write session, and
// refuses a backup of another instrument.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "front_helpers.h"
#include "platform.h"
#include "services/backup_store.h"
#include "sim_fixture.h"
#include "state_folder.h"
#include "window/main.h"

namespace {

// An hour from now as a backup's time: newer than any backup a test made, and not so far ahead of
// the clock that the backup store passes it over.
std::string AnHourAhead() {
  using namespace std::chrono;
  const auto at = floor<seconds>(system_clock::now() + hours{1});
  const auto day = floor<days>(at);
  const year_month_day date{day};
  const hh_mm_ss time{at - day};
  char text[32];
  static_cast<void>(std::snprintf(
      text, sizeof text, "%04d-%02u-%02uT%02d:%02d:%02dZ", static_cast<int>(date.year()),
      static_cast<unsigned>(date.month()), static_cast<unsigned>(date.day()),
      static_cast<int>(time.hours().count()), static_cast<int>(time.minutes().count()),
      static_cast<int>(time.seconds().count())));
  return text;
}

using fronttest::CountPrefixed;
using fronttest::FromHex;
using fronttest::Hex;
using fronttest::RecordingHost;
using fronttest::Since;
using Json = nlohmann::json;

// 256 bytes of board data, all different from their neighbours, FF in bytes 8 to 11.
std::string Board() {
  std::string bytes;
  for (int i = 0; i < 256; ++i) bytes += static_cast<char>((i * 13 + 5) & 0xFF);
  bytes.replace(8, 4, FromHex("FFFFFFFF"));
  return bytes;
}

// The board with bytes 8 to 11 as the flags YNYN give them.
std::string Applied() {
  std::string bytes = Board();
  bytes.replace(8, 4, FromHex("02000100"));
  return bytes;
}

zo::Block BlockOf(const std::string& bytes) {
  zo::Block block{};
  std::copy_n(bytes.begin(), block.size(), block.begin());
  return block;
}

bool StartsWith(const std::string& text, const std::string& start) {
  return text.rfind(start, 0) == 0;
}

class WindowBackups : public simfix::SimTest {
 protected:
  void SetUp() override { plat::SetDecimalSeparatorOverride('.'); }
  void TearDown() override {
    plat::SetDecimalSeparatorOverride('\0');
    simfix::SimTest::TearDown();
  }

  std::filesystem::path StateDir() const { return dir_ / "state"; }
  std::filesystem::path BackupDir() const { return testsupport::BackupFolderIn(StateDir()); }
  std::filesystem::path BoardPath() const { return dir_ / "board.bin"; }

  // The window started on one instrument holding Board(), flags YNYN in Tolvane.conf.
  void Start(const std::string& faults = "[]") {
    simfix::WriteFile(dir_ / kConfFileName, fronttest::Base64Encode("twelve bytesYNYN") + "\r\n");
    simfix::WriteFile(BoardPath(), Board());
    simfix::UseScenario(
        R"([{"serial": "KR7N2P64", "description": "ZORadiradez", "instrument": {"board_data": )" +
        simfix::JsonString(BoardPath().string()) + R"(, "faults": )" + faults + "}}]");
    form_.OnCreate();
    ASSERT_TRUE(host_.Boxes().empty());
    ASSERT_TRUE(form_.ApplyEnabled());
  }

  std::vector<std::filesystem::path> Backups() const {
    std::vector<std::filesystem::path> files;
    std::error_code error;
    for (const auto& entry : std::filesystem::directory_iterator(BackupDir(), error)) {
      if (entry.path().extension() == ".json") files.push_back(entry.path());
    }
    std::sort(files.begin(), files.end());
    return files;
  }

  std::vector<Json> AuditLines() const {
    std::ifstream in(testsupport::AuditLogIn(StateDir()));
    std::vector<Json> lines;
    for (std::string line; std::getline(in, line);) lines.push_back(Json::parse(line));
    return lines;
  }

  std::string BoardNow() const { return Hex(simfix::ReadFile(BoardPath())); }

  // A backup of another instrument of the same serial number: a block that differs outside
  // bytes 8 to 11.
  void PlantOtherInstrumentsBackup() const {
    std::string other = Board();
    other[20] = static_cast<char>(other[20] ^ 0x5A);
    zo::Backup backup;
    backup.serial = "KR7N2P64";
    backup.firmware = "2.05";
    backup.time = "2026-01-01T00:00:00Z";
    backup.program = "zoconfig-cli 1.0.0";
    backup.bytes = BlockOf(other);
    backups_.Save(backup);
  }

  // A backup of the instrument's board with bytes 8 to 11 as given (hex), saved at `time`.
  static zo::Backup BoardBackup(const std::string& bytes8To11, const std::string& time) {
    zo::Backup backup;
    backup.serial = "KR7N2P64";
    backup.firmware = "2.05";
    backup.time = time;
    backup.program = "zoconfig-cli 1.0.0";
    std::string board = Board();
    board.replace(8, 4, FromHex(bytes8To11));
    backup.bytes = BlockOf(board);
    return backup;
  }

  // The test's own folder holds the program and its configuration file.
  std::filesystem::path dir_ = simfix::TestDir();
  // The window's backup folder and its audit log: the test's own, in a state folder of its own
  // that is checked as the user's is.
  zo::BackupStore backups_{BackupDir().string(), StateDir().string()};
  RecordingHost host_{(dir_ / "ZOConfig.exe").string()};
  TForm1 form_{host_, host_.exePath, backups_};
};

// ---- The backup of every Apply ------------------------------------------------------------------

struct ApplyCase {
  const char* name;
  const char* faults;
  bool backupMade;      // the block was read whole, so it was saved before the first write
  const char* outcome;  // in the audit line
  const char* before;   // bytes 8 to 11 in the audit line, "" for null
  const char* after;
};

void PrintTo(const ApplyCase& c, std::ostream* out) { *out << c.name; }

class ApplyBackup : public WindowBackups, public ::testing::WithParamInterface<ApplyCase> {};

TEST_P(ApplyBackup, SavesTheBlockReadBeforeTheFirstWriteAndLogsTheApply) {
  const ApplyCase& c = GetParam();
  Start(c.faults);

  form_.OnApplyClick();

  const std::vector<std::filesystem::path> backups = Backups();
  ASSERT_EQ(backups.size(), c.backupMade ? 1u : 0u);
  // A session that got as far as its first write logged that first ("writing", naming the
  // backup), then how it ended, under one session id.
  const std::vector<Json> audit = AuditLines();
  ASSERT_EQ(audit.size(), *c.before ? 2u : 1u);
  const Json& line = audit.back();
  if (audit.size() == 2) {
    EXPECT_EQ(audit[0]["outcome"], "writing");
    EXPECT_EQ(audit[0]["session"], line["session"]);
    EXPECT_EQ(audit[0]["backup"], line["backup"]);
    EXPECT_EQ(audit[0]["before_8_11"], line["before_8_11"]);
  }
  EXPECT_EQ(line["command"], "apply");
  EXPECT_EQ(line["device"]["serial"], "KR7N2P64");
  EXPECT_EQ(line["device"]["description"], "ZORadiradez");
  EXPECT_EQ(line["firmware"], "2.05");
  EXPECT_EQ(line["outcome"], c.outcome);
  EXPECT_EQ(line["before_8_11"], *c.before ? Json(c.before) : Json());
  EXPECT_EQ(line["after_8_11"], *c.after ? Json(c.after) : Json());
  EXPECT_TRUE(line["exit_code"].is_null());
  EXPECT_FALSE(line.contains("backup_error"));
  if (!c.backupMade) {
    EXPECT_TRUE(line["backup"].is_null());
    return;
  }
  // Even when the first write failed, the backup holds the block as it was before.
  const zo::Backup backup = zo::LoadBackup(backups[0].string());
  EXPECT_EQ(Hex(std::string(backup.bytes.begin(), backup.bytes.end())),
            Hex(Board().substr(0, 128)));
  EXPECT_EQ(backup.serial, "KR7N2P64");
  EXPECT_EQ(backup.firmware, "2.05");
  EXPECT_TRUE(StartsWith(backup.program, "ZOConfig ")) << backup.program;
  EXPECT_EQ(line["backup"], backups[0].string());
}

INSTANTIATE_TEST_SUITE_P(
    Window, ApplyBackup,
    ::testing::Values(
        ApplyCase{"Applied", "[]", true, "written_unverified", "ffffffff", "02000100"},
        ApplyCase{"FirstWriteFails", R"([{"command": 38, "occurrence": 1, "kind": "no_ack"}])",
                  true, "partly_written", "ffffffff", ""},
        ApplyCase{"ReadFails", R"([{"command": 37, "occurrence": 1, "kind": "no_reply"}])", false,
                  "read_failed", "", ""}),
    [](const ::testing::TestParamInfo<ApplyCase>& param) { return std::string(param.param.name); });

// What the window sends is the same whether or not the backup and the log can be written, and so
// is the result's box; what could be written says why the backup is missing, and a log that could
// not take the write gets a box of its own after the result's.
struct BlockedCase {
  const char* name;
  const char* inTheWay;  // a file where this folder of the state folder belongs
  bool logged;
};

void PrintTo(const BlockedCase& c, std::ostream* out) { *out << c.name; }

class BlockedState : public WindowBackups, public ::testing::WithParamInterface<BlockedCase> {};

TEST_P(BlockedState, ApplyGoesOnAsEver) {
  std::filesystem::create_directories(StateDir());
  const std::filesystem::path inTheWay =
      std::string(GetParam().inTheWay) == "backups" ? BackupDir() : BackupDir().parent_path();
  std::filesystem::create_directories(inTheWay.parent_path());
  simfix::WriteFile(inTheWay, "not a folder");
  Start();
  const std::size_t mark = simfix::WrittenHex().size();

  form_.OnApplyClick();

  EXPECT_EQ(Since(simfix::WrittenHex(), mark), testbytes::ApplyRequests(Applied().substr(0, 128)));
  const std::vector<std::string> boxes = host_.Boxes();
  ASSERT_EQ(boxes.size(), GetParam().logged ? 1u : 2u);
  EXPECT_EQ(boxes[0], std::string("plain:") + kTextApplied);
  EXPECT_FALSE(form_.ApplyEnabled());
  EXPECT_EQ(BoardNow(), Hex(Applied()));
  if (!GetParam().logged) {
    EXPECT_NE(boxes[1].find("could not be recorded in the audit log"), std::string::npos)
        << boxes[1];
  } else {
    const std::vector<Json> audit = AuditLines();
    ASSERT_EQ(audit.size(), 2u);  // "writing", then how it ended
    EXPECT_EQ(audit[0]["outcome"], "writing");
    EXPECT_EQ(audit[1]["outcome"], "written_unverified");
    EXPECT_TRUE(audit[1]["backup"].is_null());
    EXPECT_FALSE(audit[1]["backup_error"].get<std::string>().empty());
  }
}

INSTANTIATE_TEST_SUITE_P(Window, BlockedState,
                         ::testing::Values(BlockedCase{"BackupFolderIsAFile", "backups", true},
                                           BlockedCase{"StateFolderIsAFile", "program", false}),
                         [](const ::testing::TestParamInfo<BlockedCase>& param) {
                           return std::string(param.param.name);
                         });

// ---- The undo -----------------------------------------------------------------------------------

struct UndoCase {
  const char* name;
  const char* faults;   // for the undo's writes: the Apply's are occurrences 1 to 4
  const char* box;      // how the box after the undo starts
  const char* outcome;  // in the audit line
  enum Board { kBack, kApplied, kNeither } board;  // Board() again, still Applied(), or neither
};

void PrintTo(const UndoCase& c, std::ostream* out) { *out << c.name; }

class Undo : public WindowBackups, public ::testing::WithParamInterface<UndoCase> {};

TEST_P(Undo, PutsBackTheBlockTheLastApplyOverwroteAndSaysHowItEnded) {
  const UndoCase& c = GetParam();
  Start(c.faults);
  form_.OnApplyClick();
  ASSERT_EQ(BoardNow(), Hex(Applied()));
  EXPECT_TRUE(form_.BackupMenu().undo);
  EXPECT_TRUE(form_.BackupMenu().openFolder);
  ASSERT_EQ(Backups().size(), 1u);
  const std::string applyBackup = Backups()[0].string();
  const std::size_t mark = simfix::WrittenHex().size();
  const std::size_t boxes = host_.Boxes().size();
  host_.answerYes = true;

  form_.OnUndoClick();

  // The question names the backup's time, the flags it brings back and the file.
  ASSERT_EQ(host_.questions.size(), 1u);
  const std::string& question = host_.questions[0];
  EXPECT_TRUE(StartsWith(question, "Undo the last apply?")) << question;
  EXPECT_NE(question.find(" UTC"), std::string::npos) << question;
  EXPECT_NE(question.find("flag 1 on, flag 2 on, flag 3 on, flag 4 on (now flag 1 on, flag 2 off, "
                          "flag 3 on, flag 4 off)"),
            std::string::npos)
      << question;
  EXPECT_NE(question.find("bytes 8 to 11: ffffffff (now 02000100)"), std::string::npos);
  EXPECT_NE(question.find("Backup: " + applyBackup), std::string::npos) << question;

  const std::vector<std::string> shown = Since(host_.Boxes(), boxes);
  ASSERT_EQ(shown.size(), 1u);
  EXPECT_TRUE(StartsWith(shown[0], std::string("plain:") + c.box)) << shown[0];
  if (c.board == UndoCase::kNeither) {
    EXPECT_NE(BoardNow(), Hex(Board()));
    EXPECT_NE(BoardNow(), Hex(Applied()));
  } else {
    EXPECT_EQ(BoardNow(), Hex(c.board == UndoCase::kBack ? Board() : Applied()));
  }
  // Only the piece that differs is written; the block is read first, before the question, and
  // again by the write session.
  const std::vector<std::string> sent = Since(simfix::WrittenHex(), mark);
  EXPECT_GE(CountPrefixed(sent, "25"), 8u);
  EXPECT_GE(CountPrefixed(sent, "26"), 1u);
  for (const std::string& request : sent) {
    if (StartsWith(request, "26")) {
      EXPECT_TRUE(StartsWith(request, "260000")) << request;
    }
  }

  // The undo saved the block it overwrote, and logged what happened.
  EXPECT_EQ(Backups().size(), 2u);
  const std::vector<Json> audit = AuditLines();
  ASSERT_EQ(audit.size(), 4u);  // each session: "writing", then how it ended
  EXPECT_EQ(audit[2]["outcome"], "writing");
  EXPECT_EQ(audit[3]["command"], "restore");
  EXPECT_EQ(audit[3]["outcome"], c.outcome);
  EXPECT_EQ(audit[3]["before_8_11"], "02000100");
  EXPECT_TRUE(audit[3]["backup"].is_string());
  // The Apply button stays as the Apply left it.
  EXPECT_FALSE(form_.ApplyEnabled());
}

INSTANTIATE_TEST_SUITE_P(
    Window, Undo,
    ::testing::Values(
        UndoCase{"Verified", "[]", "The last apply is undone: the board data saved ", "restored",
                 UndoCase::kBack},
        UndoCase{"RolledBack", R"([{"command": 38, "occurrence": 5, "kind": "no_ack"}])",
                 "The undo failed (writing piece 0: No ACK byte returned. (WritePcbIDData())). "
                 "The instrument was put back as it was before the undo",
                 "rolled_back", UndoCase::kApplied},
        // The rollback is judged by the block read back: a rollback whose write stored the bytes
        // wrong leaves the instrument partly written.
        UndoCase{"PartlyWritten",
                 R"([{"command": 38, "occurrence": 5, "kind": "store_corrupt"},
                     {"command": 38, "occurrence": 6, "kind": "store_corrupt"}])",
                 "The undo failed (", "partly_written", UndoCase::kNeither}),
    [](const ::testing::TestParamInfo<UndoCase>& param) { return std::string(param.param.name); });

TEST_F(WindowBackups, UndoAnsweredNoWritesNothing) {
  Start();
  form_.OnApplyClick();
  const std::size_t mark = simfix::WrittenHex().size();
  const std::size_t boxes = host_.Boxes().size();

  form_.OnUndoClick();

  EXPECT_EQ(host_.questions.size(), 1u);
  EXPECT_EQ(host_.Boxes().size(), boxes);
  EXPECT_EQ(CountPrefixed(Since(simfix::WrittenHex(), mark), "26"), 0u);
  EXPECT_EQ(BoardNow(), Hex(Applied()));
  EXPECT_EQ(Backups().size(), 1u);
}

TEST_F(WindowBackups, BackupOfAnotherInstrumentIsRefused) {
  PlantOtherInstrumentsBackup();
  Start();
  // Before the window has read the board data it cannot tell the backup's instrument: the item
  // is offered, and the undo reads the block, finds no backup of it and writes nothing.
  EXPECT_TRUE(form_.BackupMenu().undo);
  const std::size_t mark = simfix::WrittenHex().size();
  host_.answerYes = true;

  form_.OnUndoClick();

  EXPECT_TRUE(host_.questions.empty());
  ASSERT_EQ(host_.Boxes().size(), 1u);
  EXPECT_EQ(host_.Boxes()[0], "plain:No backup of this instrument to bring back was found in " +
                                  BackupDir().string() + ". Nothing was written.");
  const std::vector<std::string> sent = Since(simfix::WrittenHex(), mark);
  EXPECT_EQ(CountPrefixed(sent, "26"), 0u);
  EXPECT_EQ(sent.size(), 4u);
  EXPECT_EQ(BoardNow(), Hex(Board()));
  // Now the window knows the instrument: no item for the other's backup.
  EXPECT_FALSE(form_.BackupMenu().undo);
  EXPECT_FALSE(form_.BackupMenu().openFolder);

  // After an Apply, the undo brings back this instrument's own block, never the other's.
  form_.OnApplyClick();
  EXPECT_TRUE(form_.BackupMenu().undo);
  form_.OnUndoClick();
  EXPECT_EQ(BoardNow(), Hex(Board()));
}

// Two instruments of one serial number and one identity: the window opens by serial number, says
// in its menu which one it has open, records its location, and its undo takes the backup made
// at that location, not the twin's newer one.
TEST_F(WindowBackups, TwinsOfOneSerialAreToldApartByLocation) {
  simfix::WriteFile(dir_ / kConfFileName, fronttest::Base64Encode("twelve bytesYNYN") + "\r\n");
  simfix::WriteFile(BoardPath(), Board());
  simfix::WriteFile(dir_ / "twin.bin", Board());
  const auto device = [](const std::filesystem::path& board, int location) {
    return R"({"serial": "KR7N2P64", "location": )" + std::to_string(location) +
           R"(, "instrument": {"board_data": )" + simfix::JsonString(board.string()) + "}}";
  };
  simfix::UseScenario("[" + device(BoardPath(), 0x2231) + ", " + device(dir_ / "twin.bin", 0x2232) +
                      "]");
  form_.OnCreate();
  ASSERT_TRUE(form_.ApplyEnabled());
  EXPECT_EQ(form_.BackupMenu().opened, "Open: KR7N2P64 at USB location 0x2231");
  form_.OnApplyClick();
  EXPECT_EQ(form_.BackupMenu().opened, "Open: KR7N2P64 at USB location 0x2231, fingerprint " +
                                           zo::Fingerprint(BlockOf(Board())));
  ASSERT_EQ(Backups().size(), 1u);
  EXPECT_EQ(zo::LoadBackup(Backups()[0].string()).location, "0x2231");
  ASSERT_FALSE(AuditLines().empty());
  EXPECT_EQ(AuditLines().back()["device"]["location"], "0x2231");

  // The twin's backup, newer and with other bytes 8 to 11.
  zo::Backup twin = BoardBackup("01000000", AnHourAhead());
  twin.location = "0x2232";
  backups_.Save(twin);
  host_.answerYes = true;
  form_.OnUndoClick();
  ASSERT_EQ(host_.questions.size(), 1u);
  EXPECT_NE(host_.questions[0].find("chosen by the USB location 0x2231"), std::string::npos)
      << host_.questions[0];
  EXPECT_EQ(BoardNow(), Hex(Board()));
}

#ifndef _WIN32
// A link planted for the audit log is not followed: its target stays as it was, and the Apply
// stands with its backup (the log is a record for later).
TEST_F(WindowBackups, AnAuditLogLinkIsNotFollowed) {
  const auto secret = dir_ / "root-only";
  simfix::WriteFile(secret, "root only\n");
  std::filesystem::permissions(
      secret, std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
  const auto log = testsupport::AuditLogIn(StateDir());
  std::filesystem::create_directories(log.parent_path());
  std::filesystem::create_symlink(secret, log);
  Start();
  form_.OnApplyClick();
  // The result's box, then one that says the log did not take the write.
  const std::vector<std::string> boxes = host_.Boxes();
  ASSERT_GE(boxes.size(), 2u);
  EXPECT_NE(boxes[boxes.size() - 2].find("Configuration successfully applied!"), std::string::npos)
      << boxes[boxes.size() - 2];
  EXPECT_EQ(simfix::ReadFile(secret), "root only\n");
  ASSERT_EQ(Backups().size(), 1u);
  EXPECT_NE(boxes.back().find("could not be recorded in the audit log"), std::string::npos)
      << boxes.back();
  EXPECT_NE(boxes.back().find(Backups()[0].string()), std::string::npos) << boxes.back();
}
#endif

// The Apply whose backup failed is the last apply: the undo says that it saved none, and offers an
// earlier backup as what it is, never as "the last apply".
TEST_F(WindowBackups, AnApplyThatSavedNoBackupIsNotUndoneByAnEarlierBackup) {
  std::filesystem::create_directories(BackupDir().parent_path());
  simfix::WriteFile(BackupDir(), "in the way");  // the backup folder blocked
  Start();
  form_.OnApplyClick();
  ASSERT_FALSE(host_.Boxes().empty());
  EXPECT_NE(host_.Boxes().back().find("Configuration successfully applied!"), std::string::npos);
  ASSERT_FALSE(AuditLines().empty());
  EXPECT_EQ(AuditLines().back()["backup"], Json());

  // The folder back, with a backup of an earlier run in it.
  std::filesystem::remove(BackupDir());
  const zo::Backup earlier = BoardBackup("01000000", "2026-01-01T00:00:00Z");
  backups_.Save(earlier);

  host_.answerYes = true;
  form_.OnUndoClick();
  ASSERT_EQ(host_.questions.size(), 1u);
  EXPECT_EQ(host_.questions[0].rfind("The last apply, at ", 0), 0u) << host_.questions[0];
  for (const char* said : {"saved no backup", "the newest backup is from 2026-01-01T00:00:00Z",
                           "Bring back that newest backup instead?"}) {
    EXPECT_NE(host_.questions[0].find(said), std::string::npos) << said;
  }
  EXPECT_EQ(host_.Boxes().back().find("The last apply is undone"), std::string::npos)
      << host_.Boxes().back();
  std::string broughtBack = Board();
  broughtBack.replace(8, 4, FromHex("01000000"));
  EXPECT_EQ(BoardNow(), Hex(broughtBack));
}

// An undo whose backup cannot be saved writes nothing, and its audit line says why.
TEST_F(WindowBackups, AWriteSessionWhoseBackupFailsRecordsWhy) {
  Start();
  zo::Writer writer;
  writer.serial = "KR7N2P64";
  const zo::WriteSession session(backups_, writer);
  zo::Backup given;
  given.serial = "KR7N2P64";
  std::string other = Board();
  other.replace(8, 4, FromHex("01000000"));
  given.bytes = BlockOf(other);
  zo::BackupPolicy policy;
  policy.where = zo::BackupPolicy::Where::kFile;
  policy.file = (dir_ / "no-such-folder" / "b.json").string();
  std::optional<zo::FoundBackup> from;
  const zo::WriteSessionResult r =
      session.Restore(*form_.Device, zo::RestoreFrom::File(given), false,
                      zo::WriteOptions{false, true}, policy, from);
  EXPECT_EQ(r.outcome, zo::Outcome::kBackupFailed);
  ASSERT_TRUE(r.audit.backupError.has_value());
  const std::string why = r.audit.backupError.value_or("");
  EXPECT_NE(why.find("no-such-folder"), std::string::npos) << why;
  EXPECT_EQ(BoardNow(), Hex(Board()));
}

TEST_F(WindowBackups, ItemsDoNothingWithoutAnInstrument) {
  PlantOtherInstrumentsBackup();
  simfix::WriteFile(dir_ / kConfFileName, fronttest::Base64Encode("twelve bytesYNYN") + "\r\n");
  simfix::UseScenario("[]");
  form_.OnCreate();
  const std::vector<std::string> events = host_.events;

  EXPECT_FALSE(form_.BackupMenu().undo);
  EXPECT_FALSE(form_.BackupMenu().openFolder);
  form_.OnUndoClick();
  form_.OnOpenBackupFolderClick();

  EXPECT_EQ(host_.events, events);
}

TEST_F(WindowBackups, OpenBackupFolderShowsTheFolderOrSaysItCannot) {
  Start();
  form_.OnApplyClick();
  const std::size_t boxes = host_.Boxes().size();

  form_.OnOpenBackupFolderClick();
  EXPECT_EQ(host_.events.back(), "open:" + BackupDir().string());
  EXPECT_EQ(host_.Boxes().size(), boxes);

  host_.folderOpens = false;
  form_.OnOpenBackupFolderClick();
  EXPECT_EQ(host_.Boxes().back(),
            "plain:The backup folder could not be opened:\n" + BackupDir().string());
}

}  // namespace

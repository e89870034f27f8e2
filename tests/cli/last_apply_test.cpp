// "Last" means the last apply: restore --last goes by the user's audit log, where every write
// session is appended in the order it ran, not by the time a backup's text claims; a backup whose
// time is no time is no backup; and where the last apply saved no backup, the newest one is named
// as what it is and not restored as if it were the last apply's.
#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>
#include <filesystem>
#include <string>

#include "cli_support.h"
#include "files/backup.h"
#include "state_folder.h"

namespace {

using clitest::Applied;
using clitest::Board;
using clitest::BoardNow;
using clitest::CliRun;
using clitest::RunCli;

class LastApply : public simfix::SimTest {
 protected:
  void SetUp() override {
    simfix::SimTest::SetUp();
    simfix::UseOneInstrument(Board());
    conf_ = clitest::WriteConf().string();
  }
  // A backup of the instrument, as if copied in from elsewhere: its bytes 8 to 11 and time given.
  static std::filesystem::path Plant(const std::string& name, const std::string& bytes8To11,
                                     const std::string& time) {
    zo::Backup backup;
    backup.serial = "KR7N2P64";
    backup.firmware = "2.05";
    backup.time = time;
    backup.program = "zoconfig-cli 1.0.0";
    const std::string board = Board(bytes8To11);
    std::copy_n(board.begin(), backup.bytes.size(), backup.bytes.begin());
    const auto folder = testsupport::BackupFolderIn(clitest::StateDir());
    std::filesystem::create_directories(folder);
    auto path = folder / name;
    simfix::WriteFile(path, zo::BackupText(backup));
    return path;
  }
  std::string conf_;
};

// A copied backup of this instrument with a later time (a PC clock ahead, a folder from another
// PC, a hand-edited file) is not the last apply's.
TEST_F(LastApply, RestoreLastBringsBackTheLastApplysBackupWhateverTimesOthersClaim) {
  ASSERT_EQ(RunCli({"apply", "--conf", conf_}).exitCode, 0);
  ASSERT_EQ(clitest::Backups().size(), 1u);
  const std::string own = clitest::Backups()[0].string();
  Plant("KR7N2P64-copied.json", std::string("\xFF\xFF\xFF\xFF", 4), "2099-12-31T23:59:59Z");

  const CliRun last = RunCli({"restore", "--last", "--json"});
  ASSERT_EQ(last.exitCode, 0) << last.err;
  EXPECT_EQ(last.Json()["devices"][0]["restore_from"], own);
  EXPECT_EQ(BoardNow(0), Board()) << "the block before the apply, not the copied one";
}

// A write whose program was stopped after the write and before the line of how it ended: the
// session's "writing" line, appended before its first write, still makes it the last write, and
// restore --last brings back the block before it, not the block before the write before it.
TEST_F(LastApply, AWriteStoppedBeforeItsLastLineIsStillTheLast) {
  ASSERT_EQ(RunCli({"apply", "--conf", conf_}).exitCode, 0);
  const std::string afterFirst = BoardNow(0);
  // Killed as the first request of its read-back goes out: after its writes.
  simfix::UseOneInstrument(afterFirst,
                           R"({"command": 37, "occurrence": 5, "kind": "kill_program"})");
  EXPECT_NE(RunCli({"apply", "--conf", clitest::WriteConf("NNNN").string()}).exitCode, 0);
  ASSERT_NE(BoardNow(0), afterFirst) << "the second apply's writes went out";

  simfix::UseOneInstrument(BoardNow(0));
  const CliRun last = RunCli({"restore", "--last"});
  ASSERT_EQ(last.exitCode, 0) << last.err;
  EXPECT_EQ(BoardNow(0), afterFirst) << "the block before the second apply";
}

TEST_F(LastApply, ABackupWhoseTimeIsNoTimeIsRefused) {
  const auto path =
      Plant("KR7N2P64-tomorrow.json", std::string("\xFF\xFF\xFF\xFF", 4), "2026-01-31T12:34:56Z");
  std::string text = simfix::ReadFile(path);
  text.replace(text.find("2026-01-31T12:34:56Z"), 20, "tomorrow");
  simfix::WriteFile(path, text);
  simfix::WriteFile(clitest::BoardPath(0), Applied(Board()));

  const CliRun byName = RunCli({"restore", path.string()});
  EXPECT_EQ(byName.exitCode, 3) << byName.err;
  EXPECT_NE(byName.err.find("\"time\""), std::string::npos) << byName.err;
  const CliRun last = RunCli({"restore", "--last"});
  EXPECT_EQ(last.exitCode, 3) << last.err;  // no backup of it
  EXPECT_EQ(BoardNow(0), Applied(Board()));
}

// The last apply saved none (--no-backup): an older backup is named, never restored as the last
// apply's.
TEST_F(LastApply, WhereTheLastApplySavedNoBackupTheNewestIsNamedNotRestored) {
  const auto older =
      Plant("KR7N2P64-older.json", std::string("\x01\x00\x00\x00", 4), "2026-01-01T00:00:00Z");
  ASSERT_EQ(RunCli({"apply", "--conf", conf_, "--no-backup"}).exitCode, 0);

  const CliRun last = RunCli({"restore", "--last", "--json"});
  EXPECT_EQ(last.exitCode, 3) << last.err;
  for (const std::string& said :
       {std::string("the last apply, at "), std::string("saved no backup"),
        std::string("the newest backup is from 2026-01-01T00:00:00Z"), older.string()}) {
    EXPECT_NE(last.err.find(said), std::string::npos) << said << ": " << last.err;
  }
  EXPECT_EQ(BoardNow(0), Applied(Board())) << "nothing written";
  // Named, it is restored.
  EXPECT_EQ(RunCli({"restore", older.string()}).exitCode, 0);
  EXPECT_EQ(BoardNow(0), Board(std::string("\x01\x00\x00\x00", 4)));
}

// The folder's backups are chosen among by their names first: a name this program gives says the
// serial number and the fingerprint, and a file whose name says another instrument is not read; a
// name of any other shape (a file renamed or copied in) is read whatever it is.
TEST_F(LastApply, ABackupNamedForAnotherInstrumentIsPassedOverAndARenamedOneIsRead) {
  Plant("KR7N2P64-00000000-20991231T235959Z.json", std::string("\xFF\xFF\xFF\xFF", 4),
        "2099-12-31T23:59:59Z");
  const auto renamed =
      Plant("my copy.json", std::string("\x01\x00\x00\x00", 4), "2026-06-01T00:00:00Z");

  const CliRun last = RunCli({"restore", "--last", "--json"});
  ASSERT_EQ(last.exitCode, 0) << last.err;
  EXPECT_EQ(last.Json()["devices"][0]["restore_from"], renamed.string());
  EXPECT_EQ(BoardNow(0), Board(std::string("\x01\x00\x00\x00", 4)));
}

TEST(BackupName, SaysSerialAndFingerprintOnlyInTheShapeThisProgramGives) {
  zo::Backup backup;
  backup.time = "2026-01-31T12:34:56Z";
  backup.bytes[0] = 0x5A;
  for (const std::string& serial : {std::string("KR7N2P64"), std::string("USBZV-v2B"),
                                    std::string("KR7N\xff") + "64", std::string()}) {
    backup.serial = serial;
    const std::string name = zo::BackupFileName(backup);
    const auto says = zo::WhatBackupNameSays(name);
    ASSERT_TRUE(says.has_value()) << name;
    const zo::BackupNameSays said = says.value_or(zo::BackupNameSays{});
    EXPECT_EQ(said.serial, zo::SerialInFileName(serial)) << name;
    EXPECT_EQ(said.fingerprint, zo::Fingerprint(backup.bytes)) << name;
  }
  const auto taken = zo::WhatBackupNameSays("USBZV-v2B-1a2b3c4d-20260131T123456Z-12.json");
  ASSERT_TRUE(taken.has_value());
  EXPECT_EQ(taken.value_or(zo::BackupNameSays{}).serial, "USBZV-v2B");
  EXPECT_EQ(taken.value_or(zo::BackupNameSays{}).fingerprint, "1a2b3c4d");
  for (const char* other :
       {"my copy.json", "KR7N2P64-20260131T123456Z.json", "KR7N2P64-1A2B3C4D-20260131T123456Z.json",
        "-1a2b3c4d-20260131T123456Z.json", "KR7N2P64-1a2b3c4d-20260131T123456Z.json.AbC123",
        "KR7N2P64-1a2b3c4d-20260131T123456Z-.json", "KR7N2P64-1a2b3c4d-2026013xT123456Z.json",
        "KR7N2P64-1a2b3c4d-20260131T123456.json"}) {
    EXPECT_FALSE(zo::WhatBackupNameSays(other).has_value()) << other;
  }
}

#ifndef _WIN32
// Ctrl-C or a SIGTERM that comes during the write ends the program only once the session's line
// of how it ended is in the log: the write is whole, and "last" knows how it ended.
TEST_F(LastApply, ASignalDuringTheWriteEndsTheProgramAfterItsLine) {
  const auto log = testsupport::AuditLogIn(clitest::StateDir());
  for (const int signal : {SIGINT, SIGTERM}) {
    SCOPED_TRACE(signal);
    // Each command takes the instrument 0.3 s (within the connection's read timeout), so that the
    // writes and the read-back after the "writing" line take over two seconds: the signal comes
    // amid them even when this test's own process is slow to see that line (under valgrind, on a
    // busy machine).
    simfix::UseScenario("[" + simfix::Instrument(0, "KR7N2P64", Board()) + "]",
                        R"("timing": {"reply_delay_us": 300000})");
    const CliRun run = clitest::RunCliInterrupted({"apply", "--conf", conf_}, log,
                                                  R"("outcome":"writing")", signal);
    EXPECT_EQ(run.exitCode, 128 + signal) << "ended by the signal\n" << run.err;
    std::string lines = simfix::ReadFile(log);
    ASSERT_FALSE(lines.empty());
    lines.pop_back();
    const std::string last = lines.substr(lines.rfind('\n') + 1);
    EXPECT_NE(last.find(R"("outcome":"applied")"), std::string::npos) << last;
    EXPECT_EQ(BoardNow(0), Applied(Board())) << "the write went through whole";
    std::filesystem::remove(log);
  }
}
#endif

}  // namespace

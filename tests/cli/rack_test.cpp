// A rack of instruments that carry one serial number: each device's USB location in the list, a
// command for the instrument at one location, backups and audit lines that record it, and
// restore --last telling apart backups of one fingerprint by where they were made.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "cli_support.h"
#include "files/backup.h"

namespace {

using clitest::Applied;
using clitest::Board;
using clitest::BoardNow;
using clitest::CliRun;
using clitest::RunCli;

class Rack : public simfix::SimTest {};

// One device of the scenario: an instrument with its board data in board<n>.bin, and a location
// id where `location` is not empty.
std::string Device(int n, const std::string& serial, const std::string& board,
                   const std::string& location) {
  simfix::WriteFile(clitest::BoardPath(n), board);
  return R"({"serial": )" + simfix::JsonString(serial) + R"(, "description": "ZORadiradez", )" +
         (location.empty() ? "" : R"("location": )" + location + ", ") +
         R"("instrument": {"board_data": )" +
         simfix::JsonString(clitest::BoardPath(n).filename().string()) + "}}";
}

// Two instruments of one serial number and one fingerprint: bytes 8 to 11 differ, nothing else.
std::string FlagsA() { return {"\x01\x00\x00\x00", 4}; }
std::string FlagsB() { return {"\x04\x00\x01\x00", 4}; }

// A board of the same kind with another identity: bytes 20 and 40 differ.
std::string AnotherIdentity() {
  std::string board = Board(FlagsB());
  for (const std::size_t at : {20u, 40u}) board[at] = static_cast<char>(board[at] ^ 0x5A);
  return board;
}

void TwoOfOneFingerprint(const std::string& firstLocation = "8753",  // 0x2231
                         const std::string& secondLocation = "8754") {
  simfix::UseScenario("[" + Device(0, "KR7N2P64", Board(FlagsA()), firstLocation) + ", " +
                      Device(1, "KR7N2P64", Board(FlagsB()), secondLocation) + "]");
}

TEST_F(Rack, ListShowsEachLocationAndFlagsInstrumentsThatShareAFingerprint) {
  // A device without a location in the scenario gets one that no other device has.
  simfix::UseScenario("[" + Device(0, "KR7N2P64", Board(FlagsA()), "4114") + ", " +
                      Device(1, "KR7N2P64", Board(FlagsB()), "") + ", " +
                      Device(2, "FT0001", Board(), "") + "]");
  const CliRun run = RunCli({"list", "--json"});
  ASSERT_EQ(run.exitCode, 0) << run.err;
  const auto devices = run.Json()["devices"];
  ASSERT_EQ(devices.size(), 3u);
  EXPECT_EQ(devices[0]["location"], "0x1012");
  EXPECT_EQ(devices[1]["location"], "0x1011");
  EXPECT_EQ(devices[2]["location"], "0x1013");
  EXPECT_EQ(devices[0]["fingerprint"], devices[1]["fingerprint"]);
  EXPECT_EQ(devices[0]["shared_fingerprint"], true);
  EXPECT_EQ(devices[1]["shared_fingerprint"], true);
  EXPECT_FALSE(devices[2].contains("shared_fingerprint"));

  const CliRun text = RunCli({"list"});
  ASSERT_EQ(text.exitCode, 0) << text.err;
  EXPECT_NE(
      text.out.find("instruments 0x1012, 0x1011 share fingerprint " +
                    devices[0]["fingerprint"].get<std::string>() + ": choose one with --location"),
      std::string::npos)
      << text.out;
}

TEST_F(Rack, ApplyAtALocationChangesThatInstrumentOnlyAndRecordsWhereItWas) {
  TwoOfOneFingerprint();
  const std::string conf = clitest::WriteConf().string();
  const std::string log = (simfix::TestDir() / "audit.log").string();
  const CliRun run =
      RunCli({"--location", "0x2232", "--log", log, "apply", "--conf", conf, "--json"});
  ASSERT_EQ(run.exitCode, 0) << run.err;
  EXPECT_EQ(run.Json()["devices"][0]["device"]["location"], "0x2232");
  EXPECT_EQ(BoardNow(0), Board(FlagsA())) << "the other instrument is untouched";
  EXPECT_EQ(BoardNow(1), Applied(Board(FlagsB())));

  const auto backups = clitest::Backups();
  ASSERT_EQ(backups.size(), 1u);
  const zo::Backup backup = zo::ParseBackup(simfix::ReadFile(backups[0]));
  EXPECT_EQ(backup.location, "0x2232");
  EXPECT_NE(simfix::ReadFile(log).find(R"("location":"0x2232")"), std::string::npos);

  // Opened by serial number, the instrument's location is still recorded.
  const CliRun bySerial = RunCli({"--serial", "KR7N2P64", "info", "--json"});
  ASSERT_EQ(bySerial.exitCode, 0) << bySerial.err;
  EXPECT_EQ(bySerial.Json()["devices"][0]["device"]["location"], "0x2231");
}

TEST_F(Rack, ALocationWithoutAnInstrumentEndsWithNoDevice) {
  simfix::UseScenario("[" + Device(0, "KR7N2P64", Board(), "8753") + ", " +
                      Device(1, "FT0001", Board(), "8754") + "]");
  const struct {
    std::vector<std::string> args;
    int exitCode;
    std::string said;
  } cases[] = {
      {{"--location", "0x9999", "info"}, 4, "no device is attached at location 0x9999"},
      {{"--location", "0x9999", "info"}, 4, "(devices are at 0x2231, 0x2232)"},
      {{"--location", "0x2232", "info"}, 4, "the device at location 0x2232 is not an instrument"},
      {{"--location", "8753", "--serial", "USBZV-v2B", "info"}, 4, "is not the instrument of"},
      {{"--location", "1-1.4", "info"}, 4, "no device is attached at location 1-1.4"},
      {{"--location", "0x2231", "--index", "0", "info"}, 2, "excludes"},
      {{"--location", "0x2231", "--all", "info"}, 2, "excludes"},
  };
  for (const auto& c : cases) {
    const CliRun run = RunCli(c.args);
    EXPECT_EQ(run.exitCode, c.exitCode) << c.args[1] << ": " << run.err;
    EXPECT_NE(run.err.find(c.said), std::string::npos) << c.args[1] << ": " << run.err;
  }
  // Nothing was sent to the device that is not an instrument.
  EXPECT_TRUE(simfix::WrittenHex().empty());
  const CliRun found = RunCli({"--location", "8753", "info"});
  EXPECT_EQ(found.exitCode, 0) << found.err;
  EXPECT_NE(found.out.find("location:          0x2231"), std::string::npos) << found.out;
}

TEST_F(Rack, RestoreLastTellsBackupsOfOneFingerprintApartByLocation) {
  TwoOfOneFingerprint();
  const std::string conf = clitest::WriteConf().string();
  ASSERT_EQ(RunCli({"--location", "0x2231", "apply", "--conf", conf}).exitCode, 0);
  ASSERT_EQ(RunCli({"--location", "0x2232", "apply", "--conf", conf}).exitCode, 0);
  ASSERT_EQ(BoardNow(0), BoardNow(1)) << "both applied alike";

  // Each gets back its own bytes 8 to 11, chosen by its location, and is told so.
  const CliRun second = RunCli({"--location", "0x2232", "restore", "--last"});
  ASSERT_EQ(second.exitCode, 0) << second.err;
  EXPECT_NE(second.out.find("chosen by location 0x2232"), std::string::npos) << second.out;
  EXPECT_EQ(BoardNow(1), Board(FlagsB()));
  EXPECT_EQ(BoardNow(0), Applied(Board(FlagsA())));
  const CliRun first = RunCli({"--index", "0", "restore", "--last"});
  ASSERT_EQ(first.exitCode, 0) << first.err;
  EXPECT_EQ(BoardNow(0), Board(FlagsA()));

  // Moved to a port where none of the backups was made: which is its own cannot be told.
  TwoOfOneFingerprint("8755", "8754");
  simfix::WriteFile(clitest::BoardPath(0), Applied(Board(FlagsA())));
  const CliRun moved = RunCli({"--location", "0x2233", "restore", "--last", "--json"});
  EXPECT_EQ(moved.exitCode, 8) << moved.err;
  EXPECT_EQ(moved.Json()["devices"][0]["outcome"], "refused");
  for (const char* said : {"several USB locations", "0x2233", "at 0x2231: ", "at 0x2232: "}) {
    EXPECT_NE(moved.err.find(said), std::string::npos) << said << ": " << moved.err;
  }
  EXPECT_EQ(moved.err.find("\\x0a"), std::string::npos) << "a candidate a line: " << moved.err;
  EXPECT_EQ(BoardNow(0), Applied(Board(FlagsA()))) << "nothing written";
}

// A twin of the same identity is attached and only the twin was backed up: the backup is not
// this instrument's to take, though no other location competes with it.
TEST_F(Rack, RestoreLastRefusesATwinsBackupWhenNoneWasMadeHere) {
  TwoOfOneFingerprint();
  const std::string conf = clitest::WriteConf().string();
  ASSERT_EQ(RunCli({"--location", "0x2232", "apply", "--conf", conf}).exitCode, 0);
  simfix::WriteFile(clitest::BoardPath(0), Applied(Board(FlagsA())));
  const CliRun run = RunCli({"--location", "0x2231", "restore", "--last"});
  EXPECT_EQ(run.exitCode, 8) << run.err;
  for (const char* said : {"another instrument is attached", "at 0x2232: ", "name the backup"}) {
    EXPECT_NE(run.err.find(said), std::string::npos) << said << ": " << run.err;
  }
  EXPECT_EQ(BoardNow(0), Applied(Board(FlagsA()))) << "nothing written";
}

// Twins of a serial number of their own, chosen with --serial: they are counted as the run chose
// them, so the twin beside it still makes the location decide, and its backup is not taken.
TEST_F(Rack, RestoreLastCountsTwinsOfTheSerialNumberAskedFor) {
  simfix::UseScenario("[" + Device(0, "SN1", Board(FlagsA()), "8753") + ", " +
                      Device(1, "SN1", Board(FlagsB()), "8754") + "]");
  const std::string conf = clitest::WriteConf().string();
  ASSERT_EQ(RunCli({"--serial", "SN1", "--location", "0x2232", "apply", "--conf", conf}).exitCode,
            0);
  simfix::WriteFile(clitest::BoardPath(0), Applied(Board(FlagsA())));
  const CliRun run = RunCli({"--serial", "SN1", "--location", "0x2231", "restore", "--last"});
  EXPECT_EQ(run.exitCode, 8) << run.err;
  EXPECT_NE(run.err.find("another instrument is attached"), std::string::npos) << run.err;
  EXPECT_EQ(BoardNow(0), Applied(Board(FlagsA()))) << "the twin's block is not written here";
}

// --all and the doctor flag instruments that share a fingerprint, as list does.
TEST_F(Rack, AllAndTheDoctorFlagInstrumentsThatShareAFingerprint) {
  TwoOfOneFingerprint();
  const std::string conf = clitest::WriteConf().string();
  const CliRun plan = RunCli({"--all", "plan", "--conf", conf, "--json"});
  const nlohmann::json planned = plan.Json();
  ASSERT_EQ(planned["devices"].size(), 2u) << plan.out;
  for (const auto& device : planned["devices"]) EXPECT_EQ(device["shared_fingerprint"], true);
  const CliRun text = RunCli({"--all", "plan", "--conf", conf});
  EXPECT_NE(text.out.find("0x2231, 0x2232 share fingerprint"), std::string::npos) << text.out;

  // Twins whose places the driver does not tell: no advice to choose a location they lack.
  TwoOfOneFingerprint("0", "0");
  for (const CliRun& unplaced : {RunCli({"list"}), RunCli({"--all", "plan", "--conf", conf})}) {
    EXPECT_NE(unplaced.out.find("index 0, index 1 share fingerprint"), std::string::npos)
        << unplaced.out;
    EXPECT_NE(unplaced.out.find("nothing here tells them apart"), std::string::npos)
        << unplaced.out;
    EXPECT_EQ(unplaced.out.find("--location"), std::string::npos) << unplaced.out;
    EXPECT_EQ(unplaced.out.find("USB locations tell"), std::string::npos) << unplaced.out;
  }
  TwoOfOneFingerprint();

  const auto identityRow = [] { return RunCli({"doctor", "--json"}).CheckRow("identity"); };
  const nlohmann::json twins = identityRow();
  EXPECT_EQ(twins["verdict"], "warn") << twins;
  EXPECT_NE(twins["detail"].get<std::string>().find("0x2231, 0x2232"), std::string::npos);

  simfix::UseScenario("[" + Device(0, "KR7N2P64", Board(FlagsA()), "8753") + ", " +
                      Device(1, "KR7N2P64", AnotherIdentity(), "8754") + "]");
  EXPECT_EQ(identityRow()["verdict"], "ok");
}

}  // namespace

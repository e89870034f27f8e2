// zoconfig-cli run as a program against the simulator: every command's main path, plan and apply
// with each flag combination, verification, rollback, restore, several instruments, doctor.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "cli_support.h"
#include "files/backup.h"
#include "platform.h"

namespace {

using clitest::Applied;
using clitest::Board;
using clitest::BoardNow;
using clitest::CliRun;
using clitest::Conf;
using clitest::Instrument;
using clitest::RunCli;
using testbytes::Hex;

// Each test describes a set of simulated devices as JSON, runs the program as a process of its
// own, and then judges the run from outside: by its exit code, its JSON or text output, the
// simulator's transcript, the board data left behind and the backups saved. The scenario has to be
// set before the run, since the program is pointed at the current one when it starts. Runs within
// one test share the test's folder, so a backup, log or changed block from one run is there for
// the next. The table-driven suites derive from this fixture and pair one test body with a row
// type. Where a later check would index or dereference a result, an ASSERT on it comes first.
class Cli : public simfix::SimTest {};

// The opening bracket alone has size 1, so the first device gets no comma and each later one does:
// two devices a and b give "[a, b]", and an empty list gives "[]".
std::string Devices(const std::vector<std::string>& devices) {
  std::string json = "[";
  for (const std::string& d : devices) json += (json.size() > 1 ? ", " : "") + d;
  return json + "]";
}

// ---- Commands on their main paths ---------------------------------------------------------------

TEST_F(Cli, ListShowsEveryDeviceWhetherInstrumentAndWhetherFree) {
  // The cable would answer an open with "busy": it must not be opened at all.
  simfix::UseScenario(Devices({Instrument(0, "KR7N2P64", Board()),
                               R"({"serial": "OTHER1", "description": "Cable", "open_status": 3})",
                               R"({"serial": "USBZV-v2B", "open_status": 3})"}));
  // Both the cable and the third device carry open status 3. The third is reported as busy because
  // it was opened; the cable reads "not probed", which it could not if the program had tried it
  // and met the same status.
  const CliRun run = RunCli({"list", "--json"});
  ASSERT_EQ(run.exitCode, 0) << run.err;
  const auto devices = run.Json()["devices"];
  ASSERT_EQ(devices.size(), 3u);
  EXPECT_EQ(devices[0]["serial"], "KR7N2P64");
  EXPECT_EQ(devices[0]["instrument"], true);
  EXPECT_EQ(devices[0]["state"], "free");
  EXPECT_EQ(devices[1]["instrument"], false);
  EXPECT_EQ(devices[1]["description"], "Cable");
  EXPECT_EQ(devices[1]["state"], "not probed");
  // A fingerprint needs the board data, which is not read from a device that is no instrument, so
  // the field is null rather than absent or an empty text.
  EXPECT_TRUE(devices[1]["fingerprint"].is_null());
  EXPECT_EQ(devices[2]["instrument"], true);
  EXPECT_EQ(devices[2]["state"], "busy");

  // The text form is checked loosely, for the serial number and the state, so its layout can
  // change without touching this test.
  const CliRun text = RunCli({"list"});
  EXPECT_NE(text.out.find("USBZV-v2B"), std::string::npos) << text.out;
  EXPECT_NE(text.out.find("busy"), std::string::npos) << text.out;
}

// One row pairs a firmware version with the command byte expected at the end of the session. The
// byte is kept as an int because the JSON reports it as a number: 0x2D has to come back as 45 and
// 0x16 as 22.
struct InfoCase {
  const char* firmware;
  int lowPowerCommand;
};

class CliInfo : public Cli, public testing::WithParamInterface<InfoCase> {};

// The same value is checked twice: as what the program reports in low_power_command, and as the
// last byte it really sent. A report that disagreed with the bytes on the wire would fail one of
// the two.
TEST_P(CliInfo, SignsOnShowsFirmwareAndTheLowPowerCommandAndEndsTheSession) {
  // The last argument is spliced into the instrument's JSON after its other members, so it has to
  // begin with a comma. The raw string opens the quote of the value and the final piece closes it:
  // the first row gives , "firmware": "2.05".
  simfix::UseScenario(
      Devices({Instrument(0, "KR7N2P64", Board(), "",
                          std::string(R"(, "firmware": ")") + GetParam().firmware + "\"")}));
  const CliRun run = RunCli({"info", "--json"});
  ASSERT_EQ(run.exitCode, 0) << run.err;
  const auto d = run.Json()["devices"][0];
  EXPECT_EQ(d["signon"], "Device present! (ZIVOZO)");
  EXPECT_EQ(d["firmware"], GetParam().firmware);
  EXPECT_EQ(d["low_power_command"], GetParam().lowPowerCommand);
  EXPECT_EQ(d["device"]["serial"], "KR7N2P64");
  // Nothing written to the board data; the session ends with the low-power request and a close.
  EXPECT_TRUE(clitest::WrittenPieces().empty());
  const auto written = simfix::WrittenHex();
  ASSERT_FALSE(written.empty());
  // The request is a single byte and must be the last thing written. Anything sent after it would
  // become written.back() and fail here, as would a request with further bytes.
  EXPECT_EQ(written.back(), Hex(std::string(1, static_cast<char>(GetParam().lowPowerCommand))));
  // The close has to be the last call of all, with status 0, so the handle is released after the
  // low-power request and nothing touches the device later.
  EXPECT_EQ(simfix::Transcript().back(), "FT_Close -> 0");
}

// The two versions lie on different sides of the choice of command: 2.05 takes 0x2D and 1.50 takes
// 0x16. With one row only, a program that always sent the same byte would pass.
INSTANTIATE_TEST_SUITE_P(Firmware, CliInfo,
                         testing::Values(InfoCase{"2.05", 0x2D}, InfoCase{"1.50", 0x16}));

TEST_F(Cli, DumpShowsTheBlockDecodesTheFlagsAndSavesABackup) {
  // The length 4 is needed because the flag bytes contain zeros: built from the literal alone, the
  // string would end after 0x05 and the other three bytes would be lost.
  const std::string board = Board(std::string("\x05\x00\x01\x00", 4));
  simfix::UseOneInstrument(board);
  const auto file = simfix::TestDir() / "dump.json";
  const CliRun run = RunCli({"dump", "-o", file.string(), "--json"});
  ASSERT_EQ(run.exitCode, 0) << run.err;
  const auto d = run.Json()["devices"][0];
  // The expected value is wrapped in a JSON value so that the whole dump is compared at once,
  // against the same hex rendering the program's own library uses.
  EXPECT_EQ(d["bytes"], nlohmann::json(zo::HexBytes(reinterpret_cast<const uint8_t*>(board.data()),
                                                    board.size())));
  EXPECT_EQ(d["flags"],
            (nlohmann::json{{"flag1", true}, {"flag2", true}, {"flag3", false}, {"flag4", true}}));
  // The file is read back through the backup parser rather than compared as text, so the test
  // holds the program to a file that restore can load, whatever its spacing or order of members.
  const zo::Backup backup = zo::ParseBackup(simfix::ReadFile(file));
  EXPECT_EQ(std::string(backup.bytes.begin(), backup.bytes.end()), board);
  EXPECT_EQ(backup.serial, "KR7N2P64");
  EXPECT_EQ(backup.firmware, "2.05");
  // The block is 128 bytes and is asked for in pieces of 32, so one full read is 128 / 32 = 4
  // requests. More would mean that saving the backup read the instrument a second time.
  EXPECT_EQ(clitest::ReadRequests(), 4);
  EXPECT_TRUE(clitest::WrittenPieces().empty());

  const CliRun text = RunCli({"dump"});
  EXPECT_NE(text.out.find("0000: "), std::string::npos) << text.out;
  EXPECT_NE(text.out.find("flag1 yes, flag2 yes, flag3 no, flag4 yes"), std::string::npos)
      << text.out;
}

// ---- plan and apply with each flag combination
// -------------------------------------------------------

TEST_F(Cli, PlanTellsAlreadyAsWantedFromChangesPendingAndWritesNothing) {
  // The block already holds the wanted flags, so the plan ends with 0. The second half of the test
  // starts from the plain board and expects 10, which lets a script tell "nothing to do" from
  // "changes pending" without reading the output.
  simfix::UseOneInstrument(Applied(Board()));
  const CliRun same = RunCli({"plan", "--conf", Conf(), "--json"});
  EXPECT_EQ(same.exitCode, 0) << same.err;
  EXPECT_EQ(same.Json()["devices"][0]["outcome"], "unchanged");

  simfix::UseOneInstrument(Board());
  const CliRun differs = RunCli({"plan", "--conf", Conf(), "--json"});
  EXPECT_EQ(differs.exitCode, 10) << differs.err;
  const auto d = differs.Json()["devices"][0];
  EXPECT_EQ(d["outcome"], "changes_pending");
  // Pieces are numbered by address / 32. The changes are at offsets 8 and 10, and both divide to
  // 0, so only piece 0 is named.
  EXPECT_EQ(d["pieces"], nlohmann::json::array({0}));
  // Going from ff 00 ff 00 to 06 00 01 00 changes the first and third byte only. Bytes 9 and 11
  // are 00 on both sides, so they must not be listed as changes.
  EXPECT_EQ(d["changes"], nlohmann::json::parse(R"([{"offset": 8, "from": 255, "to": 6},
                                                    {"offset": 10, "from": 255, "to": 1}])"));
  EXPECT_EQ(d["before_8_11"], "ff00ff00");
  EXPECT_EQ(d["after_8_11"], "06000100");
  EXPECT_EQ(d["current_flags"]["flag1"], true);
  EXPECT_EQ(d["wanted_flags"]["flag2"], false);
  EXPECT_TRUE(clitest::WrittenPieces().empty());
  // The empty list of writes covers what was sent; this covers what the instrument holds. A plan
  // has to pass both.
  EXPECT_EQ(BoardNow(0), Board());
}

// The name is for failure messages. With changes false the instrument starts out with the wanted
// block, so there is nothing to write; the other three fields each add one command-line option.
struct ApplyCase {
  const char* name;
  bool changes;
  bool noBackup;
  bool writeAll;
  bool noVerify;
};

class CliApply : public Cli, public testing::WithParamInterface<ApplyCase> {};

// The row decides the starting block and the options, and the expectations are then worked out
// from the same fields. A new option needs a field here, its argument below and its effect on the
// expected pieces, reads, outcome and backup.
TEST_P(CliApply, WritesWhatChangesBacksUpFirstAndVerifies) {
  const ApplyCase& c = GetParam();
  // Both starting points must end at the same block, Applied(Board()), which is why the board
  // check below stands before the branch on changes.
  const std::string before = c.changes ? Board() : Applied(Board());
  simfix::UseOneInstrument(before);
  std::vector<std::string> args{"apply", "--conf", Conf(), "--json"};
  if (c.noBackup) args.push_back("--no-backup");
  if (c.writeAll) args.push_back("--write-all");
  if (c.noVerify) args.push_back("--no-verify");
  const CliRun run = RunCli(args);
  ASSERT_EQ(run.exitCode, 0) << c.name << "\n" << run.err;
  const auto d = run.Json()["devices"][0];
  EXPECT_EQ(BoardNow(0), Applied(Board())) << c.name;

  if (!c.changes) {
    // Nothing changes: nothing written, no backup, whatever the options.
    EXPECT_EQ(d["outcome"], "unchanged") << c.name;
    EXPECT_TRUE(clitest::WrittenPieces().empty()) << c.name;
    EXPECT_TRUE(clitest::Backups().empty()) << c.name;
    // The four requests are the first read of the block. With nothing written there is nothing to
    // verify, so the second read that a real change brings must not appear, even with --write-all.
    EXPECT_EQ(clitest::ReadRequests(), 4) << c.name;
    return;
  }
  // Normally only the pieces that differ are sent: bytes 8 and 10 both lie in piece 0. With
  // --write-all all four pieces go out, in rising order, although pieces 1 to 3 are unchanged.
  EXPECT_EQ(clitest::WrittenPieces(),
            c.writeAll ? (std::vector<int>{0, 1, 2, 3}) : (std::vector<int>{0}))
      << c.name;
  // Four requests read the block before the write and four more read it back for verification, 8
  // in all. Verification covers the whole block even when one piece was written, so the count is
  // the same with and without --write-all.
  EXPECT_EQ(clitest::ReadRequests(), c.noVerify ? 4 : 8) << c.name;
  // An unverified write gets an outcome of its own although it exits with 0 as well, so the report
  // does not claim a check that was not made.
  EXPECT_EQ(d["outcome"], c.noVerify ? "written_unverified" : "applied") << c.name;
  EXPECT_EQ(d["verified"], !c.noVerify) << c.name;
  const auto backups = clitest::Backups();
  if (c.noBackup) {
    EXPECT_TRUE(backups.empty()) << c.name;
    EXPECT_TRUE(d["backup"].is_null()) << c.name;
  } else {
    // Exactly one file may be in the folder, and the path reported has to be that file. Its bytes
    // are compared with the block from before the apply, since a backup taken after the write
    // would be useless for going back.
    ASSERT_EQ(backups.size(), 1u) << c.name;
    EXPECT_EQ(d["backup"], backups[0].string()) << c.name;
    const zo::Backup b = zo::ParseBackup(simfix::ReadFile(backups[0]));
    EXPECT_EQ(std::string(b.bytes.begin(), b.bytes.end()), before) << c.name;
  }
}

// The rows get no name generator: the labels contain spaces, commas and hyphens, which GoogleTest
// does not accept in test names. The tests are numbered instead, and the label appears through the
// messages in the body.
INSTANTIATE_TEST_SUITE_P(Flags, CliApply,
                         testing::Values(ApplyCase{"unchanged", false, false, false, false},
                                         ApplyCase{"unchanged, write-all", false, false, true,
                                                   false},
                                         ApplyCase{"defaults", true, false, false, false},
                                         ApplyCase{"no-backup", true, true, false, false},
                                         ApplyCase{"write-all", true, false, true, false},
                                         ApplyCase{"no-verify", true, false, false, true},
                                         ApplyCase{"no-backup write-all", true, true, true, false},
                                         ApplyCase{"no-backup no-verify", true, true, false, true},
                                         ApplyCase{"write-all no-verify", true, false, true, true},
                                         ApplyCase{"all three", true, true, true, true}));

// ---- Verification and rollback
// ----------------------------------------------------------------------

struct RollbackCase {
  // Used in failure messages only, so it may be a free phrase.
  const char* name;
  // One or more JSON objects separated by commas, without the brackets of a list. Commands are
  // given in decimal: 38 is 0x26, the write of a piece, and 37 is 0x25, the request for one. An
  // occurrence counts from 1 over the whole run.
  const char* faults;
  bool writeAll;
  // Either 6, when the instrument is back as it was, or 7, when that could not be reached or
  // established. The test body branches on this value.
  int exitCode;
  const char* outcome;
  std::vector<int> differing;  // exit 7: the pieces the report names
  // Compared only in rows that exit with 7. False means that the block could not be read again
  // after the failure, so the pieces in the report are those that may differ, not those seen to
  // differ.
  bool differingKnown;
  bool restore = false;  // restore a backup of the applied block instead of applying
};

class CliRollback : public Cli, public testing::WithParamInterface<RollbackCase> {};

// Each row injects faults into one run and expects one of two endings. Either the old block is
// proven to be back, or the report names the pieces in doubt and the backup to restore from. The
// checks before the branch hold for both endings.
TEST_P(CliRollback, EndsAsBeforeOrNamesThePiecesAndTheBackup) {
  const RollbackCase& c = GetParam();
  simfix::UseOneInstrument(Board(), c.faults);
  std::vector<std::string> args{"apply", "--conf", Conf(), "--json"};
  // The restore rows turn the direction round: the instrument holds the plain board and the file
  // holds the applied block. The restore then has the same bytes 8 and 10 to change as an apply,
  // sends the same single piece, and the fault positions counted for apply stay valid.
  if (c.restore) {
    const std::string applied = Applied(Board());
    zo::Backup saved;
    saved.serial = "KR7N2P64";
    saved.firmware = "2.05";
    saved.time = "2026-01-31T12:34:56Z";
    saved.program = "zoconfig-cli 1.0.0";
    // The range is copied without a bounds check, so the applied block must not be longer than the
    // backup's fixed array.
    std::copy(applied.begin(), applied.end(), saved.bytes.begin());
    const auto file = simfix::TestDir() / "applied.json";
    simfix::WriteFile(file, zo::BackupText(saved));
    // The whole argument list is replaced, not extended. The option below is therefore added after
    // this point, so that it would reach a restore as well.
    args = {"restore", file.string(), "--json"};
  }
  if (c.writeAll) args.push_back("--write-all");
  const CliRun run = RunCli(args);
  EXPECT_EQ(run.exitCode, c.exitCode) << c.name << "\n" << run.err;
  const auto d = run.Json()["devices"][0];
  EXPECT_EQ(d["outcome"], c.outcome) << c.name;
  // Nothing is sent into a half-received request, and no reason is ever left out.
  EXPECT_EQ(clitest::WriteIntoALinkOutOfStep(), "") << c.name;
  // A message built from a label and an empty reason would contain a colon directly followed by a
  // semicolon, so this short text serves as the sign of a missing reason.
  EXPECT_EQ(run.err.find(": ;"), std::string::npos) << run.err;
  const auto backups = clitest::Backups();
  // A restore also saves the block it is about to replace, so one backup is expected in both kinds
  // of row. The file that the restore reads lies in the test's folder, outside the backup folder,
  // and is not counted.
  ASSERT_EQ(backups.size(), 1u) << c.name;
  // These rows stop here, so their differing and differingKnown values are not compared. The
  // unchanged board is the proof; the message is checked because a user has to learn that nothing
  // was left changed.
  if (c.exitCode == 6) {
    EXPECT_EQ(BoardNow(0), Board()) << c.name;
    EXPECT_NE(run.err.find("rolled back, instrument as before"), std::string::npos) << run.err;
    return;
  }
  EXPECT_EQ(d["differing_pieces"], nlohmann::json(c.differing)) << c.name;
  EXPECT_EQ(d["differing_known"], c.differingKnown) << c.name;
  // After an exit with 7 the user has to act, so the path of the backup must be in the error text
  // itself, not just in the JSON.
  EXPECT_NE(run.err.find(backups[0].string()), std::string::npos) << run.err;
  // The two outcomes need different wording: with the link out of step the state of the block is
  // unknown, while "partly written" is said after the block was read again. The expected phrase
  // follows the reported outcome, which was compared with the row above.
  const bool outOfStep = d["outcome"] == "link_out_of_step";
  EXPECT_NE(run.err.find(outOfStep ? "link out of step" : "partly written"), std::string::npos)
      << run.err;
  // The backup holds the block as it was: a restore brings it back.
  EXPECT_EQ(zo::ParseBackup(simfix::ReadFile(backups[0])).bytes, [] {
    zo::Block b{};
    const std::string board = Board();
    std::copy(board.begin(), board.end(), b.begin());
    return b;
  }()) << c.name;
}

// Positions in the table follow the order of a session. Of the FT_Write calls, 1 is the sign-on, 2
// the version, 3 to 6 the reads, 7 the write, 8 to 11 the read-backs and 12 the rollback. With
// writeAll the writes are 7 to 10, so 9 is the third piece; without it 9 is the second read-back.
// Command 37 at occurrence 6 is also the second read-back, after four reads and one read-back. An
// extra request anywhere in a session shifts these numbers, and the faults would strike elsewhere.
INSTANTIATE_TEST_SUITE_P(
    Faults, CliRollback,
    testing::Values(
        RollbackCase{"verify catches a block stored differently",
                     R"({"command": 38, "occurrence": 1, "kind": "store_corrupt"})",
                     false,
                     6,
                     "rolled_back",
                     {},
                     true},
        RollbackCase{"second write not acknowledged",
                     R"({"command": 38, "occurrence": 2, "kind": "no_ack"})",
                     true,
                     6,
                     "rolled_back",
                     {},
                     true},
        RollbackCase{"read-back fails",
                     R"({"command": 37, "occurrence": 6, "kind": "no_reply"})",
                     false,
                     6,
                     "rolled_back",
                     {},
                     true},
        RollbackCase{"rollback stores differently too",
                     R"({"command": 38, "occurrence": 1, "kind": "store_corrupt"},
                        {"command": 38, "occurrence": 2, "kind": "store_corrupt"})",
                     false,
                     7,
                     "partly_written",
                     {0},
                     true},
        // The rollback's bytes are stored, its acknowledgement is lost: the block
        // read again is as before, and that decides.
        RollbackCase{"rollback stored but not acknowledged",
                     R"({"command": 38, "occurrence": 1, "kind": "store_corrupt"},
                        {"command": 38, "occurrence": 2, "kind": "no_ack"})",
                     false,
                     6,
                     "rolled_back",
                     {},
                     true},
        // FT_Write calls: sign-on, version, four reads, the write, four read-backs,
        // then the rollback's write: the device is gone from there on, and with it
        // the way to put the link back in step.
        RollbackCase{"device gone during the rollback",
                     R"({"command": 38, "occurrence": 1, "kind": "store_corrupt"},
                        {"call": "FT_Write", "occurrence": 12, "kind": "vanish"})",
                     false,
                     7,
                     "link_out_of_step",
                     {0},
                     false},
        RollbackCase{"the write goes out in part",
                     R"({"call": "FT_Write", "occurrence": 7, "kind": "partial_write"})",
                     false,
                     6,
                     "rolled_back",
                     {},
                     true},
        RollbackCase{"the third of four writes goes out in part",
                     R"({"call": "FT_Write", "occurrence": 9,
                                     "kind": "partial_write", "bytes": 5})",
                     true,
                     6,
                     "rolled_back",
                     {},
                     true},
        RollbackCase{"a read-back request goes out in part",
                     R"({"call": "FT_Write", "occurrence": 9, "kind": "partial_write"})",
                     false,
                     6,
                     "rolled_back",
                     {},
                     true},
        RollbackCase{"the rollback's write goes out in part",
                     R"({"command": 38, "occurrence": 1, "kind": "store_corrupt"},
                        {"call": "FT_Write", "occurrence": 12, "kind": "partial_write"})",
                     false,
                     7,
                     "partly_written",
                     {0},
                     true},
        // The reset that every open starts with is the first; the second would put
        // the link back in step.
        RollbackCase{"a write in part, and the reset fails",
                     R"({"call": "FT_Write", "occurrence": 7, "kind": "partial_write"},
                        {"call": "FT_ResetDevice", "occurrence": 2, "kind": "status", "status": 4})",
                     false,
                     7,
                     "link_out_of_step",
                     {0},
                     false},
        RollbackCase{"a write in part, and the sign-on after the reset unanswered",
                     R"({"call": "FT_Write", "occurrence": 7, "kind": "partial_write"},
                        {"command": 0, "occurrence": 2, "kind": "no_reply"})",
                     false,
                     7,
                     "link_out_of_step",
                     {0},
                     false},
        RollbackCase{"restore: the write goes out in part",
                     R"({"call": "FT_Write", "occurrence": 7, "kind": "partial_write"})",
                     false,
                     6,
                     "rolled_back",
                     {},
                     true,
                     true},
        RollbackCase{"restore: a write in part, and the reset fails",
                     R"({"call": "FT_Write", "occurrence": 7, "kind": "partial_write"},
                        {"call": "FT_ResetDevice", "occurrence": 2, "kind": "status", "status": 4})",
                     false,
                     7,
                     "link_out_of_step",
                     {0},
                     false,
                     true}));

// A write whose second half never left: on the old way, the rollback's first bytes completed it
// and the rest of the rollback ran as commands, its data bytes 0x26 and 0x63 among them, so a
// piece that nobody meant to write was written. Now the device is reset before anything else goes
// out, and the rollback finds the block as it was.
TEST_F(Cli, AShortSendIsFollowedByAResetBeforeAnyOtherByte) {
  std::string board = Board();
  // Bytes 14 to 31 of piece 0 are what the old rollback's second half sent as commands: a write
  // of two bytes to address 0x40 (piece 2), and a request to leave programming mode.
  const std::string commands(
      "\x01\x01\x01\x01\x01\x01\x26\x40\x00\x02\xEE\xEE\x63\x01\x01\x01\x01\x01", 18);
  // The text is 18 bytes long, so it fills bytes 14 to 31 exactly and ends at the piece boundary.
  // Replacing the same number of bytes keeps the board's length, and bytes 8 to 11, which the
  // apply changes, stay as they were.
  board.replace(14, commands.size(), commands);
  simfix::UseOneInstrument(board,
                           R"({"call": "FT_Write", "occurrence": 7, "kind": "partial_write"})");
  const CliRun run = RunCli({"apply", "--conf", Conf(), "--json"});
  EXPECT_EQ(run.exitCode, 6) << run.err;
  EXPECT_EQ(run.Json()["devices"][0]["outcome"], "rolled_back");
  // The whole block is compared, so a stray write to 0x40, which is piece 2, would show here even
  // though the apply itself concerns piece 0. Both sides are turned into hex to keep a failure
  // readable, since the boards hold unprintable bytes.
  EXPECT_EQ(Hex(BoardNow(0)), Hex(board));
  EXPECT_EQ(clitest::WriteIntoALinkOutOfStep(), "");
  // After the short send the device reset comes first; then the rollback writes piece 0 back as
  // read first and reads the block again.
  const auto lines = simfix::Transcript();
  // The entry is recognised by its prefix: 36 bytes asked for, status 0, 18 written. The status
  // alone would not show the fault, because the call succeeds although half of the bytes stayed
  // behind.
  const auto shortSend = std::find_if(lines.begin(), lines.end(), [](const std::string& l) {
    return l.rfind("FT_Write n=36 -> 0 written=18 ", 0) == 0;
  });
  ASSERT_NE(shortSend, lines.end());
  // The search starts one entry later, so it cannot find the short send itself. Other calls in
  // between are passed over; what counts is whether a reset or another write comes first.
  const auto next = std::find_if(shortSend + 1, lines.end(), [](const std::string& l) {
    return l.rfind("FT_Write", 0) == 0 || l.rfind("FT_ResetDevice", 0) == 0;
  });
  ASSERT_NE(next, lines.end());
  EXPECT_EQ(*next, "FT_ResetDevice -> 0");
  // One entry is the write that went out short and the other is the rollback's. The rollback is
  // limited to the piece that was touched, so pieces 1 to 3 do not appear.
  EXPECT_EQ(clitest::WrittenPieces(), (std::vector<int>{0, 0}));
}

TEST_F(Cli, NothingIsWrittenWithoutABackup) {
  simfix::UseOneInstrument(Board());
  // The backup folder cannot be made: a file is in its way. Found before the instrument is
  // opened (the session's own refusal to write without a backup: files_and_messages_test.cpp).
  simfix::WriteFile(clitest::StateDir(), "not a folder");
  const CliRun run = RunCli({"apply", "--conf", Conf(), "--json"});
  EXPECT_EQ(run.exitCode, 3) << run.err;
  // The outcome stands at the top of the document, not in a row of "devices", because the run
  // ended before it had a device to report on.
  EXPECT_EQ(run.Json()["outcome"], "output_file_unusable");
  EXPECT_TRUE(clitest::WrittenPieces().empty());
  EXPECT_EQ(BoardNow(0), Board());
}

TEST_F(Cli, AKillBetweenBackupAndWriteLeavesAWholeBackupAndTheBlockAsItWas) {
  // Command 38 is the write of a piece, so the program dies at its first write. By then the backup
  // must already be complete on disk; if it were saved later or finished lazily, the folder would
  // be empty or the file would not parse.
  simfix::UseOneInstrument(Board(), R"({"command": 38, "occurrence": 1, "kind": "kill_program"})");
  const CliRun run = RunCli({"apply", "--conf", Conf()});
  // Just "not 0" is asked for, since the code a killed process leaves behind depends on the
  // platform.
  EXPECT_NE(run.exitCode, 0);
  const auto backups = clitest::Backups();
  ASSERT_EQ(backups.size(), 1u);  // no temporary file left beside it
  const zo::Backup b = zo::ParseBackup(simfix::ReadFile(backups[0]));
  EXPECT_EQ(std::string(b.bytes.begin(), b.bytes.end()), Board());
  EXPECT_EQ(BoardNow(0), Board());
}

// ---- restore
// ----------------------------------------------------------------------------------------

TEST_F(Cli, RestorePutsABackupBackAndRefusesAnotherSerialUnlessForced) {
  simfix::UseOneInstrument(Board());
  const auto saved = simfix::TestDir() / "saved.json";
  ASSERT_EQ(RunCli({"dump", "-o", saved.string()}).exitCode, 0);
  // The apply gives the restore something to put back. Without it the instrument would still equal
  // the saved file, and the restore could pass without writing at all.
  ASSERT_EQ(RunCli({"apply", "--conf", Conf()}).exitCode, 0);
  ASSERT_EQ(BoardNow(0), Applied(Board()));

  const CliRun restore = RunCli({"restore", saved.string(), "--json"});
  EXPECT_EQ(restore.exitCode, 0) << restore.err;
  EXPECT_EQ(restore.Json()["devices"][0]["outcome"], "restored");
  EXPECT_EQ(BoardNow(0), Board());

  // A backup of another instrument.
  zo::Backup other = zo::ParseBackup(simfix::ReadFile(saved));
  other.serial = "USBZV-v2B";
  // The serial number and one byte of the block are both changed. Byte 20 lies outside 8 to 11,
  // the bytes an apply may change, so the block counts as another instrument's too, not as this
  // one with other flags.
  other.bytes[20] ^= 0xFF;
  const auto otherFile = simfix::TestDir() / "other.json";
  simfix::WriteFile(otherFile, zo::BackupText(other));
  // The apply and the restore above have already written pieces, so the refusal is shown by a
  // count that does not grow rather than by an empty list.
  const auto writesBefore = clitest::WrittenPieces().size();
  const CliRun refused = RunCli({"restore", otherFile.string()});
  EXPECT_EQ(refused.exitCode, 8) << refused.err;
  EXPECT_NE(refused.err.find("USBZV-v2B"), std::string::npos) << refused.err;
  EXPECT_EQ(clitest::WrittenPieces().size(), writesBefore);
  EXPECT_EQ(BoardNow(0), Board());

  const CliRun forced = RunCli({"restore", otherFile.string(), "--force"});
  EXPECT_EQ(forced.exitCode, 0) << forced.err;
  // With --force the foreign block really is written: byte 20 now holds the flipped value, which
  // the instrument had at no earlier point in this test.
  EXPECT_EQ(BoardNow(0)[20], static_cast<char>(Board()[20] ^ 0xFF));

  // A damaged backup is refused before anything is opened.
  simfix::WriteFile(otherFile, "{\"format\": \"zoconfig-backup\"");
  // The text lacks its closing brace and does not parse. The code is 3, for an unusable file, not
  // 8, which is for a sound backup of another instrument.
  EXPECT_EQ(RunCli({"restore", otherFile.string()}).exitCode, 3);
}

// ---- Several instruments
// ----------------------------------------------------------------------------

TEST_F(Cli, AllConfiguresEachInstrumentByIndexAndFailsIfOneFailed) {
  // The second device is no instrument and the third gives no answer to the sign-on. The indexes
  // in use are therefore 0, 2 and 3, which shows that a device is addressed by its place in the
  // full list and not by its rank among the instruments.
  simfix::UseScenario(Devices({Instrument(0, "KR7N2P64", Board()), R"({"serial": "OTHER1"})",
                               Instrument(2, "KR7N2P64", Board(), "", R"(, "signon": [])"),
                               Instrument(3, "USBZV-v2B", Board())}));
  const CliRun run = RunCli({"apply", "--all", "--conf", Conf(), "--json"});
  // One failure makes the whole run fail, with the code for no device, although two instruments
  // were configured. A script must read the rows to learn which ones.
  EXPECT_EQ(run.exitCode, 4) << run.err;
  const auto doc = run.Json();
  ASSERT_EQ(doc["devices"].size(), 3u);
  EXPECT_EQ(doc["devices"][0]["device"]["index"], 0);
  EXPECT_EQ(doc["devices"][0]["outcome"], "applied");
  // Row 1 of the result belongs to index 2: the device that is no instrument leaves no row, not
  // even a skipped one.
  EXPECT_EQ(doc["devices"][1]["device"]["index"], 2);
  EXPECT_EQ(doc["devices"][1]["outcome"], "no_device");
  EXPECT_EQ(doc["devices"][2]["device"]["index"], 3);
  EXPECT_EQ(doc["devices"][2]["outcome"], "applied");
  EXPECT_EQ(doc["summary"], (nlohmann::json{{"devices", 3}, {"failed", 1}}));
  EXPECT_EQ(BoardNow(0), Applied(Board()));
  EXPECT_EQ(BoardNow(2), Board());
  // The instrument after the failing one is configured as well, so a failure does not end the run
  // for the others.
  EXPECT_EQ(BoardNow(3), Applied(Board()));
  // The two that were written each leave a backup; the one that did not sign on was not read, so
  // there is nothing to save for it.
  EXPECT_EQ(clitest::Backups().size(), 2u);
}

// Sessions side by side on a timed link, so that they overlap: each line of the output, the audit
// log and the trace is whole, the results come in listing order, and every session put its
// latency timer back.
TEST_F(Cli, AllRunsTheSessionsSideBySideAndWritesWholeLines) {
  std::vector<std::string> devices;
  for (int i = 0; i < 6; ++i) {
    const char* extra = i == 2   ? R"(, "signon": ["garbage"])"  // does not sign on
                        : i == 4 ? R"(, "firmware": "x.yz")"     // the open raises
                                 : "";
    devices.push_back(Instrument(i, "KR7N2P64", Board(), "", extra));
  }
  simfix::UseScenario(Devices(devices), R"("timing": {})");
  const auto log = simfix::TestDir() / "audit.jsonl";
  const auto trace = simfix::TestDir() / "trace.txt";
  const CliRun run = RunCli({"apply", "--all", "--conf", Conf(), "--json", "--log", log.string(),
                             "--trace", trace.string()});
  EXPECT_EQ(run.exitCode, 4) << run.err;
  const auto doc = run.Json();
  ASSERT_EQ(doc["devices"].size(), 6u);
  // In this scenario every device is an instrument, so the row number and the index agree. The
  // sessions may finish in any order, and the rows must still come out as 0 to 5.
  for (int i = 0; i < 6; ++i) {
    const auto& d = doc["devices"][static_cast<std::size_t>(i)];
    EXPECT_EQ(d["device"]["index"], i);
    EXPECT_EQ(d["outcome"], i == 2 || i == 4 ? "no_device" : "applied") << i;
    EXPECT_EQ(BoardNow(i), i == 2 || i == 4 ? Board() : Applied(Board())) << i;
  }
  EXPECT_EQ(doc["summary"], (nlohmann::json{{"devices", 6}, {"failed", 2}}));
  // Same serial number, same second: four backups all the same, none replacing another.
  EXPECT_EQ(clitest::Backups().size(), 4u);

  // Cuts a text at each terminator and then checks that the last one ends the text. "a\r\nb\r\n"
  // has 6 bytes and leaves start at 6, which passes; with "a\r\nb" start stops at 3 of 4 and the
  // test fails. An empty text gives no lines and passes, so callers that need lines have to count
  // them.
  const auto linesOf = [](const std::string& text, const std::string& end) {
    std::vector<std::string> lines;
    std::size_t start = 0;
    // The assignment inside the condition keeps the position for the body, and the step moves
    // start past the terminator, so the terminator is in neither line.
    for (std::size_t at; (at = text.find(end, start)) != std::string::npos; start = at + end.size())
      lines.push_back(text.substr(start, at - start));
    EXPECT_EQ(start, text.size()) << "the last line is not whole";
    return lines;
  };
  std::vector<int> logged;
  for (const std::string& line : linesOf(simfix::ReadFile(log), "\r\n")) {
    // Parsing each line is the check for mixing: if two sessions had written into one another's
    // line, the JSON would be broken and parse would throw.
    const auto entry = nlohmann::json::parse(line);
    // The index is stored before the comparison below, which uses logged.back() to find the
    // matching row of the output.
    logged.push_back(entry["device"]["index"].get<int>());
    EXPECT_EQ(entry["outcome"], doc["devices"][logged.back()]["outcome"]);
  }
  // Log lines are written as sessions end, in an order that is not fixed. After sorting, the
  // comparison still catches an instrument that was logged twice or not at all.
  std::sort(logged.begin(), logged.end());
  EXPECT_EQ(logged, (std::vector<int>{0, 1, 2, 3, 4, 5}));

  int signedOn = 0;
  int closed = 0;
  for (const std::string& line : linesOf(simfix::ReadFile(trace), "\r\n")) {
    // A line made of two halves would mostly not begin with the prefix, or would not equal one of
    // the two exact texts counted below.
    EXPECT_EQ(line.rfind("USBbase.", 0), 0u) << line;
    signedOn += line == "USBbase.OpenDriver(), OK" ? 1 : 0;
    closed += line == "USBbase.CloseDriver()" ? 1 : 0;
  }
  // Index 2 does not sign on. Index 4 does, and fails only afterwards over its firmware text, so
  // it counts here: 6 - 1 = 5. Each of the six is closed, including both that failed.
  EXPECT_EQ(signedOn, 5);
  EXPECT_EQ(closed, 6);
  const auto transcript = simfix::Transcript();
  // Each session sets the timer to 2 ms and later back to 16 ms. Six of each means that the two
  // failing sessions restored it too.
  EXPECT_EQ(std::count(transcript.begin(), transcript.end(), "FT_SetLatencyTimer ms=2 -> 0"), 6);
  EXPECT_EQ(std::count(transcript.begin(), transcript.end(), "FT_SetLatencyTimer ms=16 -> 0"), 6);

  // People's output: every line whole and labelled with its instrument.
  const CliRun text = RunCli({"info", "--all"});
  EXPECT_EQ(text.exitCode, 4);
  // The line is taken by value because the carriage return may be cut from it before it is
  // compared.
  for (std::string line : linesOf(text.out, "\n")) {
    if (!line.empty() && line.back() == '\r') line.pop_back();  // a Windows console's line end
    EXPECT_TRUE(line.rfind("[index ", 0) == 0 || line == "6 instrument(s), 2 failed") << line;
  }
  for (const std::string& line : linesOf(text.err, "\n")) {
    EXPECT_EQ(line.rfind("zoconfig-cli: [index ", 0), 0u) << line;
  }
}

// ---- Exit codes, the audit log and the trace
// ------------------------------------------------------------

TEST_F(Cli, ExitCodesForUsageConfigurationAndNoDevice) {
  simfix::UseOneInstrument(Board());
  // These three are refused as usage errors: an unknown option, no command at all, and two ways of
  // choosing a device at once.
  EXPECT_EQ(RunCli({"apply", "--bogus"}).exitCode, 2);
  EXPECT_EQ(RunCli({}).exitCode, 2);
  EXPECT_EQ(RunCli({"info", "--serial", "A", "--index", "1"}).exitCode, 2);
  EXPECT_EQ(RunCli({"--help"}).exitCode, 0);
  const CliRun version = RunCli({"--version"});
  EXPECT_EQ(version.exitCode, 0);
  EXPECT_EQ(version.out.rfind("zoconfig-cli ", 0), 0u) << version.out;
  // A missing configuration file gives 3, the code for files, even though a usable instrument is
  // present, and the message has to name the file.
  const CliRun noConf = RunCli({"apply", "--conf", (simfix::TestDir() / "missing.conf").string()});
  EXPECT_EQ(noConf.exitCode, 3);
  EXPECT_NE(noConf.err.find("missing.conf"), std::string::npos) << noConf.err;
  EXPECT_EQ(RunCli({"info", "--serial", "NOSUCH"}).exitCode, 4);
  EXPECT_EQ(RunCli({"info", "--index", "5"}).exitCode, 4);
  // The two runs above found devices but no match; here the list is empty. Both give 4. Standard
  // output must stay empty without --json, so a pipe does not take an error for a result.
  simfix::UseScenario("[]");
  const CliRun none = RunCli({"apply", "--conf", Conf()});
  EXPECT_EQ(none.exitCode, 4);
  EXPECT_FALSE(none.err.empty());
  EXPECT_TRUE(none.out.empty()) << none.out;
}

TEST_F(Cli, LogHasOneLinePerActionAndTraceIsTheConnections) {
  simfix::UseOneInstrument(Board());
  const auto log = simfix::TestDir() / "audit.jsonl";
  const auto trace = simfix::TestDir() / "trace.txt";
  // The plan and the apply are given the same log file, and the two lines expected below show that
  // the second run appends to it instead of starting anew. A plan is logged too, although it
  // writes nothing.
  ASSERT_EQ(RunCli({"plan", "--conf", Conf(), "--log", log.string()}).exitCode, 10);
  ASSERT_EQ(RunCli({"apply", "--conf", Conf(), "--log", log.string(), "--trace", trace.string()})
                .exitCode,
            0);
  const std::string text = simfix::ReadFile(log);
  std::vector<nlohmann::json> lines;
  // Cutting at the line feed leaves the carriage return on each line, which does no harm because
  // JSON allows it as trailing white space. Text after the last line feed is not looked at.
  for (std::size_t start = 0, end; (end = text.find('\n', start)) != std::string::npos;
       start = end + 1) {
    lines.push_back(nlohmann::json::parse(text.substr(start, end - start)));
  }
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0]["command"], "plan");
  EXPECT_EQ(lines[1]["command"], "apply");
  EXPECT_EQ(lines[1]["device"]["serial"], "KR7N2P64");
  EXPECT_EQ(lines[1]["firmware"], "2.05");
  // The log keeps bytes 8 to 11 from before and after in the same form as the plan's output, so
  // the earlier flags can be read from it without the backup.
  EXPECT_EQ(lines[1]["before_8_11"], "ff00ff00");
  EXPECT_EQ(lines[1]["after_8_11"], "06000100");
  EXPECT_EQ(lines[1]["outcome"], "applied");
  EXPECT_TRUE(lines[1]["time"].is_string());
  EXPECT_NE(simfix::ReadFile(trace).find("USBbase.OpenDriver(), OK"), std::string::npos);
}

// ---- doctor
// -------------------------------------------------------------------------------------------

struct DoctorCase {
  const char* name;
  const char* devices;  // "" : one plain instrument
  // When false, the program is given a path in the test's folder where no file was written.
  bool withConf;
  const char* failedCheck;  // "" : every check passes
};

// Each row breaks one thing at most, so that the doctor's answer can be compared with a single
// name.
class CliDoctor : public Cli, public testing::WithParamInterface<DoctorCase> {};

// The failing checks are collected first and compared as a list afterwards, so a missing failure
// and an additional one both show.
TEST_P(CliDoctor, NamesTheFailingCheckWithAFix) {
  const DoctorCase& c = GetParam();
  simfix::UseScenario(std::string(c.devices).empty() ? Devices({Instrument(0, "KR7N2P64", Board())})
                                                     : std::string(c.devices));
  std::vector<std::string> args{"doctor", "--json", "--conf",
                                c.withConf ? Conf() : (simfix::TestDir() / "none.conf").string()};
  const CliRun run = RunCli(args);
  const auto doc = run.Json();
  std::vector<std::string> failed;
  for (const auto& check : doc["checks"]) {
    // Other verdicts, such as a skipped check, are not counted. A check that depends on a failed
    // one must therefore not be reported as failed itself.
    if (check["verdict"] == "fail") {
      failed.push_back(check["check"].get<std::string>());
      // A failed check without advice is an error in every row, whichever check it is.
      EXPECT_FALSE(check["fix"].get<std::string>().empty()) << c.name;
    }
  }
  if (std::string(c.failedCheck).empty()) {
    EXPECT_EQ(run.exitCode, 0) << c.name << run.out;
    EXPECT_TRUE(failed.empty()) << c.name << run.out;
  } else {
    EXPECT_EQ(run.exitCode, 1) << c.name;
    // The list must hold exactly this one name. With no instrument listed, for example, "devices"
    // fails, and "instrument free" and "sign-on" must not fail along with it.
    EXPECT_EQ(failed, std::vector<std::string>{c.failedCheck}) << c.name << run.out;
  }
}

// The rows follow the path to an instrument: the configuration file, a device in the list, a
// device that can be opened, and a device that answers. Open status 3 is what makes an instrument
// busy, and an empty signon list makes it silent.
INSTANTIATE_TEST_SUITE_P(
    Rows, CliDoctor,
    testing::Values(DoctorCase{"all well", "", true, ""},
                    DoctorCase{"no configuration file", "", false, "configuration file"},
                    DoctorCase{"no instrument", R"([{"serial": "OTHER1"}])", true, "devices"},
                    DoctorCase{"busy instrument", R"([{"serial": "KR7N2P64", "open_status": 3}])",
                               true, "instrument free"},
                    DoctorCase{"silent instrument",
                               R"([{"serial": "KR7N2P64", "instrument": {"signon": []}}])", true,
                               "sign-on"}));

// The check of that name in a doctor's JSON document (null when absent).
nlohmann::json CheckNamed(const nlohmann::json& document, const std::string& name) {
  // The document must have a "checks" list whose rows each have a "check" member, because reading
  // a missing key of a const JSON object is not allowed. The row is returned as a copy, so callers
  // may pass a temporary such as run.Json().
  for (const auto& check : document["checks"]) {
    if (check["check"] == name) return check;
  }
  // The null pointer turns into a JSON null, which is what the callers test with is_null().
  return nullptr;
}

TEST_F(Cli, DoctorWithoutADriverLibrary) {
  simfix::UseOneInstrument(Board());
  // The copy in "alone" has no library beside it, and the backend is named so that the program
  // cannot turn to another one instead.
  const CliRun run = clitest::RunCliFrom(
      simfix::TestDir() / "alone", {"doctor", "--backend", "d2xx", "--json", "--conf", Conf()});
  EXPECT_EQ(run.exitCode, 1);
  const auto library = CheckNamed(run.Json(), "driver library");
  // The row is checked for null before it is used, so that an absent check is reported with the
  // whole output rather than as a wrong verdict.
  ASSERT_FALSE(library.is_null()) << run.out;
  EXPECT_EQ(library["verdict"], "fail");
  EXPECT_FALSE(library["fix"].get<std::string>().empty());
  // If this row were absent, indexing the null copy would give null, which is not "fail", so the
  // line also catches a missing check.
  EXPECT_EQ(CheckNamed(run.Json(), "USB access")["verdict"], "fail");
}

#ifdef ZO_OTHER_BITNESS_LIBRARY
// A 32-bit ftd2xx.dll beside the 64-bit program: the doctor names the bitness in its fix.
TEST_F(Cli, DoctorNamesALibraryOfTheOtherBitness) {
  simfix::UseOneInstrument(Board());
  const auto folder = simfix::TestDir() / "wrong-bitness";
  // The folder has to exist before the copy, since copy_file does not create it. The library is
  // put there ahead of the program, so that it is already beside the program when the doctor runs.
  std::filesystem::create_directories(folder);
  std::filesystem::copy_file(
      std::filesystem::path(plat::ExecutablePath()).parent_path() / "other-bitness" / "ftd2xx.dll",
      folder / "ftd2xx.dll");
  const CliRun run = clitest::RunCliFrom(folder, {"doctor", "--json", "--conf", Conf()});
  EXPECT_EQ(run.exitCode, 1);
  const auto library = CheckNamed(run.Json(), "driver library");
  ASSERT_FALSE(library.is_null()) << run.out;
  EXPECT_EQ(library["verdict"], "fail");
  // Both phrases have to be in the advice: that the library has another bitness, and which one is
  // needed. The file exists, so advice that merely called it missing would mislead.
  EXPECT_NE(library["fix"].get<std::string>().find("another bitness"), std::string::npos)
      << library;
  EXPECT_NE(library["fix"].get<std::string>().find("64-bit"), std::string::npos) << library;
}
#endif

TEST_F(Cli, AnUnknownBackendIsAUsageError) {
  simfix::UseOneInstrument(Board());
  // The value of an option is checked as strictly as its name: the code is 2, as for an unknown
  // option, even though an instrument is there to list.
  EXPECT_EQ(RunCli({"--backend", "serial", "list"}).exitCode, 2);
}

#ifndef _WIN32
// Without FTDI's library the kernel's serial driver serves; the doctor says so and does not
// count the missing library as a fault.
TEST_F(Cli, DoctorNamesTheSerialDriverWhenItServes) {
  simfix::UseOneInstrument(Board());
  // The folder again holds the program without a library. With the backend set to tty the missing
  // library must not matter, so the same check that fails under d2xx has to pass here.
  const CliRun run = clitest::RunCliFrom(
      simfix::TestDir() / "alone", {"doctor", "--backend", "tty", "--json", "--conf", Conf()});
  const auto access = CheckNamed(run.Json(), "USB access");
  ASSERT_FALSE(access.is_null()) << run.out;
  EXPECT_EQ(access["verdict"], "ok");
  EXPECT_NE(access["detail"].get<std::string>().find("serial driver"), std::string::npos);
  // The verdict is "skip" rather than "ok": the library was not found, but this backend does not
  // need it, and a skipped check is not a failure.
  EXPECT_EQ(CheckNamed(run.Json(), "driver library")["verdict"], "skip");
}
#endif

}  // namespace

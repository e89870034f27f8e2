// Which instrument a backup belongs to, and backups that are never replaced: two instruments of
// one serial number with different blocks, restores refused onto the other, restore --last,
// older backups, several programs backing up at the same moment, and --backup's own rules.
#include <gtest/gtest.h>

#include <algorithm>
#include <ctime>
#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include "cli.h"
#include "cli_support.h"
#include "files/backup.h"
#include "instrument/D2XXUnit.h"
#include "platform.h"

namespace {

#ifdef _WIN32
#define BACKUP_SUBFOLDER "ZOConfig/backups"
#else
#define BACKUP_SUBFOLDER "zoconfig/backups"
#endif

using clitest::Applied;
using clitest::Board;
using clitest::BoardNow;
using clitest::CliRun;
using clitest::Instrument;
using clitest::RunCli;

class BackupIdentity : public simfix::SimTest {};

// The same pattern as Board() with the identity bytes at 20, 40 and 100 changed: another board
// of the same kind.
std::string OtherBoard() {
  std::string board = Board();
  for (const std::size_t at : {20u, 40u, 100u}) board[at] = static_cast<char>(board[at] ^ 0x5A);
  return board;
}

zo::Block BlockOf(const std::string& board) {
  zo::Block block{};
  std::copy_n(board.begin(), block.size(), block.begin());
  return block;
}

// Instruments 0 .. n-1, all KR7N2P64, each with a board of its own.
void Rack(const std::vector<std::string>& boards) {
  std::string devices = "[";
  for (std::size_t i = 0; i < boards.size(); ++i) {
    devices += (i == 0 ? "" : ", ") + Instrument(static_cast<int>(i), "KR7N2P64", boards[i]);
  }
  simfix::UseScenario(devices + "]");
}

TEST_F(BackupIdentity, ARestoreOntoAnotherInstrumentOfTheSameSerialIsRefused) {
  Rack({Board(), OtherBoard()});
  const auto a = (simfix::TestDir() / "a.json").string();
  const CliRun dump = RunCli({"--index", "0", "dump", "-o", a, "--json"});
  ASSERT_EQ(dump.exitCode, 0) << dump.err;
  EXPECT_EQ(dump.Json()["devices"][0]["fingerprint"], zo::Fingerprint(BlockOf(Board())));
  EXPECT_NE(zo::Fingerprint(BlockOf(Board())), zo::Fingerprint(BlockOf(OtherBoard())));

  // Onto instrument 1: refused, with the offsets that differ and how many; nothing written.
  const CliRun refused = RunCli({"--index", "1", "restore", a, "--json"});
  EXPECT_EQ(refused.exitCode, 8) << refused.err;
  EXPECT_NE(refused.err.find("3 byte(s)"), std::string::npos) << refused.err;
  EXPECT_NE(refused.err.find("20, 40, 100"), std::string::npos) << refused.err;
  EXPECT_EQ(refused.Json()["devices"][0]["differing_offsets"], nlohmann::json({20, 40, 100}));
  EXPECT_EQ(BoardNow(1), OtherBoard());
  EXPECT_TRUE(clitest::WrittenPieces().empty());

  // One backup is one instrument's: --all is refused outright.
  EXPECT_EQ(RunCli({"--all", "restore", a}).exitCode, 2);
  EXPECT_EQ(RunCli({"--all", "restore", a, "--force"}).exitCode, 2);
  EXPECT_EQ(BoardNow(0), Board());
  EXPECT_EQ(BoardNow(1), OtherBoard());

  // Onto its own instrument, and with --force onto the other.
  ASSERT_EQ(RunCli({"--index", "0", "apply", "--conf", clitest::WriteConf().string()}).exitCode, 0);
  EXPECT_EQ(RunCli({"--index", "0", "restore", a}).exitCode, 0);
  EXPECT_EQ(BoardNow(0), Board());
  const CliRun forced = RunCli({"--index", "1", "restore", a, "--force"});
  EXPECT_EQ(forced.exitCode, 0) << forced.err;
  EXPECT_EQ(BoardNow(1), Board());
}

TEST_F(BackupIdentity, BackupsAreNamedByFingerprintAndRestoreLastTakesTheNewestOfTheInstrument) {
  Rack({Board(), OtherBoard()});
  const std::string conf = clitest::WriteConf().string();
  // An older backup of instrument 0 with other flags, as an earlier apply would have left it.
  zo::Backup older;
  older.serial = "KR7N2P64";
  older.firmware = "2.05";
  older.time = "2020-01-01T00:00:00Z";
  older.program = "zoconfig-cli";
  older.bytes = BlockOf(Board(std::string("\x01\x00\x00\x00", 4)));

  // Nothing to restore from yet.
  const CliRun none = RunCli({"--index", "0", "restore", "--last"});
  EXPECT_EQ(none.exitCode, 3) << none.err;
  EXPECT_NE(none.err.find(zo::Fingerprint(BlockOf(Board()))), std::string::npos) << none.err;

  ASSERT_EQ(RunCli({"--index", "0", "apply", "--conf", conf}).exitCode, 0);
  ASSERT_EQ(RunCli({"--index", "1", "apply", "--conf", conf}).exitCode, 0);
  const auto backups = clitest::Backups();
  ASSERT_EQ(backups.size(), 2u);
  simfix::WriteFile(backups[0].parent_path() / "KR7N2P64-older.json", zo::BackupText(older));
  for (const auto& path : backups) {
    const zo::Backup b = zo::ParseBackup(simfix::ReadFile(path));
    const std::string name = path.filename().string();
    EXPECT_EQ(name.rfind("KR7N2P64-" + zo::Fingerprint(b.bytes) + "-", 0), 0u) << name;
    ASSERT_TRUE(b.index.has_value()) << name;
    EXPECT_EQ(b.bytes, BlockOf(b.index == 0u ? Board() : OtherBoard())) << name;
  }

  // Each instrument gets its own block back, not the other's, nor the older backup.
  for (const int i : {1, 0}) {
    const CliRun last = RunCli({"--index", std::to_string(i), "restore", "--last", "--json"});
    EXPECT_EQ(last.exitCode, 0) << last.err;
    EXPECT_EQ(BoardNow(i), i == 0 ? Board() : OtherBoard()) << i;
  }
  EXPECT_EQ(RunCli({"restore", "--last", "x.json"}).exitCode, 2);
  EXPECT_EQ(RunCli({"restore"}).exitCode, 2);
}

TEST_F(BackupIdentity, ABackupOfTheFirstFormatStillLoadsAndRestores) {
  Rack({Board()});
  ASSERT_EQ(RunCli({"apply", "--conf", clitest::WriteConf().string()}).exitCode, 0);
  const auto old = simfix::TestDir() / "old.json";
  simfix::WriteFile(old, R"({"format": "zoconfig-backup", "format_version": 1,
    "serial": "KR7N2P64", "firmware": "2.05", "time": "2025-01-31T12:34:56Z",
    "program": "zoconfig-cli 1.0.0", "address": 0, "length": 128, "bytes": ")" +
                             testbytes::Hex(Board()) + "\"}");
  const CliRun run = RunCli({"restore", old.string(), "--json"});
  EXPECT_EQ(run.exitCode, 0) << run.err;
  EXPECT_EQ(run.Json()["restore_from"]["fingerprint"], zo::Fingerprint(BlockOf(Board())));
  EXPECT_EQ(BoardNow(0), Board());

  // A fingerprint that is not the bytes' marks a damaged file.
  zo::Backup b = zo::ParseBackup(simfix::ReadFile(clitest::Backups()[0]));
  std::string text = zo::BackupText(b);
  const std::string fingerprint = zo::Fingerprint(b.bytes);
  text.replace(text.find(fingerprint), fingerprint.size(), "00000000");
  simfix::WriteFile(old, text);
  EXPECT_EQ(RunCli({"restore", old.string()}).exitCode, 3);
}

// Programs started together, each backing up an instrument of the same serial number in the same
// second: every backup is its own file and holds its own instrument's block.
TEST_F(BackupIdentity, ProgramsBackingUpAtOnceNeverReplaceEachOthersBackups) {
  constexpr int kInstruments = 6;
  std::vector<std::string> boards;
  for (int i = 0; i < kInstruments; ++i) {
    std::string board = Board();
    board[64] = static_cast<char>(i);  // the same kind of board, each its own
    boards.push_back(board);
  }
  const std::string conf = clitest::WriteConf().string();
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    std::filesystem::remove_all(clitest::StateDir());
    Rack(boards);
    std::vector<std::vector<std::string>> runs;
    runs.reserve(kInstruments);
    for (int i = 0; i < kInstruments; ++i) {
      runs.push_back({"--index", std::to_string(i), "apply", "--conf", conf, "--json"});
    }
    const std::vector<CliRun> results = clitest::RunCliTogether(runs);
    std::set<std::string> named;
    for (int i = 0; i < kInstruments; ++i) {
      const CliRun& run = results[static_cast<std::size_t>(i)];
      ASSERT_EQ(run.exitCode, 0) << i << ": " << run.err;
      const std::string backup = run.Json()["devices"][0]["backup"].get<std::string>();
      EXPECT_TRUE(named.insert(backup).second) << "two programs named " << backup;
      EXPECT_EQ(zo::ParseBackup(simfix::ReadFile(backup)).bytes,
                BlockOf(boards[static_cast<std::size_t>(i)]))
          << backup << " holds another instrument's block";
    }
    EXPECT_EQ(clitest::Backups().size(), static_cast<std::size_t>(kInstruments));
  }
}

// The new name is taken in one step, not looked at first: whatever holds a name (here a folder,
// which is not a backup file and so would pass a look) is left alone and the next name is taken.
TEST_F(BackupIdentity, ANameThatIsTakenIsPassedOverWhateverHoldsIt) {
  Rack({Board()});
  const std::string stem = "KR7N2P64-" + zo::Fingerprint(BlockOf(Board())) + "-";
  const auto folder = clitest::StateDir() / BACKUP_SUBFOLDER;
  const std::time_t now = std::time(nullptr);
  for (std::time_t t = now - 1; t <= now + 10; ++t) {
    char stamp[32];
    static_cast<void>(std::strftime(stamp, sizeof stamp, "%Y%m%dT%H%M%SZ", std::gmtime(&t)));
    std::filesystem::create_directories(folder / (stem + stamp + ".json"));
  }
  const CliRun run = RunCli({"apply", "--conf", clitest::WriteConf().string(), "--json"});
  ASSERT_EQ(run.exitCode, 0) << run.err;
  const std::string backup = run.Json()["devices"][0]["backup"].get<std::string>();
  EXPECT_NE(backup.find(".json"), std::string::npos);
  EXPECT_EQ(backup.substr(backup.size() - 7), "-2.json") << backup;
  EXPECT_EQ(zo::ParseBackup(simfix::ReadFile(backup)).bytes, BlockOf(Board()));
}

TEST_F(BackupIdentity, ABackupFileGivenIsNeverReplacedUnlessAskedAndNeverTheOneRestored) {
  Rack({Board()});
  const std::string conf = clitest::WriteConf().string();
  const auto given = simfix::TestDir() / "given.json";
  simfix::WriteFile(given, "precious");
  const CliRun refused = RunCli({"apply", "--conf", conf, "--backup", given.string()});
  EXPECT_EQ(refused.exitCode, 3) << refused.err;
  EXPECT_EQ(simfix::ReadFile(given), "precious");
  EXPECT_EQ(BoardNow(0), Board());

  const CliRun replaced =
      RunCli({"apply", "--conf", conf, "--backup", given.string(), "--overwrite-backup"});
  EXPECT_EQ(replaced.exitCode, 0) << replaced.err;
  EXPECT_EQ(zo::ParseBackup(simfix::ReadFile(given)).bytes, BlockOf(Board()));
  EXPECT_EQ(BoardNow(0), Applied(Board()));

  // The file being restored, by its own name or another way to it: refused whatever the options.
  const std::string restored = given.string();
  const std::string otherSpelling = (simfix::TestDir() / "." / "given.json").string();
  for (const std::string& backup : {restored, otherSpelling}) {
    const CliRun same = RunCli({"restore", restored, "--backup", backup, "--overwrite-backup"});
    EXPECT_EQ(same.exitCode, 3) << backup << ": " << same.err;
    EXPECT_EQ(zo::ParseBackup(simfix::ReadFile(given)).bytes, BlockOf(Board())) << backup;
  }
  EXPECT_EQ(BoardNow(0), Applied(Board()));
}

// --all and --location list the devices, then open each by its index or location; a device that
// is not the one listed there (devices came and went) is closed again before the sign-on.
PFT_GetDeviceInfo simulatorDeviceInfo = nullptr;

FT_STATUS ZO_D2XX_CALL AnotherDeviceInfo(FT_HANDLE handle, FT_DEVICE_SLOT* type, FT_DWORD* id,
                                         char* serial, char* description, void* reserved) {
  const FT_STATUS status = simulatorDeviceInfo(handle, type, id, serial, description, reserved);
  if (serial != nullptr) std::copy_n("OTHER1", 7, serial);
  return status;
}

TEST_F(BackupIdentity, AllChecksTheDeviceOpenedIsTheOneListedBeforeTheSignOn) {
  Rack({Board()});
  plat::SetErrorDialogHandler([](const std::string&, const std::string&) {});
  simulatorDeviceInfo = EntryPoints.FT_GetDeviceInfo;
  ASSERT_NE(simulatorDeviceInfo, nullptr);
  EntryPoints.FT_GetDeviceInfo = &AnotherDeviceInfo;
  for (const bool all : {true, false}) {
    cli::Options o;
    o.command = "info";
    o.json = true;
    o.all = all;
    if (!all) o.location = "0x1011";
    cli::Output out(o);
    EXPECT_EQ(cli::RunInfo(o, out), cli::kExitNoDevice) << out.document.dump(1);
    const auto& device = out.document["devices"][0];
    EXPECT_EQ(device["outcome"], "no_device");
    EXPECT_NE(device["message"].get<std::string>().find("OTHER1"), std::string::npos) << device;
  }
  EXPECT_TRUE(simfix::WrittenHex().empty()) << "nothing is sent to a device not listed there";
  plat::SetErrorDialogHandler(nullptr);
}

// ---- The edges of the identity ----------------------------------------------------------------
// An instrument is told by every byte of its block but 8 to 11, the bytes an Apply changes. A
// backup whose block differs from the instrument's in one byte only is that instrument's when the
// byte is one of 8 to 11, and another instrument's otherwise: restore takes the one and refuses
// the other, and the fingerprint says the same. The table holds the bytes on each side of both
// edges, the first and the last byte, and the bytes around the last piece's start (96).

struct IdentityEdge {
  std::size_t offset;
  bool sameInstrument;
};

class IdentityEdges : public simfix::SimTest, public testing::WithParamInterface<IdentityEdge> {};

TEST_P(IdentityEdges, ABlockThatDiffersInOneByteIsTheSameInstrumentOnlyFor8To11) {
  const IdentityEdge edge = GetParam();
  std::string moved = Board();
  moved[edge.offset] = static_cast<char>(moved[edge.offset] ^ 0x01);
  EXPECT_EQ(zo::Fingerprint(BlockOf(moved)) == zo::Fingerprint(BlockOf(Board())),
            edge.sameInstrument);
  EXPECT_EQ(zo::IdentityDifferences(BlockOf(moved), BlockOf(Board())).empty(), edge.sameInstrument);

  // The backup holds Board(); the instrument now holds the block that differs in one byte.
  Rack({Board()});
  const auto backup = (simfix::TestDir() / "a.json").string();
  ASSERT_EQ(RunCli({"dump", "-o", backup}).exitCode, 0);
  Rack({moved});
  const CliRun run = RunCli({"restore", backup, "--json"});
  if (edge.sameInstrument) {
    EXPECT_EQ(run.exitCode, 0) << run.err;
    EXPECT_EQ(BoardNow(0), Board().substr(0, 128));
  } else {
    EXPECT_EQ(run.exitCode, 8) << run.err;
    EXPECT_NE(run.err.find(std::to_string(edge.offset)), std::string::npos) << run.err;
    EXPECT_EQ(BoardNow(0), moved.substr(0, 128)) << "nothing written";
  }
}

INSTANTIATE_TEST_SUITE_P(Bytes, IdentityEdges,
                         testing::Values(IdentityEdge{0, false}, IdentityEdge{7, false},
                                         IdentityEdge{8, true}, IdentityEdge{11, true},
                                         IdentityEdge{12, false}, IdentityEdge{97, false},
                                         IdentityEdge{98, false}, IdentityEdge{127, false}),
                         [](const testing::TestParamInfo<IdentityEdge>& row) {
                           return "Byte" + std::to_string(row.param.offset);
                         });

}  // namespace

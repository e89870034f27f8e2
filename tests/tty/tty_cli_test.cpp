// zoconfig-cli's commands with the serial-driver backend behind them and no FTDI library
// anywhere: plan, then a verified apply with its backup, through the instrument on a terminal.
// The commands run in this process, because the backend's sysfs root is the test's own tree.
#include <memory>
#include <string>
#include <vector>

#include "cli.h"
#include "files/backup.h"
#include "platform.h"
#include "services/backup_store.h"
#include "tty_fixture.h"

namespace {

class TtyCli : public ttytest::TtyTest {
 protected:
  // The board is written before Serve, which is given only its path. Byte i is i * 29 + 3 cut to 8
  // bits, so byte 8 is 235 (EB) and bytes 8 to 11 start as EB 08 25 42. They differ from the 02 00
  // 01 00 that the configuration asks for, which is why the first plan has a change to report.
  void SetUp() override {
    TtyTest::SetUp();
    plat::SetDecimalSeparatorOverride('.');
    simfix::WriteFile(ConfPath(), ttytest::kConfYNYN);
    board_.assign(160, '\0');
    for (std::size_t i = 0; i < board_.size(); ++i) board_[i] = static_cast<char>(i * 29 + 3);
    simfix::WriteFile(BoardPath(), board_);
    zosim::InstrumentSpec spec;
    spec.boardDataPath = BoardPath().string();
    Serve(spec);
  }
  void TearDown() override {
    plat::SetDecimalSeparatorOverride('\0');
    TtyTest::TearDown();
  }
  static std::filesystem::path BoardPath() { return simfix::TestDir() / "board.bin"; }
  static std::filesystem::path ConfPath() { return simfix::TestDir() / "Tolvane.conf"; }
  static cli::Options Command(const std::string& name) {
    cli::Options o;
    o.command = name;
    o.json = true;
    o.confFile = ConfPath().string();
    o.backupFile = (simfix::TestDir() / "before.json").string();
    return o;
  }

  std::string board_;
};

// The three runs depend on each other through the board file: the first plan sees a difference and
// leaves it, the apply writes it, and the second plan must then find none, so the exit code goes
// from kExitChangesPending to kExitOk.
TEST_F(TtyCli, PlansThenAppliesVerifiedWithABackup) {
  const cli::Options plan = Command("plan");
  cli::Output planned(plan);
  ASSERT_EQ(cli::RunPlan(plan, planned), cli::kExitChangesPending) << planned.document.dump();
  EXPECT_EQ(simfix::ReadFile(BoardPath()), board_) << "plan writes nothing";

  const cli::Options apply = Command("apply");
  cli::Output applied(apply);
  ASSERT_EQ(cli::RunApply(apply, zo::BackupStore(), applied), cli::kExitOk)
      << applied.document.dump();
  const auto& device = applied.document["devices"][0];
  EXPECT_EQ(device["outcome"], "applied");
  EXPECT_EQ(device["after_8_11"], "02000100");
  std::string expected = board_;
  // The length is passed because the second byte is zero: without it the string would end after
  // the 02, and replace would put one byte in place of four and shorten the expected board by
  // three.
  expected.replace(8, 4, std::string("\x02\x00\x01\x00", 4));
  EXPECT_EQ(ttytest::Hex(simfix::ReadFile(BoardPath())), ttytest::Hex(expected));

  const zo::Backup backup = zo::ParseBackup(simfix::ReadFile(apply.backupFile));
  EXPECT_EQ(backup.serial, "KR7N2P64");
  // board_ still holds the contents from before the apply, so this shows that the backup has the
  // old bytes, not the new ones. It covers the first 128 of the 160 bytes.
  EXPECT_EQ(std::string(backup.bytes.begin(), backup.bytes.end()), board_.substr(0, 128));

  cli::Output again(plan);
  EXPECT_EQ(cli::RunPlan(plan, again), cli::kExitOk) << "already as wanted";
}

}  // namespace

// Two chips of one serial number in two ports of a hub: the kernel's port paths tell them apart
// in the list, a command at one location touches that one only, and its backup says where.
class TtyRack : public ttytest::TtyTest {
 protected:
  // Serve keeps one instrument only and would destroy the first when given the second, so the
  // servers are made here and Bind is called once, after both ports are in the tree.
  void SetUp() override {
    TtyTest::SetUp();
    plat::SetDecimalSeparatorOverride('.');
    simfix::WriteFile(ConfPath(), ttytest::kConfYNYN);
    for (int n = 0; n < 2; ++n) {
      std::string board(160, '\0');
      for (std::size_t i = 0; i < board.size(); ++i) board[i] = static_cast<char>(i * 29 + 3);
      // Bytes 8 to 11 become 00 08 25 42 on board 0 and 01 08 25 42 on board 1, so a restore of
      // the wrong board's backup would show.
      board[8] = static_cast<char>(n);  // same fingerprint, other bytes 8 to 11
      simfix::WriteFile(BoardPath(n), board);
      boards_.push_back(board);
      zosim::InstrumentSpec spec;
      spec.boardDataPath = BoardPath(n).string();
      servers_.push_back(std::make_unique<ttytest::PtyInstrument>(spec));
      ttytest::FakePort port;
      port.node = "ttyUSB" + std::to_string(n);
      port.usbName = n == 0 ? "1-1.2" : "1-1.4";
      port.deviceNumber = 3 + n;
      port.target = servers_.back()->SlavePath();
      system_->Add(port);
    }
    Bind();
  }
  // The terminals go last, as in the base class: its TearDown unloads the driver while they still
  // exist.
  void TearDown() override {
    plat::SetDecimalSeparatorOverride('\0');
    TtyTest::TearDown();
    servers_.clear();
  }
  static std::filesystem::path BoardPath(int n) {
    return simfix::TestDir() / ("board" + std::to_string(n) + ".bin");
  }
  static std::filesystem::path ConfPath() { return simfix::TestDir() / "Tolvane.conf"; }
  static cli::Options Command(const std::string& name, const std::string& location) {
    cli::Options o;
    o.command = name;
    o.json = true;
    o.confFile = ConfPath().string();
    if (!location.empty()) o.location = location;
    return o;
  }
  static std::string Bytes8To11(int n) {
    return ttytest::Hex(simfix::ReadFile(BoardPath(n)).substr(8, 4));
  }

  std::vector<std::unique_ptr<ttytest::PtyInstrument>> servers_;
  std::vector<std::string> boards_;
  // Initialized when the fixture is constructed, before SetUp runs. The applies and the restore
  // share this store, so the restore can find what the applies saved.
  const zo::BackupStore backups_{(simfix::TestDir() / "backups").string()};
};

TEST_F(TtyRack, ListsBothByPortPathAndAppliesAndRestoresTheOneNamed) {
  const cli::Options list = Command("list", "");
  cli::Output listed(list);
  ASSERT_EQ(cli::RunList(list, listed), cli::kExitOk);
  const auto& devices = listed.document["devices"];
  ASSERT_EQ(devices.size(), 2u) << devices;
  EXPECT_EQ(devices[0]["location"], "1-1.2");
  EXPECT_EQ(devices[1]["location"], "1-1.4");
  EXPECT_EQ(devices[0]["serial"], devices[1]["serial"]);
  EXPECT_EQ(devices[0]["fingerprint"], devices[1]["fingerprint"]);
  EXPECT_EQ(devices[1]["shared_fingerprint"], true);

  const cli::Options apply = Command("apply", "1-1.4");
  cli::Output applied(apply);
  ASSERT_EQ(cli::RunApply(apply, backups_, applied), cli::kExitOk) << applied.document.dump();
  EXPECT_EQ(applied.document["devices"][0]["device"]["location"], "1-1.4");
  EXPECT_EQ(Bytes8To11(0), ttytest::Hex(boards_[0].substr(8, 4))) << "the other is untouched";
  EXPECT_EQ(Bytes8To11(1), "02000100");
  const std::string backupPath = applied.document["devices"][0]["backup"].get<std::string>();
  EXPECT_EQ(zo::ParseBackup(simfix::ReadFile(backupPath)).location, "1-1.4");

  // The other one's apply, then the first one's block back by its location.
  const cli::Options applyOther = Command("apply", "1-1.2");
  cli::Output appliedOther(applyOther);
  ASSERT_EQ(cli::RunApply(applyOther, backups_, appliedOther), cli::kExitOk);
  cli::Options restore = Command("restore", "1-1.4");
  // By now the store holds backups of two devices with the same serial number, and the newer one
  // belongs to 1-1.2. The last backup must therefore be picked by location: board 1 gets 01 08 25
  // 42 back, while board 0 keeps 02 00 01 00.
  restore.last = true;
  cli::Output restored(restore);
  ASSERT_EQ(cli::RunRestore(restore, backups_, restored), cli::kExitOk) << restored.document.dump();
  EXPECT_EQ(Bytes8To11(1), ttytest::Hex(boards_[1].substr(8, 4)));
  EXPECT_EQ(Bytes8To11(0), "02000100");

  // A port path with nothing in it.
  const cli::Options nothing = Command("info", "1-1.3");
  cli::Output none(nothing);
  EXPECT_EQ(cli::RunInfo(nothing, none), cli::kExitNoDevice);
}

// zoconfig-cli's commands with the serial-driver backend behind them and no FTDI library
// anywhere: plan, then a verified apply with its backup, through the instrument on a terminal.
// The commands run in this process, because the backend's sysfs root is the test's own tree.
#include <string>

#include "backup.h"
#include "cli.h"
#include "platform.h"
#include "tty_fixture.h"

namespace {

class TtyCli : public ttytest::TtyTest {
 protected:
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

TEST_F(TtyCli, PlansThenAppliesVerifiedWithABackup) {
  const cli::Options plan = Command("plan");
  cli::Output planned(plan);
  ASSERT_EQ(cli::RunPlan(plan, planned), cli::kExitChangesPending) << planned.document.dump();
  EXPECT_EQ(simfix::ReadFile(BoardPath()), board_) << "plan writes nothing";

  const cli::Options apply = Command("apply");
  cli::Output applied(apply);
  ASSERT_EQ(cli::RunApply(apply, zo::BackupStore(), applied), cli::kExitOk) << applied.document.dump();
  const auto& device = applied.document["devices"][0];
  EXPECT_EQ(device["outcome"], "applied");
  EXPECT_EQ(device["after_8_11"], "02000100");
  std::string expected = board_;
  expected.replace(8, 4, std::string("\x02\x00\x01\x00", 4));
  EXPECT_EQ(ttytest::Hex(simfix::ReadFile(BoardPath())), ttytest::Hex(expected));

  const zo::Backup backup = zo::ParseBackup(simfix::ReadFile(apply.backupFile));
  EXPECT_EQ(backup.serial, "KR7N2P64");
  EXPECT_EQ(std::string(backup.bytes.begin(), backup.bytes.end()), board_.substr(0, 128));

  cli::Output again(plan);
  EXPECT_EQ(cli::RunPlan(plan, again), cli::kExitOk) << "already as wanted";
}

}  // namespace

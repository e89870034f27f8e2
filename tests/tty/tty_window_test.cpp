// The window's logic with the serial-driver backend behind it: start-up, Apply and close against
// the instrument on a terminal, and the start-up when the instrument is busy.
#include <string>
#include <vector>

#include "form_hosts.h"
#include "platform.h"
#include "tty_fixture.h"
#include "window/main.h"

namespace {

class TtyWindow : public ttytest::TtyTest {
 protected:
  void SetUp() override {
    TtyTest::SetUp();
    plat::SetDecimalSeparatorOverride('.');
    host_.exePath = (simfix::TestDir() / "zoconfig").string();
    simfix::WriteFile(simfix::TestDir() / kConfFileName, ttytest::kConfYNYN);
    board_.assign(160, '\0');
    for (std::size_t i = 0; i < board_.size(); ++i) board_[i] = static_cast<char>(i * 37 + 11);
    simfix::WriteFile(BoardPath(), board_);
  }
  void TearDown() override {
    plat::SetDecimalSeparatorOverride('\0');
    TtyTest::TearDown();
  }
  static std::filesystem::path BoardPath() { return simfix::TestDir() / "board.bin"; }
  static zosim::InstrumentSpec Spec() {
    zosim::InstrumentSpec spec;
    spec.boardDataPath = BoardPath().string();
    return spec;
  }

  std::string board_;
  testhosts::RecordingHost host_;
};

TEST_F(TtyWindow, AppliesTheConfigurationThroughTheTerminal) {
  Serve(Spec());
  TForm1 form(host_, host_.exePath, zo::BackupStore{});  // no backups
  form.OnCreate();
  ASSERT_TRUE(host_.Boxes().empty()) << host_.Boxes().front();
  ASSERT_TRUE(form.ApplyEnabled());

  form.OnApplyClick();
  EXPECT_EQ(host_.Boxes(), std::vector<std::string>{std::string("plain:") + kTextApplied});
  EXPECT_FALSE(form.ApplyEnabled());
  std::string expected = board_;
  expected.replace(8, 4, std::string("\x02\x00\x01\x00", 4));
  EXPECT_EQ(ttytest::Hex(simfix::ReadFile(BoardPath())), ttytest::Hex(expected));

  form.OnClose();
  // Sign-on, version, four read requests, four write requests with their data, low power.
  const std::string sent = server_->ReceivedHex(2 + 16 + 4 * 36 + 1);
  ASSERT_EQ(sent.size(), 2u * (2 + 16 + 4 * 36 + 1));
  EXPECT_EQ(sent.substr(sent.size() - 2), "2D") << "low power last";
}

TEST_F(TtyWindow, AnInstrumentThatVanishesDuringApplyFailsItAndWritesNothing) {
  Serve(Spec());
  TForm1 form(host_, host_.exePath, zo::BackupStore{});  // no backups
  form.OnCreate();
  ASSERT_TRUE(form.ApplyEnabled());
  // Sign-on and version (2 bytes), two piece requests (8 bytes); the third request is the last
  // thing that reaches the instrument.
  server_->VanishAfter(2 + 12);
  form.OnApplyClick();
  ASSERT_EQ(host_.Boxes().size(), 1u);
  EXPECT_EQ(host_.Boxes()[0].rfind(std::string("plain:") + kTextApplyFailed, 0), 0u)
      << host_.Boxes()[0];
  EXPECT_TRUE(form.ApplyEnabled());
  EXPECT_EQ(simfix::ReadFile(BoardPath()), board_);
  form.OnClose();
}

TEST_F(TtyWindow, ABusyInstrumentIsNotDetectedAtStartUp) {
  Serve(Spec());
  FT_HANDLE other = nullptr;  // another program of ours holds it
  std::array<char, 64> serial{"KR7N2P64"};
  ASSERT_EQ(EntryPoints.FT_OpenEx(serial.data(), kFtOpenBySerialNumber, &other), kFtOk);
  TForm1 form(host_, host_.exePath, zo::BackupStore{});  // no backups
  form.OnCreate();
  EXPECT_EQ(host_.Boxes(), std::vector<std::string>{std::string("plain:") + kTextNotDetected});
  EXPECT_FALSE(form.ApplyEnabled());
  EXPECT_EQ(EntryPoints.FT_Close(other), kFtOk);
  EXPECT_EQ(server_->ReceivedHex(), "");
}

}  // namespace

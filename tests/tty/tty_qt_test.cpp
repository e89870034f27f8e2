// The Linux program's window with no D2XX library at all: the start-up picks the serial-driver
// backend, and a real click on Apply configures the instrument on a terminal.
#include <gtest/gtest.h>

#include <QPushButton>
#include <QtTest/QTest>

#include "main_window.h"
#include "platform.h"
#include "qt_helpers.h"
#include "tty_fixture.h"
#include "window/main.h"

namespace {

// Runs the real Qt window against a simulated instrument on a terminal. Each test starts from the
// base fixture's set-up plus a Qt application and a fixed '.' decimal separator, which is reset
// before the base tears down.
class TtyQtWindow : public ttytest::TtyTest {
 protected:
  void SetUp() override {
    TtyTest::SetUp();
    qttest::EnsureApplication();
    plat::SetDecimalSeparatorOverride('.');
  }
  void TearDown() override {
    plat::SetDecimalSeparatorOverride('\0');
    TtyTest::TearDown();
  }
};

TEST_F(TtyQtWindow, ClickAppliesTheConfigurationThroughTheTerminal) {
  const std::filesystem::path dir = simfix::TestDir();
  simfix::WriteFile(dir / kConfFileName, "Wk9SYWRpcmFkZXouWU5ZTg==\r\n");
  std::string board(160, '\0');
  // Bytes wrap modulo 256 and, as 37 is odd, all 160 differ; bytes 8 to 11 start as 33 58 7D A2,
  // so the write must show.
  for (std::size_t i = 0; i < board.size(); ++i) board[i] = static_cast<char>(i * 37 + 11);
  simfix::WriteFile(dir / "board.bin", board);
  zosim::InstrumentSpec spec;
  spec.boardDataPath = (dir / "board.bin").string();
  Serve(spec);
  ASSERT_EQ(DriverLibrary, nullptr) << "no D2XX library is involved";

  // Created before the window so that a box shown during start-up is caught too.
  qttest::BoxWatcher watcher;
  zoqt::MainWindow window((dir / "zoconfig").string(), zo::BackupStore{});  // no backups
  window.Create();
  ASSERT_TRUE(watcher.Boxes().empty());
  ASSERT_TRUE(window.ApplyButton()->isEnabled());
  window.show();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(&window));

  QTest::mouseClick(window.ApplyButton(), Qt::LeftButton, Qt::NoModifier,
                    window.ApplyButton()->rect().center());
  ASSERT_EQ(watcher.Boxes().size(), 1u);
  EXPECT_EQ(watcher.Boxes()[0].text.toStdString(), kTextApplied);
  EXPECT_FALSE(window.ApplyButton()->isEnabled());
  std::string expected = board;
  // The explicit length 4 keeps the zero bytes; a plain C string would end after 02.
  expected.replace(8, 4, std::string("\x02\x00\x01\x00", 4));
  EXPECT_EQ(ttytest::Hex(simfix::ReadFile(dir / "board.bin")), ttytest::Hex(expected));

  window.close();
  // 163 bytes: sign-on and version, four 4-byte read requests, four writes of 4 + 32 bytes, then
  // low power, which must come last.
  const std::string sent = server_->ReceivedHex(2 + 16 + 4 * 36 + 1);
  ASSERT_EQ(sent.size(), 2u * (2 + 16 + 4 * 36 + 1));
  EXPECT_EQ(sent.substr(sent.size() - 2), "2D");
}

}  // namespace

// The Linux program's window on the simulated instrument: what the user sees at start-up, a real
// click on the real Apply button, the close, the message boxes and the button's two pictures.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include <QAction>
#include <QApplication>
#include <QContextMenuEvent>
#include <QIcon>
#include <QImage>
#include <QMenu>
#include <QPalette>
#include <QPushButton>
#include <QScreen>
#include <QTimer>
#include <QtTest/QTest>

#include "artwork.h"
#include "instrument/D2XXUnit.h"
#include "instrument/usb_base.h"
#include "main_window.h"
#include "message_boxes.h"
#include "platform.h"
#include "program.h"
#include "qt_helpers.h"
#include "sim_fixture.h"
#include "state_folder.h"
#include "test_bytes.h"
#include "window/main.h"
#include "window_layout.h"

namespace {

// The executable is "zoconfig", so the boxes are captioned "Zoconfig".
constexpr const char* kExeName = "zoconfig";
constexpr const char* kTitle = "Zoconfig";

using testbytes::Hex;

std::string Upper(std::string text) {
  std::transform(text.begin(), text.end(), text.begin(),
                 [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
  return text;
}

int CountStartingWith(const std::vector<std::string>& lines, const std::string& prefix) {
  return static_cast<int>(std::count_if(
      lines.begin(), lines.end(), [&](const std::string& l) { return l.rfind(prefix, 0) == 0; }));
}

// Holds a file open for writing the way an editor would, so that the program cannot share it.
class WriteLock {
 public:
  explicit WriteLock(const std::filesystem::path& path)
      : fd_(open(path.c_str(), O_RDWR | O_CLOEXEC)) {
    held_ = fd_ >= 0 && flock(fd_, LOCK_EX | LOCK_NB) == 0;
  }
  ~WriteLock() {
    if (fd_ >= 0) close(fd_);
  }
  WriteLock(const WriteLock&) = delete;
  WriteLock& operator=(const WriteLock&) = delete;
  bool Held() const { return held_; }

 private:
  int fd_;
  bool held_ = false;
};

// Expects what every one of the program's boxes has: the application title, one OK button that
// Enter (the default button) or Esc closes, a place in the middle of the screen.
void ExpectProgramBox(const qttest::SeenBox& box) {
  EXPECT_EQ(box.title.toStdString(), kTitle);
  EXPECT_EQ(box.buttonCount, 1);
  EXPECT_TRUE(box.okIsDefault);
  EXPECT_TRUE(box.okIsEscape);
  EXPECT_TRUE(box.closedByKey);
  const QPoint offset = box.frame.center() - box.screenArea.center();
  EXPECT_LE(offset.manhattanLength(), 2) << "box at " << box.frame.x() << "," << box.frame.y();
}

// ---- The window with the simulated instrument behind it ----------------------------------------

class QtWindow : public simfix::SimTest {
 protected:
  void SetUp() override {
    qttest::EnsureApplication();
    dir_ = simfix::TestDir();
    plat::SetDecimalSeparatorOverride('.');
  }
  void TearDown() override {
    plat::SetDecimalSeparatorOverride('\0');
    simfix::SimTest::TearDown();
  }

  std::string ExePath() const { return (dir_ / kExeName).string(); }
  std::filesystem::path ConfPath() const { return dir_ / kConfFileName; }
  std::filesystem::path BoardPath() const { return dir_ / "board.bin"; }

  void WriteConf(const std::string& firstLine) {
    simfix::WriteFile(ConfPath(), firstLine + "\r\n");
  }

  // 160 bytes of board data that differ from each other, with 0xFF in bytes 8 to 11.
  std::string WriteBoard() {
    std::string board(160, '\0');
    for (std::size_t i = 0; i < board.size(); ++i) {
      board[i] = static_cast<char>((i * 37 + 11) & 0xFF);
    }
    for (std::size_t i = 8; i < 12; ++i) board[i] = '\xFF';
    simfix::WriteFile(BoardPath(), board);
    return board;
  }

  // One instrument on the first serial number with these members, its board data in BoardPath().
  std::string Instrument(const std::string& members = "") const {
    std::string instrument = "\"board_data\": " + simfix::JsonString(BoardPath().string()) +
                             (members.empty() ? "" : ", " + members);
    return R"([{"serial": "KR7N2P64", "description": "ZORadiradez", "instrument": {)" + instrument +
           "}}]";
  }

  // The window made and created the way the program does it.
  std::unique_ptr<zoqt::MainWindow> Start() {
    auto window = std::make_unique<zoqt::MainWindow>(
        ExePath(), zo::BackupStore(testsupport::BackupFolderIn(dir_ / "state").string()));
    window->Create();
    return window;
  }

  static void Show(zoqt::MainWindow& window) {
    window.show();
    EXPECT_TRUE(QTest::qWaitForWindowExposed(&window));
  }

  static void Click(QPushButton* button) {
    QTest::mouseClick(button, Qt::LeftButton, Qt::NoModifier, button->rect().center());
  }

  std::filesystem::path dir_;
};

// ---- Start-up: one box, then the window or the end ---------------------------------------------

enum class Setup {
  kNoConfFile,
  kConfIsFolder,
  kNoUsbSupport,
  kNoDriverLibrary,
  kNoInstrument,
  kSilentPic,
  kProgrammingMode,
  kFirmwareNotNumber,
  kConfHeldByWriter,
};

struct StartRow {
  const char* name;
  Setup setup;
  QMessageBox::Icon icon;
  const char* text;  // nullptr: the file error's own message, which names the file
  bool windowStays;
  bool driverOpened;
};

void PrintTo(const StartRow& row, std::ostream* out) { *out << row.name; }

const StartRow kStartRows[] = {
    {"NoConfFile", Setup::kNoConfFile, QMessageBox::NoIcon, kTextNoConfFile, false, false},
    {"ConfIsFolder", Setup::kConfIsFolder, QMessageBox::NoIcon, kTextNoConfFile, false, false},
    {"NoUsbSupport", Setup::kNoUsbSupport, QMessageBox::Critical, kNoUsbSupportText, true, false},
    {"NoDriverLibrary", Setup::kNoDriverLibrary, QMessageBox::Critical, kNoDriverLibraryText, true,
     false},
    {"NoInstrument", Setup::kNoInstrument, QMessageBox::NoIcon, kTextNotDetected, true, false},
    {"SilentPic", Setup::kSilentPic, QMessageBox::NoIcon, kTextPicAbsent, true, false},
    {"ProgrammingMode", Setup::kProgrammingMode, QMessageBox::NoIcon, kTextProgrammingMode, true,
     false},
    {"FirmwareNotNumber", Setup::kFirmwareNotNumber, QMessageBox::Critical,
     "'x.y.z' is not a valid floating point value.", true, false},
    {"ConfHeldByWriter", Setup::kConfHeldByWriter, QMessageBox::Critical, nullptr, true, true},
};

class QtStartUp : public QtWindow, public ::testing::WithParamInterface<StartRow> {};

TEST_P(QtStartUp, ShowsOneBoxThenTheWindowWithApplyDisabledOrEnds) {
  const StartRow& row = GetParam();
  WriteBoard();
  if (row.setup == Setup::kConfIsFolder) {
    std::filesystem::create_directory(ConfPath());
  } else if (row.setup != Setup::kNoConfFile) {
    WriteConf("Wk9SYWRpcmFkZXouWU5ZTg==");
  }
  switch (row.setup) {
    case Setup::kNoInstrument:
      simfix::UseScenario("[]");
      break;
    case Setup::kSilentPic:
      simfix::UseScenario(Instrument(R"("signon": [])"));
      break;
    case Setup::kProgrammingMode:
      simfix::UseScenario(Instrument(R"("signon": ["PROGPIC"])"));
      break;
    case Setup::kFirmwareNotNumber:
      simfix::UseScenario(Instrument(R"("firmware": "x.y.z")"));
      break;
    default:
      simfix::UseScenario(Instrument());
      break;
  }
  // The transcript of the simulator loaded above witnesses that nothing reaches it when the
  // start-up loads something else instead.
  if (row.setup == Setup::kNoUsbSupport) {
    UnloadDriverLibrary();
    LoadDriverLibraryWith(plat::OsVersion{true, 2, 4, 0}, plat::DriverLibraryFileName());
  } else if (row.setup == Setup::kNoDriverLibrary) {
    UnloadDriverLibrary();
    LoadDriverLibraryWith(plat::OsVersion{}, "libzoconfig-absent-driver.so");
  }
  std::unique_ptr<WriteLock> lock;
  if (row.setup == Setup::kConfHeldByWriter) {
    lock = std::make_unique<WriteLock>(ConfPath());
    ASSERT_TRUE(lock->Held());
  }

  qttest::BoxWatcher watcher;
  const auto window = Start();
  lock.reset();

  ASSERT_EQ(watcher.Boxes().size(), 1u);
  const qttest::SeenBox& box = watcher.Boxes()[0];
  ExpectProgramBox(box);
  EXPECT_EQ(box.icon, row.icon);
  if (row.text != nullptr) {
    EXPECT_EQ(box.text.toStdString(), row.text);
  } else {
    EXPECT_NE(box.text.toStdString().find(kConfFileName), std::string::npos)
        << box.text.toStdString();
    EXPECT_TRUE(box.text.endsWith(QLatin1Char('.')) || box.text.endsWith(QLatin1Char('!')) ||
                box.text.endsWith(QLatin1Char(')')));
  }

  EXPECT_EQ(window->QuitRequested(), !row.windowStays);
  EXPECT_FALSE(window->ApplyButton()->isEnabled());
  EXPECT_EQ(window->Form().DriverOpened, row.driverOpened);
  if (!row.windowStays) {
    EXPECT_EQ(window->Form().Device, nullptr);
    EXPECT_TRUE(simfix::Transcript().empty());
    return;
  }

  Show(*window);
  qttest::SavePicture(*window, "window");
  const std::size_t writesBefore = simfix::WrittenHex().size();
  window->close();
  EXPECT_EQ(window->Form().Device, nullptr);
  const std::vector<std::string> writes = simfix::WrittenHex();
  const std::vector<std::string> transcript = simfix::Transcript();
  if (row.driverOpened) {
    // Low power, then the link closed, once each.
    ASSERT_EQ(writes.size(), writesBefore + 1);
    EXPECT_EQ(Upper(writes.back()), "2D");
    EXPECT_EQ(CountStartingWith(transcript, "FT_Close"), 1);
    ASSERT_FALSE(transcript.empty());
    EXPECT_EQ(transcript.back().rfind("FT_Close", 0), 0u) << "the close comes last";
  } else {
    EXPECT_EQ(writes.size(), writesBefore);
    EXPECT_EQ(CountStartingWith(transcript, "FT_Close"), 0);
  }
  if (row.setup == Setup::kNoUsbSupport || row.setup == Setup::kNoDriverLibrary) {
    EXPECT_TRUE(transcript.empty());
  }
}

INSTANTIATE_TEST_SUITE_P(Rows, QtStartUp, ::testing::ValuesIn(kStartRows),
                         [](const ::testing::TestParamInfo<StartRow>& row) {
                           return std::string(row.param.name);
                         });

// ---- Apply: a real click on the real button ----------------------------------------------------

// Each configuration's first line decodes to "ZORadiradez." followed by the four flag bytes.
struct ApplyRow {
  const char* name;
  const char* confLine;
  const char* firmware;
  std::array<uint8_t, 4> bytes8to11;
  const char* lowPower;
};

void PrintTo(const ApplyRow& row, std::ostream* out) { *out << row.name; }

const ApplyRow kApplyRows[] = {
    {"YNYN", "Wk9SYWRpcmFkZXouWU5ZTg==", "2.05", {0x02, 0x00, 0x01, 0x00}, "2D"},
    {"NNNN", "Wk9SYWRpcmFkZXouTk5OTg==", "1.99", {0x00, 0x00, 0x00, 0x00}, "16"},
    {"NYYY", "Wk9SYWRpcmFkZXouTllZWQ==", "2.00", {0x07, 0x00, 0x00, 0x00}, "2D"},
    {"YYYY", "Wk9SYWRpcmFkZXouWVlZWQ==", "1.05", {0x07, 0x00, 0x01, 0x00}, "16"},
};

class QtApply : public QtWindow, public ::testing::WithParamInterface<ApplyRow> {};

TEST_P(QtApply, ClickWritesTheFlagsDisablesTheButtonAndCloseSendsLowPowerOnce) {
  const ApplyRow& row = GetParam();
  WriteConf(row.confLine);
  const std::string board = WriteBoard();
  simfix::UseScenario(Instrument(std::string(R"("firmware": ")") + row.firmware + "\""));

  qttest::BoxWatcher watcher;
  const auto window = Start();
  EXPECT_TRUE(watcher.Boxes().empty());
  ASSERT_TRUE(window->ApplyButton()->isEnabled());
  Show(*window);
  qttest::SavePicture(*window, "ready");

  Click(window->ApplyButton());

  ASSERT_EQ(watcher.Boxes().size(), 1u);
  ExpectProgramBox(watcher.Boxes()[0]);
  EXPECT_EQ(watcher.Boxes()[0].icon, QMessageBox::NoIcon);
  EXPECT_EQ(watcher.Boxes()[0].text.toStdString(), kTextApplied);
  EXPECT_FALSE(window->ApplyButton()->isEnabled());
  qttest::SavePicture(*window, "applied");

  // Bytes 8 to 11 as the flags say; every other byte as it was.
  std::string expected = board;
  expected.replace(8, 4, std::string(row.bytes8to11.begin(), row.bytes8to11.end()));
  EXPECT_EQ(Hex(simfix::ReadFile(BoardPath())), Hex(expected));

  // Sign-on, version, four reads, four writes carrying the patched block; nothing else.
  std::vector<std::string> exchange = {"00", "19"};
  for (const std::string& request : testbytes::ApplyRequests(expected.substr(0, 128))) {
    exchange.push_back(request);
  }
  std::vector<std::string> writes = simfix::WrittenHex();
  std::transform(writes.begin(), writes.end(), writes.begin(), Upper);
  EXPECT_EQ(writes, exchange);

  // The disabled button takes no click.
  Click(window->ApplyButton());
  EXPECT_EQ(watcher.Boxes().size(), 1u);
  EXPECT_EQ(simfix::WrittenHex().size(), exchange.size());

  window->close();
  writes = simfix::WrittenHex();
  ASSERT_EQ(writes.size(), exchange.size() + 1);
  EXPECT_EQ(Upper(writes.back()), row.lowPower);
  const std::vector<std::string> transcript = simfix::Transcript();
  EXPECT_EQ(CountStartingWith(transcript, "FT_Close"), 1);
  ASSERT_FALSE(transcript.empty());
  EXPECT_EQ(transcript.back().rfind("FT_Close", 0), 0u) << "the close comes last";
}

INSTANTIATE_TEST_SUITE_P(Flags, QtApply, ::testing::ValuesIn(kApplyRows),
                         [](const ::testing::TestParamInfo<ApplyRow>& row) {
                           return std::string(row.param.name);
                         });

// An apply that failed says so with the connection's reason on a line of its own, writes nothing
// it cannot trust, keeps the button enabled, and the next click starts afresh.
struct FailedApplyRow {
  const char* name;
  const char* fault;
  const char* reason;   // nullptr: any reason
  bool boardUntouched;  // false: a piece whose acknowledgement got lost may still have landed
};

void PrintTo(const FailedApplyRow& row, std::ostream* out) { *out << row.name; }

const FailedApplyRow kFailedApplyRows[] = {
    {"WriteNotAcknowledged", R"({"command": 38, "occurrence": 1, "kind": "no_ack"})",
     "No ACK byte returned. (WritePcbIDData())", false},
    {"ShortRead", R"({"command": 37, "occurrence": 2, "kind": "short_reply", "bytes": 10})",
     "Incorrect number of bytes returned.", true},
};

class QtFailedApply : public QtWindow, public ::testing::WithParamInterface<FailedApplyRow> {};

TEST_P(QtFailedApply, ShowsTheErrorAndTheReasonAndLeavesApplyEnabled) {
  const FailedApplyRow& row = GetParam();
  WriteConf("Wk9SYWRpcmFkZXouWU5ZTg==");
  const std::string board = WriteBoard();
  simfix::UseScenario(Instrument(std::string(R"("faults": [)") + row.fault + "]"));

  qttest::BoxWatcher watcher;
  const auto window = Start();
  Show(*window);
  Click(window->ApplyButton());

  ASSERT_EQ(watcher.Boxes().size(), 1u);
  const qttest::SeenBox& box = watcher.Boxes()[0];
  ExpectProgramBox(box);
  EXPECT_EQ(box.icon, QMessageBox::NoIcon);
  const std::string prefix = std::string(kTextApplyFailed) + "\n";
  const std::string text = box.text.toStdString();
  ASSERT_EQ(text.rfind(prefix, 0), 0u) << text;
  if (row.reason != nullptr) {
    EXPECT_EQ(text.substr(prefix.size()), row.reason);
  } else {
    EXPECT_FALSE(text.substr(prefix.size()).empty());
  }
  EXPECT_TRUE(window->ApplyButton()->isEnabled());
  qttest::SavePicture(*window, "after-error");
  if (row.boardUntouched) {
    EXPECT_EQ(Hex(simfix::ReadFile(BoardPath())), Hex(board));
    for (const std::string& write : simfix::WrittenHex()) {
      EXPECT_NE(Upper(write).rfind("26", 0), 0u) << "a write after a failed read: " << write;
    }
  }

  // The fault was a one-off: the second click reads the block again and applies it.
  const std::size_t writesBefore = simfix::WrittenHex().size();
  Click(window->ApplyButton());
  ASSERT_EQ(watcher.Boxes().size(), 2u);
  EXPECT_EQ(watcher.Boxes()[1].text.toStdString(), kTextApplied);
  EXPECT_FALSE(window->ApplyButton()->isEnabled());
  const std::vector<std::string> writes = simfix::WrittenHex();
  ASSERT_GT(writes.size(), writesBefore);
  EXPECT_EQ(Upper(writes[writesBefore]), "25000020");
  std::string expected = board;
  expected.replace(8, 4, std::string("\x02\x00\x01\x00", 4));
  EXPECT_EQ(Hex(simfix::ReadFile(BoardPath())), Hex(expected));
}

INSTANTIATE_TEST_SUITE_P(Faults, QtFailedApply, ::testing::ValuesIn(kFailedApplyRows),
                         [](const ::testing::TestParamInfo<FailedApplyRow>& row) {
                           return std::string(row.param.name);
                         });

// ---- The program's whole run -------------------------------------------------------------------

// Records every main window that was shown.
class ShownWindows : public QObject {
 public:
  ShownWindows() { QApplication::instance()->installEventFilter(this); }
  ~ShownWindows() override { QApplication::instance()->removeEventFilter(this); }
  ShownWindows(const ShownWindows&) = delete;
  ShownWindows& operator=(const ShownWindows&) = delete;
  int count = 0;

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override {
    if (event->type() == QEvent::Show && dynamic_cast<zoqt::MainWindow*>(watched) != nullptr) {
      ++count;
    }
    return false;
  }
};

class QtProgram : public QtWindow {
 protected:
  // The simulator is found by the program's own driver start-up, beside the executable; it reads
  // its scenario from the environment at its first call.
  void UseScenarioFromEnvironment(const std::string& devices) {
    const std::filesystem::path scenario = dir_ / "scenario.json";
    simfix::WriteFile(scenario,
                      "{\"transcript\": " + simfix::JsonString(simfix::TranscriptPath().string()) +
                          ", \"devices\": " + devices + "}\n");
    setenv("ZOSIM_SCENARIO", scenario.c_str(), 1);
  }
  void TearDown() override {
    unsetenv("ZOSIM_SCENARIO");
    QtWindow::TearDown();
  }
};

TEST_F(QtProgram, WithoutConfigurationFileEndsAfterTheBoxWithoutShowingTheWindow) {
  WriteBoard();
  UseScenarioFromEnvironment(Instrument());
  qttest::BoxWatcher watcher;
  ShownWindows shown;

  EXPECT_EQ(zoqt::RunProgram(ExePath()), 0);

  ASSERT_EQ(watcher.Boxes().size(), 1u);
  EXPECT_EQ(watcher.Boxes()[0].text.toStdString(), kTextNoConfFile);
  EXPECT_EQ(shown.count, 0);
  EXPECT_TRUE(simfix::Transcript().empty());
  EXPECT_EQ(DriverLibrary, nullptr);
}

TEST_F(QtProgram, RunsFromDriverStartUpThroughApplyAndCloseToDriverShutDown) {
  WriteConf("Wk9SYWRpcmFkZXouWU5ZTg==");
  const std::string board = WriteBoard();
  UseScenarioFromEnvironment(Instrument());
  qttest::BoxWatcher watcher;
  ShownWindows shown;

  // Once the window is up: picture, Apply, then the close box.
  bool clicked = false;
  QTimer user;
  user.setInterval(20);
  QObject::connect(&user, &QTimer::timeout, [&] {
    if (QApplication::activeModalWidget() != nullptr) return;
    for (QWidget* top : QApplication::topLevelWidgets()) {
      auto* window = dynamic_cast<zoqt::MainWindow*>(top);
      if (window == nullptr || !window->isVisible()) continue;
      if (!clicked) {
        qttest::SavePicture(*window, "program-window");
        clicked = true;
        QTest::mouseClick(window->ApplyButton(), Qt::LeftButton);
      } else {
        window->close();
      }
      return;
    }
  });
  user.start();
  // Should the window never come up, end the loop rather than wait for ever.
  QTimer giveUp;
  giveUp.setSingleShot(true);
  QObject::connect(&giveUp, &QTimer::timeout, [] { QApplication::closeAllWindows(); });
  giveUp.start(30000);

  EXPECT_EQ(zoqt::RunProgram(ExePath()), 0);
  user.stop();

  EXPECT_EQ(shown.count, 1);
  EXPECT_TRUE(clicked);
  ASSERT_EQ(watcher.Boxes().size(), 1u);
  EXPECT_EQ(watcher.Boxes()[0].text.toStdString(), kTextApplied);
  std::string expected = board;
  expected.replace(8, 4, std::string("\x02\x00\x01\x00", 4));
  EXPECT_EQ(Hex(simfix::ReadFile(BoardPath())), Hex(expected));
  const std::vector<std::string> writes = simfix::WrittenHex();
  ASSERT_FALSE(writes.empty());
  EXPECT_EQ(Upper(writes.back()), "2D");
  EXPECT_EQ(CountStartingWith(simfix::Transcript(), "FT_Close"), 1);
  EXPECT_EQ(DriverLibrary, nullptr) << "the driver library is shut down at the end";
}

// ---- The window's layout -----------------------------------------------------------------------

TEST_F(QtWindow, FollowsTheStoredLayoutScaledToTheScreen) {
  zoqt::MainWindow window(ExePath(), zo::BackupStore{});  // no backups
  Show(window);
  qttest::SavePicture(window, "layout");

  EXPECT_EQ(window.windowTitle().toStdString(), kWindowCaption);
  const double dpi = window.screen()->logicalDotsPerInch();
  // The offscreen screen has 96 dots per inch: four fifths of the design.
  ASSERT_DOUBLE_EQ(dpi, 96.0);
  EXPECT_EQ(window.size(), QSize(247, 46));
  EXPECT_EQ(window.ApplyButton()->geometry(), QRect(6, 13, 231, 20));
  const QPoint offset =
      window.frameGeometry().center() - window.screen()->availableGeometry().center();
  EXPECT_LE(offset.manhattanLength(), 2);

  QPushButton* button = window.ApplyButton();
  EXPECT_EQ(button->text().toStdString(), kApplyCaption);
  EXPECT_EQ(button->objectName(), QStringLiteral("BitBtn1"));
  EXPECT_FALSE(button->isEnabled());
  EXPECT_EQ(button->iconSize(), QSize(16, 16));
  EXPECT_EQ(window.font().family(), QStringLiteral("Arial"));
  EXPECT_EQ(window.font().pointSize(), 8);
  EXPECT_EQ(window.palette().color(QPalette::Window), window.palette().color(QPalette::Button));
  EXPECT_TRUE(window.windowIcon().availableSizes().contains(QSize(32, 32)));
  window.close();
}

struct ScaleRow {
  double dpi;
  int design;
  int expected;
};

TEST(QtLayoutScaling, DesignPixelsFollowTheScreenResolution) {
  const ScaleRow rows[] = {
      {120.0, 289, 289}, {96.0, 289, 231}, {96.0, 25, 20}, {144.0, 289, 347},
      {192.0, 317, 507}, {72.0, 16, 10},   {0.0, 25, 25},
  };
  for (const ScaleRow& row : rows) {
    EXPECT_EQ(zoqt::ScaleFromDesign(row.design, row.dpi), row.expected)
        << row.design << " at " << row.dpi << " dpi";
  }
  // The client area is the outer size less the frame: 309 by 58 at the design resolution.
  EXPECT_EQ(zoqt::ClientSizeFor(120.0), QSize(309, 58));
}

// ---- The message boxes -------------------------------------------------------------------------

TEST(QtMessageBoxes, LongTextWrapsAndEscClosesTheBox) {
  qttest::EnsureApplication();
  qttest::BoxWatcher watcher(qttest::BoxWatcher::Key::kEscape);
  QString text;
  for (int i = 0; i < 40; ++i) text += QStringLiteral("ZORadiradez ");
  zoqt::ShowPlainBox(QString::fromLatin1(kTitle), text.trimmed());

  ASSERT_EQ(watcher.Boxes().size(), 1u);
  const qttest::SeenBox& box = watcher.Boxes()[0];
  ExpectProgramBox(box);
  EXPECT_EQ(box.icon, QMessageBox::NoIcon);
  EXPECT_TRUE(box.wordWrap);
  EXPECT_LT(box.frame.width(), box.screenArea.width());
}

TEST(QtMessageBoxes, TheCoreErrorDialogsBecomeErrorBoxes) {
  qttest::EnsureApplication();
  const plat::ErrorDialogHandler previous = plat::SetErrorDialogHandler(&zoqt::ErrorDialogHandler);
  qttest::BoxWatcher watcher;
  // Markup in a message is shown as it stands.
  plat::ShowErrorDialog(kTitle, "FT_Read failed: <b>4</b>");
  plat::SetErrorDialogHandler(previous);

  ASSERT_EQ(watcher.Boxes().size(), 1u);
  ExpectProgramBox(watcher.Boxes()[0]);
  EXPECT_EQ(watcher.Boxes()[0].icon, QMessageBox::Critical);
  EXPECT_EQ(watcher.Boxes()[0].text.toStdString(), "FT_Read failed: <b>4</b>");
}

// ---- The button's two pictures -----------------------------------------------------------------

// Each shown image must be its half of the bitmap with the transparent colour see-through and
// every other pixel as drawn.
void ExpectImageIsHalf(const QImage& shown, const QImage& bitmap, int half, const char* what) {
  ASSERT_EQ(shown.size(), QSize(16, 16)) << what;
  const QRgb transparent = bitmap.pixel(0, bitmap.height() - 1) & RGB_MASK;
  int clear = 0;
  for (int y = 0; y < 16; ++y) {
    for (int x = 0; x < 16; ++x) {
      const QRgb drawn = bitmap.pixel(16 * half + x, y);
      const QRgb pixel = shown.pixel(x, y);
      if ((drawn & RGB_MASK) == transparent) {
        EXPECT_EQ(qAlpha(pixel), 0) << what << " at " << x << "," << y;
        ++clear;
      } else {
        EXPECT_EQ(pixel, drawn | 0xFF000000u) << what << " at " << x << "," << y;
      }
    }
  }
  EXPECT_GT(clear, 0) << what << ": the picture has a background";
  EXPECT_LT(clear, 256) << what << ": the picture is not empty";
}

TEST(QtButtonGlyph, EnabledAndDisabledImagesAreTheBitmapsTwoHalves) {
  qttest::EnsureApplication();
  const QImage bitmap = zoqt::LoadGlyphBitmap();
  ASSERT_FALSE(bitmap.isNull()) << "the glyph is not built into the program";
  EXPECT_EQ(bitmap.size(), QSize(32, 16));
  EXPECT_EQ(bitmap.pixel(0, 15) & RGB_MASK, qRgb(128, 0, 128) & RGB_MASK);

  zoqt::MainWindow window("/opt/zoconfig/bin/zoconfig", zo::BackupStore{});
  const QIcon icon = window.ApplyButton()->icon();
  const QImage normal =
      icon.pixmap(QSize(16, 16), QIcon::Normal).toImage().convertToFormat(QImage::Format_ARGB32);
  const QImage disabled =
      icon.pixmap(QSize(16, 16), QIcon::Disabled).toImage().convertToFormat(QImage::Format_ARGB32);
  ExpectImageIsHalf(normal, bitmap, 0, "enabled");
  ExpectImageIsHalf(disabled, bitmap, 1, "disabled");
  EXPECT_NE(normal, disabled);
  qttest::SavePicture(normal.scaled(128, 128), "glyph-enabled");
  qttest::SavePicture(disabled.scaled(128, 128), "glyph-disabled");

  // The button draws the one for its state.
  window.ApplyButton()->setEnabled(true);
  qttest::SavePicture(*window.ApplyButton(), "button-enabled");
  window.ApplyButton()->setEnabled(false);
  qttest::SavePicture(*window.ApplyButton(), "button-disabled");
}

TEST(QtButtonGlyph, TheBottomLeftPixelsColourIsTheTransparentOneInBothImages) {
  // A 4x2 bitmap: two 2x2 images; green at the bottom left, so green is transparent, and the
  // purple pixel stays as drawn.
  const QRgb white = qRgb(255, 255, 255);
  const QRgb green = qRgb(0, 128, 0);
  const QRgb purple = qRgb(128, 0, 128);
  QImage bitmap(4, 2, QImage::Format_RGB32);
  bitmap.fill(white);
  bitmap.setPixel(0, 1, green);
  bitmap.setPixel(3, 0, green);
  bitmap.setPixel(1, 1, purple);

  const QImage first = zoqt::GlyphImage(bitmap, 0, 2);
  const QImage second = zoqt::GlyphImage(bitmap, 1, 2);
  ASSERT_EQ(first.size(), QSize(2, 2));
  EXPECT_EQ(qAlpha(first.pixel(0, 1)), 0);
  EXPECT_EQ(first.pixel(1, 1), purple);
  EXPECT_EQ(first.pixel(0, 0), white);
  EXPECT_EQ(qAlpha(second.pixel(1, 0)), 0);
  EXPECT_EQ(second.pixel(0, 1), white);

  EXPECT_TRUE(zoqt::GlyphImage(bitmap, 2, 2).isNull());
  EXPECT_TRUE(zoqt::GlyphImage(QImage(), 0, 2).isNull());
  EXPECT_TRUE(zoqt::GlyphIcon(QImage()).isNull());
}

// ---- The backup menu ----------------------------------------------------------------------------
// What the Windows program adds to its system menu is a context menu here: right click or the
// menu key.

enum class MenuOpener { kRightClick, kRightClickOnTheButton, kMenuKey };

struct UndoRow {
  const char* name;
  MenuOpener opener;
};

void PrintTo(const UndoRow& row, std::ostream* out) { *out << row.name; }

// Once the next menu is shown: notes whether it has the item and whether it is enabled, and
// chooses it with Enter when it is (else closes the menu).
struct MenuPick {
  bool seen = false;
  bool enabled = false;
  QTimer timer;
};

void PickFromNextMenu(const char* caption, MenuPick& pick) {
  pick.timer.setInterval(20);
  QObject::connect(&pick.timer, &QTimer::timeout, [caption, &pick] {
    auto* menu = qobject_cast<QMenu*>(QApplication::activePopupWidget());
    if (menu == nullptr || !menu->isVisible()) return;
    pick.timer.stop();
    for (QAction* action : menu->actions()) {
      if (action->text() != QString::fromUtf8(caption)) continue;
      pick.seen = true;
      pick.enabled = action->isEnabled();
      if (pick.enabled) {
        menu->setActiveAction(action);
        QTest::keyClick(menu, Qt::Key_Return);
        return;
      }
    }
    menu->close();
  });
  pick.timer.start();
}

// A right click near the window's top-left corner, through the window system as a user's is, so
// that Qt makes the context menu event of it.
void RightClick(zoqt::MainWindow& window) {
  QTest::mouseClick(window.windowHandle(), Qt::RightButton, Qt::NoModifier, QPoint(3, 3));
}

class QtUndo : public QtWindow, public ::testing::WithParamInterface<UndoRow> {};

TEST_P(QtUndo, ContextMenuUndoPutsBackWhatTheApplyOverwrote) {
  WriteConf("Wk9SYWRpcmFkZXouWU5ZTg==");  // YNYN
  const std::string board = WriteBoard();
  simfix::UseScenario(Instrument());
  const auto window = Start();
  Show(*window);
  {
    qttest::BoxWatcher watcher;
    Click(window->ApplyButton());
    ASSERT_EQ(watcher.Boxes().size(), 1u);
  }
  ASSERT_NE(Hex(simfix::ReadFile(BoardPath())), Hex(board));

  qttest::BoxWatcher watcher(qttest::BoxWatcher::Key::kYes);
  MenuPick pick;
  PickFromNextMenu(kUndoItemCaption, pick);
  if (GetParam().opener == MenuOpener::kRightClick) {
    RightClick(*window);
  } else if (GetParam().opener == MenuOpener::kRightClickOnTheButton) {
    // The button, disabled by the Apply, is most of the window.
    QTest::mouseClick(window->windowHandle(), Qt::RightButton, Qt::NoModifier,
                      window->ApplyButton()->geometry().center());
  } else {
    // The menu key: the platform (xcb) turns it into a keyboard context menu event for the widget
    // with the focus, which Qt's offscreen platform does not do; so the event is sent here.
    QWidget* focus = QApplication::focusWidget() != nullptr ? QApplication::focusWidget()
                                                            : static_cast<QWidget*>(window.get());
    QContextMenuEvent event(QContextMenuEvent::Keyboard, focus->rect().center(),
                            focus->mapToGlobal(focus->rect().center()));
    QApplication::sendEvent(focus, &event);
  }

  EXPECT_TRUE(pick.seen);
  EXPECT_TRUE(pick.enabled);
  // The question (Yes and No, the warning icon), then the outcome in a plain box.
  ASSERT_EQ(watcher.Boxes().size(), 2u);
  const qttest::SeenBox& question = watcher.Boxes()[0];
  EXPECT_EQ(question.title.toStdString(), kTitle);
  EXPECT_EQ(question.icon, QMessageBox::Warning);
  EXPECT_EQ(question.buttonCount, 2);
  EXPECT_TRUE(question.text.startsWith(QStringLiteral("Undo the last apply?")))
      << question.text.toStdString();
  const qttest::SeenBox& outcome = watcher.Boxes()[1];
  ExpectProgramBox(outcome);
  EXPECT_EQ(outcome.icon, QMessageBox::NoIcon);
  EXPECT_TRUE(outcome.text.startsWith(QStringLiteral("The last apply is undone")))
      << outcome.text.toStdString();
  EXPECT_EQ(Hex(simfix::ReadFile(BoardPath())), Hex(board));
  // The Apply button stays as the Apply left it.
  EXPECT_FALSE(window->ApplyButton()->isEnabled());
}

INSTANTIATE_TEST_SUITE_P(
    Menu, QtUndo,
    ::testing::Values(UndoRow{"RightClick", MenuOpener::kRightClick},
                      UndoRow{"RightClickOnTheButton", MenuOpener::kRightClickOnTheButton},
                      UndoRow{"MenuKey", MenuOpener::kMenuKey}),
    [](const ::testing::TestParamInfo<UndoRow>& row) { return std::string(row.param.name); });

TEST_F(QtWindow, BackupMenuItemsAreDisabledWithoutAnInstrument) {
  WriteConf("Wk9SYWRpcmFkZXouWU5ZTg==");
  simfix::UseScenario("[]");
  std::unique_ptr<zoqt::MainWindow> window;
  {
    qttest::BoxWatcher watcher;
    window = Start();
  }
  Show(*window);
  MenuPick undo;
  PickFromNextMenu(kUndoItemCaption, undo);
  RightClick(*window);
  MenuPick folder;
  PickFromNextMenu(kOpenBackupFolderCaption, folder);
  RightClick(*window);
  EXPECT_TRUE(undo.seen);
  EXPECT_FALSE(undo.enabled);
  EXPECT_TRUE(folder.seen);
  EXPECT_FALSE(folder.enabled);
}

}  // namespace

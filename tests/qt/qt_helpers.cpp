#include "qt_helpers.h"

#include <filesystem>
#include <memory>

#include <gtest/gtest.h>

#include <QAbstractButton>
#include <QApplication>
#include <QLabel>
#include <QPointer>
#include <QPushButton>
#include <QScreen>
#include <QtTest/QTest>

namespace qttest {

namespace {

// Polls this often for a box; a box that a key press did not close is closed after this many
// polls so that a broken box fails the test instead of hanging it.
constexpr int kPollMs = 10;
constexpr int kPollsBeforeForcedClose = 100;

std::string PictureName(const std::string& label) {
  const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
  std::string name = info != nullptr ? std::string(info->test_suite_name()) + "." + info->name()
                                     : std::string("outside-test");
  name += "-" + label + ".png";
  for (char& c : name) {
    if (c == '/' || c == ' ') c = '_';
  }
  return name;
}

// The test program's application object: made by the first test that needs it, destroyed when
// all tests have run (Qt's own globals are gone by the time static objects are destroyed).
std::unique_ptr<QApplication>& Application() {
  static std::unique_ptr<QApplication> app;
  return app;
}

class ApplicationKeeper : public ::testing::EmptyTestEventListener {
 public:
  void OnTestProgramEnd(const ::testing::UnitTest& /*unit_test*/) override {
    Application().reset();
  }
};

}  // namespace

void EnsureApplication() {
  if (QApplication::instance() == nullptr) {
    // Qt keeps referring to these for the application's life.
    static int argc = 1;
    static char name[] = "qt_window_tests";
    static char* argv[] = {name, nullptr};
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) {
      qputenv("QT_QPA_PLATFORM", "offscreen");
    }
    Application() = std::make_unique<QApplication>(argc, argv);
    static const bool listening = [] {
      ::testing::UnitTest::GetInstance()->listeners().Append(new ApplicationKeeper);
      return true;
    }();
    (void)listening;
  }
}

void SavePicture(const QImage& picture, const std::string& label) {
  const std::filesystem::path folder = ZO_QT_PICTURE_DIR;
  std::error_code ignored;
  std::filesystem::create_directories(folder, ignored);
  const std::filesystem::path file = folder / PictureName(label);
  EXPECT_TRUE(picture.save(QString::fromStdString(file.string()), "PNG")) << file;
}

void SavePicture(QWidget& widget, const std::string& label) {
  SavePicture(widget.grab().toImage(), label);
}

BoxWatcher::BoxWatcher(Key key) : key_(key) {
  EnsureApplication();
  timer_.setInterval(kPollMs);
  QObject::connect(&timer_, &QTimer::timeout, [this] { Poll(); });
  timer_.start();
}

BoxWatcher::~BoxWatcher() { timer_.stop(); }

void BoxWatcher::Poll() {
  auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget());
  if (!stuck_.isNull()) {
    // A box that the key press did not close: close it after a while, so that the test fails
    // instead of hanging.
    if (stuck_->isVisible() && ++stuckPolls_ >= kPollsBeforeForcedClose) {
      stuck_->done(QMessageBox::Ok);
    }
    if (!stuck_->isVisible()) stuck_ = nullptr;
    return;
  }
  if (box == nullptr || !box->isVisible()) {
    return;
  }

  SeenBox seen;
  seen.title = box->windowTitle();
  seen.text = box->text();
  seen.icon = box->icon();
  const QList<QAbstractButton*> buttons = box->buttons();
  seen.buttonCount = static_cast<int>(buttons.size());
  if (buttons.size() == 1 && box->standardButton(buttons.front()) == QMessageBox::Ok) {
    seen.okIsDefault = box->defaultButton() == buttons.front();
    seen.okIsEscape = box->escapeButton() == buttons.front();
  }
  if (const auto* label = box->findChild<QLabel*>(QStringLiteral("qt_msgbox_label"))) {
    seen.wordWrap = label->wordWrap();
  }
  seen.frame = box->frameGeometry();
  if (const QScreen* screen = box->screen()) {
    seen.screenArea = screen->availableGeometry();
  }
  boxes_.push_back(seen);
  SavePicture(*box, "box" + std::to_string(boxes_.size()));

  if (QAbstractButton* yes = box->button(QMessageBox::Yes); key_ == Key::kYes && yes != nullptr) {
    yes->click();
  } else {
    QTest::keyClick(box, key_ == Key::kEscape ? Qt::Key_Escape : Qt::Key_Return);
  }
  boxes_.back().closedByKey = !box->isVisible();
  if (box->isVisible()) {
    stuck_ = box;
    stuckPolls_ = 0;
  }
}

}  // namespace qttest

// Helpers for driving the Linux program's window in a test: the Qt application object, a watcher
// that answers the modal message boxes the way a user would and records what they showed, and
// pictures of windows saved beside the test results.
#pragma once

#include <string>
#include <vector>

#include <QImage>
#include <QMessageBox>
#include <QPoint>
#include <QPointer>
#include <QRect>
#include <QString>
#include <QTimer>
#include <QWidget>

namespace qttest {

// The QApplication of the test program, made on first use (offscreen unless the environment
// names another platform).
void EnsureApplication();

// Saves a picture of the widget as <picture folder>/<current test>-<label>.png.
void SavePicture(const QImage& picture, const std::string& label);
void SavePicture(QWidget& widget, const std::string& label);

// What one message box showed.
struct SeenBox {
  QString title;
  QString text;
  QMessageBox::Icon icon = QMessageBox::NoIcon;
  int buttonCount = 0;
  bool okIsDefault = false;  // the one button is an OK button and the default button
  bool okIsEscape = false;   // ... and the button that Esc presses
  bool wordWrap = false;     // the text label wraps
  QRect frame;               // where the box stood
  QRect screenArea;          // the available area of its screen
  bool closedByKey = false;  // the key press closed it
};

// While it exists, answers every modal message box by pressing a key (Enter or Esc), after
// recording it and saving its picture; with kYes, a box with a Yes button is answered Yes (the
// button clicked) and any other with Enter.
class BoxWatcher {
 public:
  enum class Key { kEnter, kEscape, kYes };
  explicit BoxWatcher(Key key = Key::kEnter);
  ~BoxWatcher();
  BoxWatcher(const BoxWatcher&) = delete;
  BoxWatcher& operator=(const BoxWatcher&) = delete;

  const std::vector<SeenBox>& Boxes() const { return boxes_; }

 private:
  void Poll();

  Key key_;
  QTimer timer_;
  std::vector<SeenBox> boxes_;
  QPointer<QMessageBox> stuck_;  // a box that the key press left open
  int stuckPolls_ = 0;
};

}  // namespace qttest

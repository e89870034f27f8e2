// The program's two kinds of modal message: the plain message box and the error box. Both are
// captioned with the application title, centred on the screen, and carry one OK button that is
// both the default button and the one Esc presses.
#pragma once

#include <string>

#include <QMessageBox>
#include <QString>

namespace zoqt {

// A message box that places itself in the middle of its screen when shown, whether or not
// another window is active.
class CentredMessageBox : public QMessageBox {
 public:
  CentredMessageBox(QMessageBox::Icon icon, const QString& title, const QString& text);

 protected:
  void showEvent(QShowEvent* event) override;
};

// The plain message box: no icon.
void ShowPlainBox(const QString& title, const QString& text);
// The error box: the critical (stop) icon. The text is shown as given.
void ShowErrorBox(const QString& title, const QString& text);

// For plat::SetErrorDialogHandler: the core's own error dialogs as error boxes.
void ErrorDialogHandler(const std::string& title, const std::string& text);

}  // namespace zoqt

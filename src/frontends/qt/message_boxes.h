// The program's two kinds of modal message: the plain message box and the error box. Both are
// captioned with the application title, centred on the screen, and carry one OK button that is
// both the default button and the one Esc presses.
#pragma once

#include <string>

#include <QMessageBox>
#include <QString>

namespace zoqt {

// A message box that places itself in the middle of its screen when shown, whether or not
// another window is active. Its buttons: OK, or for a question Yes and No (No the default and
// the one Esc presses).
class CentredMessageBox : public QMessageBox {
 public:
  enum class Buttons { kOk, kYesNo };
  CentredMessageBox(QMessageBox::Icon icon, const QString& title, const QString& text,
                    Buttons buttons = Buttons::kOk);

 protected:
  void showEvent(QShowEvent* event) override;
};

// The plain message box: no icon.
void ShowPlainBox(const QString& title, const QString& text);
// The error box: the critical (stop) icon. The text is shown as given.
void ShowErrorBox(const QString& title, const QString& text);
// A question with Yes and No and the warning icon; true for Yes.
bool AskYesNo(const QString& title, const QString& text);

// For plat::SetErrorDialogHandler: the core's own error dialogs as error boxes.
void ErrorDialogHandler(const std::string& title, const std::string& text);

}  // namespace zoqt

#include "message_boxes.h"

#include <string>

#include <QGuiApplication>
#include <QPushButton>
#include <QScreen>

namespace zoqt {

CentredMessageBox::CentredMessageBox(QMessageBox::Icon icon, const QString& title,
                                     const QString& text, Buttons buttons)
    : QMessageBox(icon, title, text, QMessageBox::NoButton) {
  // The text is shown as plain text: a message never turns into markup.
  setTextFormat(Qt::PlainText);
  if (buttons == Buttons::kYesNo) {
    addButton(QMessageBox::Yes);
    QPushButton* no = addButton(QMessageBox::No);
    setDefaultButton(no);
    setEscapeButton(no);
    return;
  }
  QPushButton* ok = addButton(QMessageBox::Ok);
  setDefaultButton(ok);
  setEscapeButton(ok);
}

void CentredMessageBox::showEvent(QShowEvent* event) {
  // The base class sizes the box (wrapping long text) and then places it; the middle of the
  // screen is where it goes.
  QMessageBox::showEvent(event);
  QScreen* where = screen() != nullptr ? screen() : QGuiApplication::primaryScreen();
  if (where == nullptr) {
    return;
  }
  QRect frame = frameGeometry();
  frame.moveCenter(where->availableGeometry().center());
  move(frame.topLeft());
}

void ShowPlainBox(const QString& title, const QString& text) {
  CentredMessageBox box(QMessageBox::NoIcon, title, text);
  box.exec();
}

void ShowErrorBox(const QString& title, const QString& text) {
  CentredMessageBox box(QMessageBox::Critical, title, text);
  box.exec();
}

bool AskYesNo(const QString& title, const QString& text) {
  CentredMessageBox box(QMessageBox::Warning, title, text, CentredMessageBox::Buttons::kYesNo);
  box.exec();
  return box.clickedButton() == box.button(QMessageBox::Yes);
}

void ErrorDialogHandler(const std::string& title, const std::string& text) {
  ShowErrorBox(QString::fromStdString(title), QString::fromStdString(text));
}

}  // namespace zoqt

#include "main_window.h"

#include <utility>

#include <QAction>
#include <QCloseEvent>
#include <QContextMenuEvent>
#include <QCoreApplication>
#include <QDesktopServices>
#include <QEvent>
#include <QFileInfo>
#include <QFont>
#include <QGuiApplication>
#include <QMenu>
#include <QPalette>
#include <QScreen>
#include <QShowEvent>
#include <QUrl>

#include "artwork.h"
#include "message_boxes.h"
#include "platform.h"
#include "window/form_layout.h"
#include "window_layout.h"

namespace zoqt {

namespace {

double LogicalDpiOf(const QWidget& widget) {
  const QScreen* where = widget.screen();
  if (where == nullptr) {
    where = QGuiApplication::primaryScreen();
  }
  return where != nullptr ? where->logicalDotsPerInch() : 0.0;
}

}  // namespace

QString ApplicationTitleFor(const std::string& exePath) {
  // Only the file name matters, whatever separator the path uses.
  const QString fileName = QFileInfo(QString::fromStdString(exePath)).fileName();
  QString title = QString::fromStdString(ApplicationTitle(fileName.toStdString()));
  // Programs on Linux have lower-case file names; the title still starts with a capital, as it
  // does for the Windows program ("zoconfig" gives "Zoconfig").
  if (!title.isEmpty() && title.front() >= QLatin1Char('a') && title.front() <= QLatin1Char('z')) {
    title.front() = title.front().toUpper();
  }
  return title;
}

MainWindow::MainWindow(const std::string& exePath, zo::BackupStore backups)
    : title_(ApplicationTitleFor(exePath)),
      applyButton_(new QPushButton(QString::fromLatin1(kApplyCaption), this)),
      form_(*this, exePath, std::move(backups)) {
  setWindowTitle(QString::fromLatin1(kWindowCaption));
  setWindowIcon(ProgramIcon());
  // Which way the program reaches the instrument (the D2XX library or the kernel's serial
  // driver), for whoever wonders: shown on hovering, the layout stays as it is.
  setToolTip(QString::fromStdString("USB access: " + plat::DriverBackendDescription()));

  QFont font(QString::fromLatin1(form_layout::kFontFamily));
  font.setPointSize(form_layout::kFontPoints);
  font.setStyleHint(QFont::SansSerif);
  setFont(font);

  // The window's background is the button-face colour.
  QPalette colours = palette();
  colours.setColor(QPalette::Window, colours.color(QPalette::Button));
  setPalette(colours);
  setAutoFillBackground(true);

  applyButton_->setObjectName(QStringLiteral("BitBtn1"));
  const QIcon glyph = ButtonGlyph();
  applyButton_->setIcon(glyph);
  if (!glyph.isNull()) {
    applyButton_->setIconSize(glyph.availableSizes().value(0, applyButton_->iconSize()));
  }
  applyButton_->setEnabled(false);
  applyButton_->setAttribute(Qt::WA_TransparentForMouseEvents, true);  // as SetApplyEnabled
  QObject::connect(applyButton_, &QPushButton::clicked, this, [this] { form_.OnApplyClick(); });

  LayOut();
}

MainWindow::~MainWindow() = default;

void MainWindow::LayOut() {
  const double dpi = LogicalDpiOf(*this);
  resize(ClientSizeFor(dpi));
  applyButton_->setGeometry(ScaleFromDesign(kDesignButtonRect, dpi));
}

void MainWindow::Create() { form_.OnCreate(); }

void MainWindow::ShowPlainMessage(const std::string& text) {
  ShowPlainBox(title_, QString::fromStdString(text));
}

void MainWindow::ShowErrorBox(const std::string& text) {
  zoqt::ShowErrorBox(title_, QString::fromStdString(text));
}

void MainWindow::SetApplyEnabled(bool enabled) {
  applyButton_->setEnabled(enabled);
  // A disabled widget takes no mouse events and passes none on: the window's menu would not open
  // over the button, most of the window, just after an Apply, when the undo is wanted. A disabled
  // button lets its clicks through to the window instead.
  applyButton_->setAttribute(Qt::WA_TransparentForMouseEvents, !enabled);
}

void MainWindow::PostQuit() {
  quitRequested_ = true;
  // Before the window is shown the program's entry sees the request and never starts the
  // message loop; once it runs, the loop ends after the current event.
  if (isVisible()) {
    QCoreApplication::postEvent(QCoreApplication::instance(), new QEvent(QEvent::Quit));
  }
}

bool MainWindow::AskYesNo(const std::string& text) {
  return zoqt::AskYesNo(title_, QString::fromStdString(text));
}

bool MainWindow::OpenFolder(const std::string& path) {
  return QDesktopServices::openUrl(QUrl::fromLocalFile(QString::fromStdString(path)));
}

void MainWindow::contextMenuEvent(QContextMenuEvent* event) {
  event->accept();
  QMenu menu(this);
  menu.setObjectName(QStringLiteral("BackupMenu"));
  const TForm1::BackupMenuState state = form_.BackupMenu();
  QAction* undo = menu.addAction(QString::fromUtf8(kUndoItemCaption));
  undo->setEnabled(state.undo);
  QAction* folder = menu.addAction(QString::fromUtf8(kOpenBackupFolderCaption));
  folder->setEnabled(state.openFolder);
  // Which of two instruments of one serial number the window has open: a line not to be chosen.
  if (!state.opened.empty()) {
    menu.addSeparator();
    menu.addAction(QString::fromStdString(state.opened))->setEnabled(false);
  }
  // The item's handler runs once the menu is gone.
  const QAction* chosen = menu.exec(event->globalPos());
  if (chosen == undo) {
    form_.OnUndoClick();
  } else if (chosen == folder) {
    form_.OnOpenBackupFolderClick();
  }
}

void MainWindow::showEvent(QShowEvent* event) {
  QWidget::showEvent(event);
  if (placed_ || event->spontaneous()) {
    return;
  }
  placed_ = true;
  // The screen is known now: size for it, then stand in its middle.
  LayOut();
  const QScreen* where = screen();
  if (where != nullptr) {
    QRect frame = frameGeometry();
    frame.moveCenter(where->availableGeometry().center());
    move(frame.topLeft());
  }
}

void MainWindow::RemoveWindow() {
  windowRemoved_ = true;
  // Inside closeEvent the event itself is accepted; a close that the form held back until a
  // handler returned closes the window now.
  if (!inCloseEvent_) {
    close();
  }
}

void MainWindow::closeEvent(QCloseEvent* event) {
  // The form decides: it carries the close out now, or once the running handler returns (and
  // then calls RemoveWindow), or has done so already.
  inCloseEvent_ = true;
  form_.OnClose();
  inCloseEvent_ = false;
  event->setAccepted(windowRemoved_);
}

}  // namespace zoqt

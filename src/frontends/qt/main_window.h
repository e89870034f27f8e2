// The main window on Qt: draws the window and its one button and forwards the creation, the
// click and the close to the shared window logic TForm1, which talks back through FormHost.
#pragma once

#include <string>

#include <QPushButton>
#include <QString>
#include <QWidget>

#include "window/main.h"

namespace zoqt {

// The application title for an executable path: its file name cut before the first dot, the
// first letter in upper case and every letter after it in lower case ("/usr/bin/zoconfig" and
// "C:\\ZOConfig.exe" give "Zoconfig").
QString ApplicationTitleFor(const std::string& exePath);

class MainWindow final : public QWidget, public FormHost {
 public:
  // exePath: the executable's full path (plat::ExecutablePath() for the program itself). Its
  // folder is where the configuration file is looked for; its file name gives the application
  // title. The window's Apply and undo keep their backups in `backups` (the program's
  // zo::UserBackupStore(); without a folder, none).
  MainWindow(const std::string& exePath, zo::BackupStore backups);
  ~MainWindow() override;
  MainWindow(const MainWindow&) = delete;
  MainWindow& operator=(const MainWindow&) = delete;

  // Runs the window's creation handler. Boxes that it raises are shown before the window is.
  void Create();
  // The creation asked the program to end, or the window was closed meanwhile: the window must
  // not be shown.
  bool QuitRequested() const { return quitRequested_ || windowRemoved_; }

  TForm1& Form() { return form_; }
  QPushButton* ApplyButton() const { return applyButton_; }
  // The caption of the program's message boxes.
  const QString& ApplicationTitleText() const { return title_; }

  // FormHost
  void ShowPlainMessage(const std::string& text) override;
  void ShowErrorBox(const std::string& text) override;
  void SetApplyEnabled(bool enabled) override;
  void PostQuit() override;
  void RemoveWindow() override;
  bool AskYesNo(const std::string& text) override;
  bool OpenFolder(const std::string& path) override;

 protected:
  void showEvent(QShowEvent* event) override;
  void closeEvent(QCloseEvent* event) override;
  // The backup menu (right click, or the menu key): Linux desktops keep the window menu to the
  // window manager, so the items the Windows program adds to its system menu are here.
  void contextMenuEvent(QContextMenuEvent* event) override;

 private:
  void LayOut();

  QString title_;
  QPushButton* applyButton_;  // owned by the window as its child
  TForm1 form_;
  bool quitRequested_ = false;
  bool placed_ = false;
  bool windowRemoved_ = false;
  bool inCloseEvent_ = false;
};

}  // namespace zoqt

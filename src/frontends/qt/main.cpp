// The Linux program's entry: the toolkit starts first, then the program runs.
#include <QApplication>
#include <QGuiApplication>
#include <QString>

#include "artwork.h"
#include "platform.h"
#include "program.h"

int main(int argc, char* argv[]) {
  QApplication app(argc, argv);
  QGuiApplication::setDesktopFileName(QStringLiteral("zoconfig"));
  QApplication::setWindowIcon(zoqt::ProgramIcon());
  return zoqt::RunProgram(plat::ExecutablePath());
}

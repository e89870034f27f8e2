#include "program.h"

#include <exception>

#include <QApplication>
#include <QString>

#include "instrument/D2XXUnit.h"
#include "main_window.h"
#include "message_boxes.h"
#include "platform.h"
#include "window/main.h"

namespace zoqt {

int RunProgram(const std::string& exePath) {
  // The driver access layer's error dialogs look like the program's other error boxes.
  const plat::ErrorDialogHandler previous = plat::SetErrorDialogHandler(&ErrorDialogHandler);
  try {
    const DriverLibraryScope driverLibrary;
    MainWindow window(exePath, zo::UserBackupStore());
    window.Create();
    if (!window.QuitRequested()) {
      window.show();
      QApplication::exec();
    }
    // The window goes first, the driver library after it.
  } catch (const std::exception& error) {
    // Nothing on the normal path gets here; should it happen, say what and end normally.
    ShowErrorBox(ApplicationTitleFor(exePath), QString::fromStdString(ErrorBoxText(error.what())));
  }
  plat::SetErrorDialogHandler(previous);
  return 0;
}

}  // namespace zoqt

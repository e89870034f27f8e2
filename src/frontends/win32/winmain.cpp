// The Windows program's entry: library search protection, the application object, the driver
// layer's start-up, the main window and its message loop, then the shut-downs in reverse order.
#include <windows.h>

#include <exception>

#include "D2XXUnit.h"
#include "main_window.h"
#include "message_boxes.h"
#include "win_system.h"
#include "win_text.h"

namespace {

// Libraries loaded by name come from the system folder only, never from the current folder or
// PATH. The driver layer names the program's own folder itself when it loads the driver.
void ProtectLibrarySearch() {
  using SetDefaultDllDirectoriesFn = BOOL(WINAPI*)(DWORD);
  const auto setDefaultDllDirectories = win32ui::SystemFunction<SetDefaultDllDirectoriesFn>(
      L"kernel32.dll", "SetDefaultDllDirectories");
  if (setDefaultDllDirectories != nullptr) {
    setDefaultDllDirectories(LOAD_LIBRARY_SEARCH_SYSTEM32);
  }
  SetDllDirectoryW(L"");
}

}  // namespace

int WINAPI wWinMain(HINSTANCE instance, HINSTANCE /*previous*/, PWSTR /*commandLine*/,
                    int /*show*/) {
  ProtectLibrarySearch();
  try {
    win32ui::Application application(instance);
    DriverLibraryScope driverLibrary;
    win32ui::MainWindow window(application);
    window.Run();
  } catch (const std::exception& error) {
    win32ui::ShowStopBox(nullptr,
                         win32ui::FromAnsi(ApplicationTitle(win32ui::ExecutableFilePath())),
                         win32ui::FromAnsi(ErrorBoxText(error.what())));
  }
  return 0;
}

// The Windows program's entry: library search protection, the application object, the driver
// layer's start-up, the main window and its message loop, then the shut-downs in reverse order.
#include <windows.h>

#include <exception>

#include "ansi_text.h"
#include "instrument/D2XXUnit.h"
#include "main_window.h"
#include "message_boxes.h"
#include "platform.h"
#include "win_system.h"

#ifndef LOAD_LIBRARY_SEARCH_SYSTEM32
#define LOAD_LIBRARY_SEARCH_SYSTEM32 0x00000800
#endif

namespace {

// Libraries loaded by name come from the system folder only, never from the current folder or
// PATH. The driver layer names the program's own folder itself when it loads the driver. Both
// functions are looked up: a system without one goes without that protection (Windows XP before
// SP1 has neither; XP SP1 to 7 without KB2533623 only the second).
void ProtectLibrarySearch() {
  using SetDefaultDllDirectoriesFn = BOOL(WINAPI*)(DWORD);
  const auto setDefaultDllDirectories = win32ui::SystemFunction<SetDefaultDllDirectoriesFn>(
      L"kernel32.dll", "SetDefaultDllDirectories");
  if (setDefaultDllDirectories != nullptr) {
    setDefaultDllDirectories(LOAD_LIBRARY_SEARCH_SYSTEM32);
  }
  using SetDllDirectoryWFn = BOOL(WINAPI*)(LPCWSTR);
  const auto setDllDirectory =
      win32ui::SystemFunction<SetDllDirectoryWFn>(L"kernel32.dll", "SetDllDirectoryW");
  if (setDllDirectory != nullptr) {
    setDllDirectory(L"");  // takes the current folder out of the search
  }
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
    win32ui::ShowStopBox(nullptr, plat::FromAnsi(ApplicationTitle(plat::ExecutablePath())),
                         plat::FromAnsi(ErrorBoxText(error.what())));
  }
  return 0;
}

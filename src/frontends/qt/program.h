// The program's run from the driver library's start-up to its shut-down, inside a running
// QApplication.
#pragma once

#include <string>

namespace zoqt {

// Starts the driver library, makes the main window and runs its creation, shows it and runs the
// message loop until it is closed (unless the creation asked the program to end), destroys the
// window and then shuts the driver library down. exePath is the executable's full path: the
// program's own (plat::ExecutablePath()), or another that a test gives.
// Returns the program's exit code, which is always 0.
int RunProgram(const std::string& exePath);

}  // namespace zoqt

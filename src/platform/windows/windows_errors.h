// The system's words for a Windows error code, shared by the OS layer's files on Windows.
#pragma once

#include <windows.h>

#include <string>

namespace plat {

// FormatMessage's text for the code, without its full stop and line end; "system error N" where
// the system has none.
std::string SystemErrorText(DWORD error);

}  // namespace plat

// How the OS layer loads the driver library on Windows, and the seam that lets a test play a
// system whose loader refuses the safe search flags.
#pragma once

#include <windows.h>

namespace plat {

// LoadLibraryExW's signature. The OS layer calls the system's own unless a stand-in is set.
using LibraryLoader = HMODULE(WINAPI*)(LPCWSTR fileName, HANDLE reserved, DWORD flags);

// Sets the loader the OS layer uses from now on and returns the previous one; nullptr restores
// the system's LoadLibraryExW. For tests: a stand-in that fails with ERROR_INVALID_PARAMETER
// when given LOAD_LIBRARY_SEARCH_* flags is a Windows XP, Vista or 7 without update KB2533623.
LibraryLoader SetLibraryLoader(LibraryLoader loader);

}  // namespace plat

// How the OS layer loads the driver library on Windows, and the seam that lets a test play a
// system whose loader refuses the safe search flags; and the functions of system libraries it
// looks up at run time.
#pragma once

#include <windows.h>

namespace plat {

// LoadLibraryExW's signature. The OS layer calls the system's own unless a stand-in is set.
using LibraryLoader = HMODULE(WINAPI*)(LPCWSTR fileName, HANDLE reserved, DWORD flags);

// Sets the loader the OS layer uses from now on and returns the previous one; nullptr restores
// the system's LoadLibraryExW. For tests: a stand-in that fails with ERROR_INVALID_PARAMETER
// when given LOAD_LIBRARY_SEARCH_* flags is a Windows XP, Vista or 7 without update KB2533623.
LibraryLoader SetLibraryLoader(LibraryLoader loader);

// An exported function of a system library (user32.dll, shell32.dll): the library already loaded,
// or loaded from the system folder by its full path, never found by a search; nullptr when the
// library or the function is missing.
void* SystemLibrarySymbol(const wchar_t* library, const char* name);

template <typename Function>
Function SystemLibraryFunction(const wchar_t* library, const char* name) {
  return reinterpret_cast<Function>(SystemLibrarySymbol(library, name));
}

}  // namespace plat

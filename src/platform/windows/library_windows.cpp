// The OS layer on Windows: loading the driver library, from the program's folder and the system
// folder only.
#include <windows.h>

#include <string>
#include <vector>

#include "ansi_text.h"
#include "library_loader.h"
#include "platform.h"
#include "windows_errors.h"

// Newer SDK values, written out so that the build for older Windows knows them too.
#ifndef LOAD_LIBRARY_SEARCH_APPLICATION_DIR
#define LOAD_LIBRARY_SEARCH_APPLICATION_DIR 0x00000200
#endif
#ifndef LOAD_LIBRARY_SEARCH_SYSTEM32
#define LOAD_LIBRARY_SEARCH_SYSTEM32 0x00000800
#endif

namespace plat {
namespace {

LibraryLoader libraryLoader = nullptr;  // nullptr: the system's LoadLibraryExW

HMODULE LoadWith(const std::wstring& fileName, DWORD flags) {
  return libraryLoader != nullptr ? libraryLoader(fileName.c_str(), nullptr, flags)
                                  : LoadLibraryExW(fileName.c_str(), nullptr, flags);
}

// The folder of the running executable and the system folder, each with a trailing backslash;
// an empty text where the system cannot tell.
std::wstring ProgramFolder() {
  std::vector<wchar_t> buffer(MAX_PATH);
  for (;;) {
    const DWORD length =
        GetModuleFileNameW(nullptr, buffer.data(), static_cast<DWORD>(buffer.size()));
    if (length == 0) return {};
    if (length < buffer.size()) {
      std::wstring path(buffer.data(), length);
      const std::size_t slash = path.find_last_of(L"\\/");
      return slash == std::wstring::npos ? std::wstring() : path.substr(0, slash + 1);
    }
    buffer.resize(buffer.size() * 2);
  }
}

std::wstring SystemFolder() {
  const UINT needed = GetSystemDirectoryW(nullptr, 0);
  if (needed == 0) return {};
  std::wstring folder(needed, L'\0');
  const UINT length = GetSystemDirectoryW(folder.data(), needed);
  if (length == 0 || length >= needed) return {};
  folder.resize(length);
  if (folder.back() != L'\\') folder += L'\\';
  return folder;
}

}  // namespace

LibraryLoader SetLibraryLoader(LibraryLoader loader) {
  const LibraryLoader previous = libraryLoader;
  libraryLoader = loader;
  return previous;
}

void* SystemLibrarySymbol(const wchar_t* library, const char* name) {
  HMODULE module = GetModuleHandleW(library);
  if (module == nullptr) {
    const std::wstring folder = SystemFolder();
    if (folder.empty()) return nullptr;
    module = LoadLibraryW((folder + library).c_str());
    if (module == nullptr) return nullptr;
  }
  return reinterpret_cast<void*>(GetProcAddress(module, name));
}

const char* DriverLibraryFileName() { return "ftd2xx.dll"; }

namespace {
DWORD& LoadError() {
  static DWORD error = 0;
  return error;
}
}  // namespace

std::string LastLibraryLoadError() {
  return LoadError() == 0 ? std::string() : SystemErrorText(LoadError());
}

bool LastLibraryLoadWasWrongBitness() { return LoadError() == ERROR_BAD_EXE_FORMAT; }

LibraryHandle LoadDriverLibraryFile(const char* fileName) {
  // The program's folder and System32 only: a library planted in the current folder or on
  // PATH is never loaded.
  LoadError() = 0;
  const std::wstring name = FromAnsi(fileName);
  if (name.empty()) return nullptr;
  if (HMODULE library =
          LoadWith(name, LOAD_LIBRARY_SEARCH_APPLICATION_DIR | LOAD_LIBRARY_SEARCH_SYSTEM32)) {
    return library;
  }
  LoadError() = GetLastError();
  if (LoadError() != ERROR_INVALID_PARAMETER) return nullptr;
  // A loader without the search flags (Windows XP, Vista, and 7 without KB2533623): the same two
  // folders by full path. The altered search path resolves the library's own dependencies from
  // its folder, not from the program's current one.
  for (const std::wstring& folder : {ProgramFolder(), SystemFolder()}) {
    if (folder.empty()) continue;
    if (HMODULE library = LoadWith(folder + name, LOAD_WITH_ALTERED_SEARCH_PATH)) return library;
    // The program's own folder may lack it; a wrong file found there is the reason to tell.
    if (GetLastError() != ERROR_MOD_NOT_FOUND || LoadError() == ERROR_INVALID_PARAMETER) {
      LoadError() = GetLastError();
    }
  }
  return nullptr;
}

void* LookupSymbol(LibraryHandle library, const char* name) {
  if (library == nullptr) return nullptr;
  return reinterpret_cast<void*>(GetProcAddress(static_cast<HMODULE>(library), name));
}

void FreeDriverLibraryFile(LibraryHandle library) {
  if (library != nullptr) FreeLibrary(static_cast<HMODULE>(library));
}

}  // namespace plat

// The OS layer on Windows.
#include <windows.h>
// windows.h first
#include <shlobj.h>

#include <algorithm>
#include <cstdio>
#include <string>
#include <vector>

#include "ansi_text.h"
#include "errors.h"
#include "library_loader.h"
#include "platform.h"

// Newer SDK values, written out so that the build for older Windows knows them too.
#ifndef LOAD_LIBRARY_SEARCH_APPLICATION_DIR
#define LOAD_LIBRARY_SEARCH_APPLICATION_DIR 0x00000200
#endif
#ifndef LOAD_LIBRARY_SEARCH_SYSTEM32
#define LOAD_LIBRARY_SEARCH_SYSTEM32 0x00000800
#endif

namespace plat {
namespace detail {
char DecimalSeparatorOverride();
}

namespace {

std::string SystemErrorText(DWORD error) {
  char* text = nullptr;
  const DWORD n = FormatMessageA(
      FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
      nullptr, error, 0, reinterpret_cast<char*>(&text), 0, nullptr);
  std::string result = n != 0 && text != nullptr ? std::string(text, n) : std::string();
  if (text != nullptr) LocalFree(text);
  while (!result.empty() && (result.back() == '\r' || result.back() == '\n' ||
                             result.back() == ' ' || result.back() == '.')) {
    result.pop_back();
  }
  if (result.empty()) result = "system error " + std::to_string(error);
  return result;
}

[[noreturn]] void RaiseFileError(const char* what, const std::string& path, DWORD error) {
  throw EInOutError(std::string(what) + " \"" + path + "\": " + SystemErrorText(error));
}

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

OsVersion GetOsVersion() {
  OSVERSIONINFOA info{};
  info.dwOSVersionInfoSize = sizeof info;  // 148 bytes: the 8-bit form
  static_assert(sizeof info == 148);
  GetVersionExA(&info);  // the result is not looked at: a failure leaves zeros, "unsupported"
  return OsVersion{true, info.dwPlatformId, info.dwMajorVersion, info.dwMinorVersion};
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

int64_t PerformanceFrequency() {
  LARGE_INTEGER value{};
  QueryPerformanceFrequency(&value);
  return value.QuadPart;
}

int64_t PerformanceCounter() {
  LARGE_INTEGER value{};
  QueryPerformanceCounter(&value);
  return value.QuadPart;
}

std::string LowerCaseAfterFirstCharacter(std::string_view text) {
  // As the system lower-cases an ANSI text: the first character may take two bytes in a
  // double-byte code page, and the letters are those of the code page.
  std::string lowered(text);
  if (lowered.empty()) return lowered;
  char* const rest = CharNextA(lowered.data());
  const std::size_t restLength = lowered.size() - static_cast<std::size_t>(rest - lowered.data());
  if (restLength > 0 && restLength <= MAXDWORD) {
    CharLowerBuffA(rest, static_cast<DWORD>(restLength));
  }
  return lowered;
}

char LocaleDecimalSeparator() {
  if (const char o = detail::DecimalSeparatorOverride(); o != '\0') return o;
  char buffer[8] = {};
  if (GetLocaleInfoA(LOCALE_USER_DEFAULT, LOCALE_SDECIMAL, buffer, sizeof buffer) > 1) {
    return buffer[0];
  }
  return '.';
}

void NativeErrorDialog(const std::string& title, const std::string& text) {
  MessageBoxW(nullptr, FromAnsi(text).c_str(), FromAnsi(title).c_str(),
              MB_OK | MB_ICONERROR | MB_TASKMODAL | MB_SETFOREGROUND);
}

char PathSeparator() { return '\\'; }

bool FileExists(const std::string& path) {
  const DWORD attributes = GetFileAttributesA(path.c_str());
  return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) == 0;
}

void AppendLineToFile(const std::string& path, const std::string& line) {
  HANDLE file = CreateFileA(path.c_str(), FILE_APPEND_DATA, FILE_SHARE_READ, nullptr, OPEN_ALWAYS,
                            FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE) RaiseFileError("Cannot open", path, GetLastError());
  const std::string data = line + "\r\n";
  DWORD written = 0;
  if (!WriteFile(file, data.data(), static_cast<DWORD>(data.size()), &written, nullptr) ||
      written != data.size()) {
    const DWORD error = GetLastError();
    CloseHandle(file);
    RaiseFileError("Cannot write", path, error);
  }
  if (!CloseHandle(file)) RaiseFileError("Cannot close", path, GetLastError());
}

namespace {

std::string Narrow(const std::wstring& text) {
  if (text.empty()) return {};
  const int n = WideCharToMultiByte(CP_ACP, 0, text.data(), static_cast<int>(text.size()), nullptr,
                                    0, nullptr, nullptr);
  std::string narrow(static_cast<std::size_t>(n), '\0');
  WideCharToMultiByte(CP_ACP, 0, text.data(), static_cast<int>(text.size()), narrow.data(), n,
                      nullptr, nullptr);
  return narrow;
}

}  // namespace

void WriteFileAtomically(const std::string& path, const std::string& bytes) {
  static LONG counter = 0;
  const std::wstring target = FromAnsi(path);
  const std::wstring temp = target + L".tmp" + std::to_wstring(GetCurrentProcessId()) + L"-" +
                            std::to_wstring(InterlockedIncrement(&counter));
  HANDLE file = CreateFileW(temp.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW,
                            FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE) {
    RaiseFileError("Cannot create a temporary file for", path, GetLastError());
  }
  const auto fail = [&](const char* what, DWORD error) {
    CloseHandle(file);
    DeleteFileW(temp.c_str());
    RaiseFileError(what, path, error);
  };
  std::size_t done = 0;
  while (done < bytes.size()) {
    const DWORD chunk = static_cast<DWORD>(std::min<std::size_t>(bytes.size() - done, 1u << 20));
    DWORD written = 0;
    if (!WriteFile(file, bytes.data() + done, chunk, &written, nullptr) || written == 0) {
      fail("Cannot write", GetLastError());
    }
    done += written;
  }
  if (!FlushFileBuffers(file)) fail("Cannot flush", GetLastError());
  if (!CloseHandle(file)) {
    const DWORD error = GetLastError();
    DeleteFileW(temp.c_str());
    RaiseFileError("Cannot close", path, error);
  }
  if (!MoveFileExW(temp.c_str(), target.c_str(),
                   MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
    const DWORD error = GetLastError();
    DeleteFileW(temp.c_str());
    RaiseFileError("Cannot rename the temporary file to", path, error);
  }
}

void CreateFolders(const std::string& path) {
  for (std::size_t at = 1; at <= path.size(); ++at) {
    if (at != path.size() && path[at] != '\\' && path[at] != '/') continue;
    const std::string part = path.substr(0, at);
    if (part.size() == 2 && part[1] == ':') continue;  // the drive
    if (!CreateDirectoryW(FromAnsi(part).c_str(), nullptr) &&
        GetLastError() != ERROR_ALREADY_EXISTS) {
      RaiseFileError("Cannot create the folder", part, GetLastError());
    }
  }
  const DWORD attributes = GetFileAttributesW(FromAnsi(path).c_str());
  if (attributes == INVALID_FILE_ATTRIBUTES || (attributes & FILE_ATTRIBUTE_DIRECTORY) == 0) {
    throw EInOutError("Cannot create the folder \"" + path +
                      "\": a file of that name is in the way");
  }
}

std::string UserBackupFolder() {
  // %LOCALAPPDATA% as the user's environment has it; systems that do not set it (Windows XP)
  // are asked for the folder.
  std::wstring folder(32768, L'\0');
  const DWORD n =
      GetEnvironmentVariableW(L"LOCALAPPDATA", folder.data(), static_cast<DWORD>(folder.size()));
  if (n > 0 && n < folder.size()) {
    folder.resize(n);
  } else {
    folder.assign(MAX_PATH, L'\0');
    if (SHGetFolderPathW(nullptr, CSIDL_LOCAL_APPDATA, nullptr, 0, folder.data()) != S_OK) {
      return {};
    }
    folder.resize(wcslen(folder.c_str()));
  }
  return Narrow(folder) + "\\ZOConfig\\backups";
}

std::string ExecutablePath() {
  std::wstring path(32768, L'\0');
  const DWORD n = GetModuleFileNameW(nullptr, path.data(), static_cast<DWORD>(path.size()));
  if (n == 0 || n >= path.size()) return {};
  path.resize(n);
  return Narrow(path);
}

std::string LibraryFilePath(LibraryHandle library) {
  if (library == nullptr) return {};
  std::wstring path(32768, L'\0');
  const DWORD n = GetModuleFileNameW(static_cast<HMODULE>(library), path.data(),
                                     static_cast<DWORD>(path.size()));
  if (n == 0 || n >= path.size()) return {};
  path.resize(n);
  return Narrow(path);
}

std::string CurrentTimeText() {
  SYSTEMTIME t{};
  GetSystemTime(&t);
  char text[32];
  const int n = std::snprintf(text, sizeof text, "%04u-%02u-%02uT%02u:%02u:%02uZ", t.wYear,
                              t.wMonth, t.wDay, t.wHour, t.wMinute, t.wSecond);
  return std::string(text, n > 0 ? static_cast<std::size_t>(n) : 0);
}

SharedReadFile::SharedReadFile(const std::string& path) : path_(path), handle_(0), open_(false) {
  const DWORD attributes = GetFileAttributesA(path.c_str());
  if (attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0) {
    throw EInOutError("Cannot open \"" + path + "\": it is a folder, not a file");
  }
  // Others may read meanwhile, but not write.
  HANDLE file = CreateFileA(path.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                            FILE_ATTRIBUTE_NORMAL | FILE_FLAG_SEQUENTIAL_SCAN, nullptr);
  if (file == INVALID_HANDLE_VALUE) RaiseFileError("Cannot open", path, GetLastError());
  handle_ = reinterpret_cast<intptr_t>(file);
  open_ = true;
  LARGE_INTEGER size{};
  if (GetFileSizeEx(file, &size) && size.QuadPart > 0) size_ = static_cast<uint64_t>(size.QuadPart);
}

SharedReadFile::~SharedReadFile() {
  if (open_) CloseHandle(reinterpret_cast<HANDLE>(handle_));
}

std::size_t SharedReadFile::Read(void* buffer, std::size_t size) {
  const DWORD chunk = size > 0x40000000u ? 0x40000000u : static_cast<DWORD>(size);
  DWORD got = 0;
  if (!ReadFile(reinterpret_cast<HANDLE>(handle_), buffer, chunk, &got, nullptr)) {
    RaiseFileError("Cannot read", path_, GetLastError());
  }
  return got;
}

void SharedReadFile::Close() {
  if (!open_) return;
  open_ = false;
  if (!CloseHandle(reinterpret_cast<HANDLE>(handle_))) {
    RaiseFileError("Cannot close", path_, GetLastError());
  }
}

// ---- Files that are never replaced
// ---------------------------------------------------------------

bool WriteNewFileAtomically(const std::string& path, const std::string& bytes) {
  static LONG counter = 0;
  const std::wstring target = FromAnsi(path);
  const std::wstring temp = target + L".tmp" + std::to_wstring(GetCurrentProcessId()) + L"-" +
                            std::to_wstring(InterlockedIncrement(&counter));
  HANDLE file = CreateFileW(temp.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW,
                            FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE) {
    RaiseFileError("Cannot create a temporary file for", path, GetLastError());
  }
  const auto fail = [&](const char* what, DWORD error) {
    CloseHandle(file);
    DeleteFileW(temp.c_str());
    RaiseFileError(what, path, error);
  };
  std::size_t done = 0;
  while (done < bytes.size()) {
    const DWORD chunk = static_cast<DWORD>(std::min<std::size_t>(bytes.size() - done, 1u << 20));
    DWORD written = 0;
    if (!WriteFile(file, bytes.data() + done, chunk, &written, nullptr) || written == 0) {
      fail("Cannot write", GetLastError());
    }
    done += written;
  }
  if (!FlushFileBuffers(file)) fail("Cannot flush", GetLastError());
  if (!CloseHandle(file)) {
    const DWORD error = GetLastError();
    DeleteFileW(temp.c_str());
    RaiseFileError("Cannot close", path, error);
  }
  // Without MOVEFILE_REPLACE_EXISTING the move fails, in one step, where the name exists.
  if (!MoveFileExW(temp.c_str(), target.c_str(), MOVEFILE_WRITE_THROUGH)) {
    const DWORD error = GetLastError();
    DeleteFileW(temp.c_str());
    if (error == ERROR_ALREADY_EXISTS || error == ERROR_FILE_EXISTS) return false;
    RaiseFileError("Cannot give the temporary file the name", path, error);
  }
  return true;
}

namespace {

// The volume and file number of an existing file; false when it cannot be opened.
bool FileIdentity(const std::string& path, BY_HANDLE_FILE_INFORMATION& info) {
  HANDLE file =
      CreateFileW(FromAnsi(path).c_str(), 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                  nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  if (file == INVALID_HANDLE_VALUE) return false;
  const bool known = GetFileInformationByHandle(file, &info) != 0;
  CloseHandle(file);
  return known;
}

}  // namespace

bool SameFile(const std::string& a, const std::string& b) {
  BY_HANDLE_FILE_INFORMATION first{};
  BY_HANDLE_FILE_INFORMATION second{};
  return FileIdentity(a, first) && FileIdentity(b, second) &&
         first.dwVolumeSerialNumber == second.dwVolumeSerialNumber &&
         first.nFileIndexHigh == second.nFileIndexHigh &&
         first.nFileIndexLow == second.nFileIndexLow;
}

std::vector<std::string> FilesInFolder(const std::string& folder) {
  std::vector<std::string> names;
  WIN32_FIND_DATAW found{};
  HANDLE search = FindFirstFileW((FromAnsi(folder) + L"\\*").c_str(), &found);
  if (search == INVALID_HANDLE_VALUE) {
    const DWORD error = GetLastError();
    if (error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND) return names;
    RaiseFileError("Cannot read the folder", folder, error);
  }
  do {
    if ((found.dwFileAttributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT)) == 0) {
      names.push_back(ToAnsi(found.cFileName));
    }
  } while (FindNextFileW(search, &found));
  FindClose(search);
  return names;
}

}  // namespace plat

// The OS layer on Windows.
#include <windows.h>
// windows.h first
#include <shlobj.h>

#include <algorithm>
#include <cstdio>
#include <string>
#include <string_view>
#include <vector>

#include "ansi_text.h"
#include "errors.h"
#include "library_loader.h"
#include "platform.h"
#include "windows_errors.h"

namespace plat {
namespace detail {
char DecimalSeparatorOverride();
}

namespace {

// What console programs rarely need of user32 and shell32 (the message box, the shell's folders,
// the user32 text functions) is looked up the first time it is called and kept: a program that
// never calls one starts without those libraries, a fifth of zoconfig-cli's start under Wine.
using CharNextAFn = LPSTR(WINAPI*)(LPCSTR);
using CharLowerBuffAFn = DWORD(WINAPI*)(LPSTR, DWORD);
using MessageBoxWFn = int(WINAPI*)(HWND, LPCWSTR, LPCWSTR, UINT);
using SHGetFolderPathWFn = HRESULT(WINAPI*)(HWND, int, HANDLE, DWORD, LPWSTR);

}  // namespace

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

namespace {

[[noreturn]] void RaiseFileError(const char* what, const std::string& path, DWORD error) {
  throw EInOutError(std::string(what) + " \"" + path + "\": " + SystemErrorText(error));
}

}  // namespace

OsVersion GetOsVersion() {
  OSVERSIONINFOA info{};
  info.dwOSVersionInfoSize = sizeof info;  // 148 bytes: the 8-bit form
  static_assert(sizeof info == 148);
  GetVersionExA(&info);  // the result is not looked at: a failure leaves zeros, "unsupported"
  return OsVersion{true, info.dwPlatformId, info.dwMajorVersion, info.dwMinorVersion};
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
  static const auto charNext = SystemLibraryFunction<CharNextAFn>(L"user32.dll", "CharNextA");
  static const auto charLowerBuff =
      SystemLibraryFunction<CharLowerBuffAFn>(L"user32.dll", "CharLowerBuffA");
  if (charNext == nullptr || charLowerBuff == nullptr) {
    // No user32: the letters of ASCII, which every code page shares.
    std::transform(lowered.begin() + 1, lowered.end(), lowered.begin() + 1, [](char c) {
      return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
    });
    return lowered;
  }
  char* const rest = charNext(lowered.data());
  const std::size_t restLength = lowered.size() - static_cast<std::size_t>(rest - lowered.data());
  if (restLength > 0 && restLength <= MAXDWORD) {
    charLowerBuff(rest, static_cast<DWORD>(restLength));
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
  static const auto messageBox = SystemLibraryFunction<MessageBoxWFn>(L"user32.dll", "MessageBoxW");
  if (messageBox == nullptr) {
    std::fprintf(stderr, "%s: %s\n", title.c_str(), text.c_str());
    return;
  }
  messageBox(nullptr, FromAnsi(text).c_str(), FromAnsi(title).c_str(),
             MB_OK | MB_ICONERROR | MB_TASKMODAL | MB_SETFOREGROUND);
}

char PathSeparator() { return '\\'; }

bool FileExists(const std::string& path) {
  const DWORD attributes = GetFileAttributesA(path.c_str());
  return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) == 0;
}

bool NameExists(const std::string& path) {
  return GetFileAttributesA(path.c_str()) != INVALID_FILE_ATTRIBUTES;
}

std::optional<int64_t> SecondsSinceWritten(const std::string& path) {
  WIN32_FILE_ATTRIBUTE_DATA data{};
  if (!GetFileAttributesExA(path.c_str(), GetFileExInfoStandard, &data)) return std::nullopt;
  FILETIME now{};
  GetSystemTimeAsFileTime(&now);
  const auto ticks = [](const FILETIME& t) {
    return (static_cast<int64_t>(t.dwHighDateTime) << 32) | t.dwLowDateTime;
  };
  return (ticks(now) - ticks(data.ftLastWriteTime)) / 10000000;  // 100 ns ticks
}

bool RemoveFile(const std::string& path) { return DeleteFileA(path.c_str()) != 0; }

namespace {

char Upper(char c) { return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c; }

// Whether the name is one of the system's devices rather than a file: a name in the device
// namespace (\\.\COM3, \\.\pipe\x) or a reserved name (CON, NUL, COM1, LPT1, ... with any
// extension, in any folder), which opens the device whatever the folder.
bool IsDeviceName(const std::string& path) {
  const auto starts = [&path](const char* prefix) {
    const std::string_view p(prefix);
    if (path.size() < p.size()) return false;
    for (std::size_t i = 0; i < p.size(); ++i) {
      const char c = path[i] == '/' ? '\\' : Upper(path[i]);
      if (c != p[i]) return false;
    }
    return true;
  };
  if (starts("\\\\.\\")) return true;
  if (starts("\\\\?\\")) {
    // \\?\C:\... and \\?\UNC\... are files; anything else there is an object of the system.
    const bool drive = path.size() >= 6 && path[5] == ':';
    if (!drive && !starts("\\\\?\\UNC\\")) return true;
  }
  const auto slash = path.find_last_of("\\/:");
  std::string base = path.substr(slash == std::string::npos ? 0 : slash + 1);
  base = base.substr(0, base.find('.'));
  while (!base.empty() && base.back() == ' ') base.pop_back();
  for (char& c : base) c = Upper(c);
  static const char* const kReserved[] = {"CON", "PRN", "AUX", "NUL", "CONIN$", "CONOUT$"};
  for (const char* name : kReserved) {
    if (base == name) return true;
  }
  return base.size() == 4 && (base.rfind("COM", 0) == 0 || base.rfind("LPT", 0) == 0) &&
         base[3] >= '1' && base[3] <= '9';
}

[[noreturn]] void RaiseNotRegular(const char* what, const std::string& path, const char* kind) {
  throw EInOutError(std::string(what) + " \"" + path + "\": it is " + kind +
                    ", not a regular file");
}

// What the name is when it is not a regular file: nullptr for a regular file or a missing one.
const char* SpecialKind(const std::string& path) {
  if (IsDeviceName(path)) return "a device or pipe";
  const DWORD attributes = GetFileAttributesA(path.c_str());
  if (attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0) {
    return "a folder";
  }
  return nullptr;
}

// Opens a regular file on a disk and nothing else. Devices and pipes are told by their names
// before anything is opened (opening a serial port changes its modem lines), and what was opened
// is checked again by its type. INVALID_HANDLE_VALUE with the system's error in `error`.
HANDLE OpenDiskFile(const char* what, const std::string& path, DWORD access, DWORD share,
                    DWORD disposition, DWORD flags, DWORD& error) {
  if (const char* kind = SpecialKind(path)) RaiseNotRegular(what, path, kind);
  HANDLE file = CreateFileA(path.c_str(), access, share, nullptr, disposition, flags, nullptr);
  if (file == INVALID_HANDLE_VALUE) {
    error = GetLastError();
    return file;
  }
  const DWORD type = GetFileType(file);
  if (type != FILE_TYPE_DISK) {
    CloseHandle(file);
    RaiseNotRegular(what, path, type == FILE_TYPE_PIPE ? "a pipe" : "a device");
  }
  return file;
}

// The folder a path's file is in ("." for a bare name).
std::string FolderOf(const std::string& path) {
  std::string folder = path;
  while (folder.size() > 1 && (folder.back() == '\\' || folder.back() == '/') &&
         !(folder.size() == 3 && folder[1] == ':')) {
    folder.pop_back();
  }
  const auto slash = folder.find_last_of("\\/");
  if (slash == std::string::npos) {
    return folder.size() >= 2 && folder[1] == ':' ? folder.substr(0, 2) + "\\" : ".";
  }
  if (slash == 2 && folder[1] == ':') return folder.substr(0, 3);
  return slash == 0 ? folder.substr(0, 1) : folder.substr(0, slash);
}

}  // namespace

void AppendLineToFile(const std::string& path, const std::string& line) {
  DWORD openError = 0;
  // Other runs append to the same log at the same time: each append shares writing as well as
  // reading, and each line goes out in one write at the end of the file.
  HANDLE file = OpenDiskFile("Cannot open", path, FILE_APPEND_DATA | FILE_READ_ATTRIBUTES,
                             FILE_SHARE_READ | FILE_SHARE_WRITE, OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL,
                             openError);
  if (file == INVALID_HANDLE_VALUE) RaiseFileError("Cannot open", path, openError);
  const std::string data = line + "\r\n";
  LARGE_INTEGER before{};
  const bool sized = GetFileSizeEx(file, &before) != FALSE;
  DWORD written = 0;
  if (!WriteFile(file, data.data(), static_cast<DWORD>(data.size()), &written, nullptr) ||
      written != data.size()) {
    const DWORD error = written != data.size() && GetLastError() == ERROR_SUCCESS
                            ? static_cast<DWORD>(ERROR_DISK_FULL)
                            : GetLastError();
    // A line cut short (a full disk) is cut away again, so that the next line is not glued to
    // it; only while nothing was appended after it. Appending cannot shorten a file: that takes
    // a handle of its own.
    LARGE_INTEGER now{};
    if (written > 0 && sized && GetFileSizeEx(file, &now) &&
        now.QuadPart == before.QuadPart + written) {
      HANDLE cut = CreateFileA(path.c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                               nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
      if (cut != INVALID_HANDLE_VALUE) {
        if (SetFilePointerEx(cut, before, nullptr, FILE_BEGIN)) SetEndOfFile(cut);
        CloseHandle(cut);
      }
    }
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

// Writes `bytes` to a new temporary file beside `path`, flushed to the disk and closed; returns
// its name. Removes it again and raises on any failure.
std::wstring WriteTemporaryFileFor(const std::string& path, const std::string& bytes) {
  static LONG counter = 0;
  const std::wstring temp = FromAnsi(path) + L".tmp" + std::to_wstring(GetCurrentProcessId()) +
                            L"-" + std::to_wstring(InterlockedIncrement(&counter));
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
  return temp;
}

}  // namespace

void WriteFileAtomically(const std::string& path, const std::string& bytes) {
  // A device or pipe of that name is never written.
  if (IsDeviceName(path)) RaiseNotRegular("Cannot write to", path, "a device or pipe");
  const std::wstring temp = WriteTemporaryFileFor(path, bytes);
  if (!MoveFileExW(temp.c_str(), FromAnsi(path).c_str(),
                   MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
    const DWORD error = GetLastError();
    DeleteFileW(temp.c_str());
    RaiseFileError("Cannot rename the temporary file to", path, error);
  }
}

void CheckAppendableFile(const std::string& path) {
  DWORD error = 0;
  HANDLE file =
      OpenDiskFile("Cannot write to", path, FILE_APPEND_DATA, FILE_SHARE_READ | FILE_SHARE_WRITE,
                   OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, error);
  if (file == INVALID_HANDLE_VALUE && error == ERROR_FILE_NOT_FOUND) {
    // Missing: its folder must take a new file. The file itself is not made here: another run may
    // make it and append to it at any moment, and a run that fails before its first line leaves
    // none.
    CheckReplaceableFile(path);
    return;
  }
  if (file == INVALID_HANDLE_VALUE) RaiseFileError("Cannot write to", path, error);
  CloseHandle(file);
}

void CheckReplaceableFile(const std::string& path) {
  if (const char* kind = SpecialKind(path)) RaiseNotRegular("Cannot write to", path, kind);
  // The file goes into its folder as it is: no folder is made for it.
  const std::string folder = FolderOf(path);
  if (GetFileAttributesA(folder.c_str()) == INVALID_FILE_ATTRIBUTES) {
    RaiseFileError("Cannot write to", path, GetLastError());
  }
  CheckFolderWritable(folder);
}

void CheckFolderWritable(const std::string& path) {
  std::string at = path.empty() ? "." : path;
  DWORD attributes = GetFileAttributesA(at.c_str());
  while (attributes == INVALID_FILE_ATTRIBUTES) {
    const std::string up = FolderOf(at);
    if (up == at) break;
    at = up;
    attributes = GetFileAttributesA(at.c_str());
  }
  if (attributes == INVALID_FILE_ATTRIBUTES) {
    RaiseFileError("Cannot use the folder", at, GetLastError());
  }
  if ((attributes & FILE_ATTRIBUTE_DIRECTORY) == 0) {
    throw EInOutError("Cannot use the folder \"" + path + "\": \"" + at +
                      "\" is a file, not a folder");
  }
  const std::string probe = at + (at.back() == '\\' || at.back() == '/' ? "" : "\\") +
                            ".zoconfig-check-" + std::to_string(GetCurrentProcessId()) + "-" +
                            std::to_string(GetCurrentThreadId());
  HANDLE file = CreateFileA(probe.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW,
                            FILE_ATTRIBUTE_TEMPORARY | FILE_FLAG_DELETE_ON_CLOSE, nullptr);
  if (file == INVALID_HANDLE_VALUE)
    RaiseFileError("Cannot write in the folder", at, GetLastError());
  CloseHandle(file);
}

std::string ForeignFolderNote(const std::string& /*path*/) { return {}; }

// The user's local application data folder is the user's by its access list; links there need
// rights a user does not have by default.
void CheckOwnFolders(const std::string& /*top*/, const std::string& /*folder*/) {}

void AppendLineToOwnFile(const std::string& path, const std::string& line) {
  AppendLineToFile(path, line);
}

std::string UserStateFolder() { return {}; }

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
    static const auto getFolderPath =
        SystemLibraryFunction<SHGetFolderPathWFn>(L"shell32.dll", "SHGetFolderPathW");
    folder.assign(MAX_PATH, L'\0');
    if (getFolderPath == nullptr ||
        getFolderPath(nullptr, CSIDL_LOCAL_APPDATA, nullptr, 0, folder.data()) != S_OK) {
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
  // Others may read meanwhile, but not write.
  DWORD error = 0;
  HANDLE file = OpenDiskFile("Cannot open", path, GENERIC_READ, FILE_SHARE_READ, OPEN_EXISTING,
                             FILE_ATTRIBUTE_NORMAL | FILE_FLAG_SEQUENTIAL_SCAN, error);
  if (file == INVALID_HANDLE_VALUE) RaiseFileError("Cannot open", path, error);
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

void SharedReadFile::Seek(uint64_t offset) {
  LARGE_INTEGER at{};
  at.QuadPart = static_cast<LONGLONG>(offset);
  if (!SetFilePointerEx(reinterpret_cast<HANDLE>(handle_), at, nullptr, FILE_BEGIN)) {
    RaiseFileError("Cannot read", path_, GetLastError());
  }
}

void SharedReadFile::Close() {
  if (!open_) return;
  open_ = false;
  if (!CloseHandle(reinterpret_cast<HANDLE>(handle_))) {
    RaiseFileError("Cannot close", path_, GetLastError());
  }
}

// ---- Files that are never replaced -------------------------------------------------------------

namespace {

// Gives `from` the name `to` unless a file has that name: without MOVEFILE_REPLACE_EXISTING the
// move fails, in one step, where the name exists. 0, or the system's error code.
DWORD MoveWithoutReplacing(const std::wstring& from, const std::wstring& to) {
  return MoveFileExW(from.c_str(), to.c_str(), MOVEFILE_WRITE_THROUGH) ? 0 : GetLastError();
}

bool NameTaken(DWORD error) { return error == ERROR_ALREADY_EXISTS || error == ERROR_FILE_EXISTS; }

}  // namespace

bool RenameExclusively(const std::string& from, const std::string& to) {
  const DWORD error = MoveWithoutReplacing(FromAnsi(from), FromAnsi(to));
  if (error == 0) return true;
  if (NameTaken(error) || error == ERROR_FILE_NOT_FOUND) return false;
  RaiseFileError("Cannot give the file the name", to, error);
}

bool WriteNewFileAtomically(const std::string& path, const std::string& bytes) {
  const std::wstring temp = WriteTemporaryFileFor(path, bytes);
  const DWORD error = MoveWithoutReplacing(temp, FromAnsi(path));
  if (error == 0) return true;
  DeleteFileW(temp.c_str());
  if (NameTaken(error)) return false;
  RaiseFileError("Cannot give the temporary file the name", path, error);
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

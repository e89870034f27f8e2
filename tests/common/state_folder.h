// The per-user state folder (the backup folder and the audit log) as a program names it inside a
// folder: a test makes its zo::BackupStore there, or gives a program started by it that folder
// through the variable the program reads (XDG_STATE_HOME, or LOCALAPPDATA on Windows).
#pragma once

#include <filesystem>
#include <string>

#ifdef _WIN32
#include <windows.h>

#include <cwchar>
#endif

namespace testsupport {

// The backup folder and the audit log inside such a folder, as the program names them.
inline std::filesystem::path BackupFolderIn(const std::filesystem::path& folder) {
#ifdef _WIN32
  return folder / "ZOConfig" / "backups";
#else
  return folder / "zoconfig" / "backups";
#endif
}

inline std::filesystem::path AuditLogIn(const std::filesystem::path& folder) {
  return BackupFolderIn(folder).parent_path() / "audit.log";
}

#ifdef _WIN32
// This process's environment block with one variable set to `value` (any other value of it
// dropped), for CreateProcessW with CREATE_UNICODE_ENVIRONMENT: a program started with it reads
// that value, and this process's own environment stays as it is.
inline std::wstring EnvironmentWith(const std::wstring& variable, const std::wstring& value) {
  const std::wstring name = variable + L"=";
  std::wstring block;
  wchar_t* all = GetEnvironmentStringsW();
  for (const wchar_t* entry = all; entry != nullptr && *entry != L'\0';
       entry += std::wcslen(entry) + 1) {
    if (_wcsnicmp(entry, name.c_str(), name.size()) == 0) continue;
    block += entry;
    block += L'\0';
  }
  if (all != nullptr) FreeEnvironmentStringsW(all);
  block += name + value;
  block += L'\0';
  block += L'\0';
  return block;
}
#endif

}  // namespace testsupport

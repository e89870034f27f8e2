// The per-user state folder (the backup folder and the audit log) of a test program: pointed at
// a folder of the test's own through the variable the program reads (XDG_STATE_HOME, or
// LOCALAPPDATA on Windows), never at the real user's.
#pragma once

#include <filesystem>
#include <string>

#ifdef _WIN32
#include <windows.h>
#else
#include <cstdlib>
#endif

namespace testsupport {

inline void UseStateFolder(const std::filesystem::path& folder) {
#ifdef _WIN32
  SetEnvironmentVariableW(L"LOCALAPPDATA", folder.wstring().c_str());
#else
  setenv("XDG_STATE_HOME", folder.string().c_str(), 1);
#endif
}

// Points the state folder at `folder` for as long as it lives, then back where it was.
class ScopedStateFolder {
 public:
  explicit ScopedStateFolder(const std::filesystem::path& folder) : before_(Current()) {
    UseStateFolder(folder);
  }
  ~ScopedStateFolder() { UseStateFolder(before_); }
  ScopedStateFolder(const ScopedStateFolder&) = delete;
  ScopedStateFolder& operator=(const ScopedStateFolder&) = delete;

 private:
  static std::filesystem::path Current() {
#ifdef _WIN32
    std::wstring value(32768, L'\0');
    const DWORD n = GetEnvironmentVariableW(L"LOCALAPPDATA", value.data(), 32768);
    if (n == 0 || n >= 32768) return {};
    value.resize(n);
    return std::filesystem::path(value);
#else
    const char* value = std::getenv("XDG_STATE_HOME");
    return value != nullptr ? std::filesystem::path(value) : std::filesystem::path();
#endif
  }

  std::filesystem::path before_;
};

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

}  // namespace testsupport

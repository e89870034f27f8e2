// The OS layer's answers that Linux gives its own way: the library's file name, the running
// program's path from /proc/self/exe, a loaded library's path from the dynamic linker's map, the
// loader's words for a library of another bitness, the user's backup folder where the XDG
// base directories put state, and the kernel's own file systems.
#include <dlfcn.h>
#include <link.h>
#include <linux/magic.h>
#include <sys/vfs.h>
#include <unistd.h>

#include <cstddef>
#include <cstdlib>
#include <string>

#include "platform.h"
#include "posix_files.h"

namespace plat {

namespace posix {

const char* KernelFileSystem(int fd) {
  struct statfs info {};
  if (fstatfs(fd, &info) != 0) return nullptr;
  switch (info.f_type) {
    case PROC_SUPER_MAGIC:
      return "/proc";
    case SYSFS_MAGIC:
      return "/sys";
    case DEBUGFS_MAGIC:
    case TRACEFS_MAGIC:
      return "debug";
    case SECURITYFS_MAGIC:
      return "security";
    case CGROUP_SUPER_MAGIC:
    case CGROUP2_SUPER_MAGIC:
      return "control group";
    case BPF_FS_MAGIC:
      return "BPF";
    case EFIVARFS_MAGIC:
      return "EFI variable";
    default:
      return nullptr;
  }
}

}  // namespace posix

const char* DriverLibraryFileName() { return "libftd2xx.so"; }

std::string ExecutablePath() {
  char buffer[4096];
  const ssize_t n = readlink("/proc/self/exe", buffer, sizeof buffer - 1);
  return n <= 0 ? std::string() : std::string(buffer, static_cast<std::size_t>(n));
}

std::string LibraryFilePath(LibraryHandle library) {
  struct link_map* map = nullptr;
  if (library == nullptr || dlinfo(library, RTLD_DI_LINKMAP, static_cast<void*>(&map)) != 0 ||
      map == nullptr || map->l_name == nullptr) {
    return {};
  }
  return map->l_name;
}

bool LastLibraryLoadWasWrongBitness() {
  const std::string why = LastLibraryLoadError();
  return why.find("wrong ELF class") != std::string::npos ||
         why.find("ELF file's machine") != std::string::npos;
}

std::string UserStateFolder() {
  const char* state = std::getenv("XDG_STATE_HOME");
  if (state != nullptr && state[0] == '/') return state;
  const char* home = std::getenv("HOME");
  if (home == nullptr || home[0] != '/') return {};
  return std::string(home) + "/.local/state";
}

std::string UserBackupFolder() {
  const std::string state = UserStateFolder();
  return state.empty() ? state : state + "/zoconfig/backups";
}

}  // namespace plat

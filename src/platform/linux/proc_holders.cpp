#include "proc_holders.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <string>
#include <string_view>

namespace plat::tty {
namespace {

bool AllDigits(const char* text) {
  if (*text == '\0') return false;
  for (; *text != '\0'; ++text) {
    if (*text < '0' || *text > '9') return false;
  }
  return true;
}

// Whether one of the process's open files is the device. Only links to a file under /dev are
// looked at further, so that no file on a slow or hung file system is ever asked about.
bool HasOpen(int fdFolder, dev_t device) {
  DIR* fds = fdopendir(fdFolder);
  if (fds == nullptr) {
    close(fdFolder);
    return false;
  }
  bool found = false;
  std::array<char, 64> target{};
  // Each folder stream is this call's own: readdir is safe here (readdir_r is deprecated).
  // cppcheck-suppress readdirCalled
  for (const dirent* entry = readdir(fds); entry != nullptr && !found; entry = readdir(fds)) {
    if (!AllDigits(entry->d_name)) continue;
    const ssize_t n = readlinkat(dirfd(fds), entry->d_name, target.data(), target.size());
    if (n < 5 || std::string_view(target.data(), 5) != "/dev/") continue;
    struct stat info {};
    found = fstatat(dirfd(fds), entry->d_name, &info, 0) == 0 && S_ISCHR(info.st_mode) &&
            info.st_rdev == device;
  }
  closedir(fds);
  return found;
}

std::string ProgramName(const std::string& procRoot, const char* pid) {
  const std::string path = procRoot + "/" + pid + "/comm";
  const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return {};
  std::array<char, 64> buffer{};
  const ssize_t n = read(fd, buffer.data(), buffer.size());
  close(fd);
  std::string name(buffer.data(), n > 0 ? static_cast<std::size_t>(n) : 0);
  while (!name.empty() && (name.back() == '\n' || name.back() == '\0')) name.pop_back();
  // Printable text only: the name is shown to the user as it is.
  std::replace_if(
      name.begin(), name.end(),
      [](char c) { return static_cast<unsigned char>(c) < 0x20 || c == 0x7F; }, '?');
  return name;
}

}  // namespace

PortHolder FindOtherHolder(const std::string& procRoot, dev_t device) {
  DIR* proc = opendir(procRoot.c_str());
  if (proc == nullptr) return {};
  const int procFd = dirfd(proc);
  if (procFd < 0) {
    closedir(proc);
    return {};
  }
  const std::string self = std::to_string(getpid());
  PortHolder holder;
  // cppcheck-suppress readdirCalled
  for (const dirent* entry = readdir(proc); entry != nullptr; entry = readdir(proc)) {
    if (!AllDigits(entry->d_name) || self == entry->d_name) continue;
    const std::string fdPath = std::string(entry->d_name) + "/fd";
    // Another user's process: its open files cannot be read, and it is passed over.
    const int fdFolder = openat(procFd, fdPath.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fdFolder < 0 || !HasOpen(fdFolder, device)) continue;
    const std::string_view pid(entry->d_name);
    std::from_chars(pid.data(), pid.data() + pid.size(), holder.pid);
    holder.program = ProgramName(procRoot, entry->d_name);
    break;
  }
  closedir(proc);
  return holder;
}

}  // namespace plat::tty

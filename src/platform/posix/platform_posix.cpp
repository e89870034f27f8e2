// The OS layer on POSIX systems (Linux).
#include <dlfcn.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <clocale>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <iostream>
#include <string>

#include "errors.h"
#include "platform.h"

namespace plat {
namespace detail {
char DecimalSeparatorOverride();
}

namespace {

std::string ErrnoText(int error) { return std::strerror(error); }

[[noreturn]] void RaiseFileError(const char* what, const std::string& path, int error) {
  throw EInOutError(std::string(what) + " \"" + path + "\": " + ErrnoText(error));
}

// The folder of the running executable, with a trailing '/', or "" when unknown.
std::string ExecutableFolder() {
  char buffer[4096];
  const ssize_t n = readlink("/proc/self/exe", buffer, sizeof buffer - 1);
  if (n <= 0) return {};
  std::string path(buffer, static_cast<std::size_t>(n));
  const auto slash = path.rfind('/');
  return slash == std::string::npos ? std::string() : path.substr(0, slash + 1);
}

}  // namespace

OsVersion GetOsVersion() { return OsVersion{}; }

const char* DriverLibraryFileName() { return "libftd2xx.so"; }

LibraryHandle LoadDriverLibraryFile(const char* fileName) {
  // Beside the executable first, then the system's library path. A bare name never searches
  // the current folder (unless LD_LIBRARY_PATH names it, which is the user's own choice).
  const std::string folder = ExecutableFolder();
  if (!folder.empty()) {
    const std::string beside = folder + fileName;
    if (access(beside.c_str(), F_OK) == 0) {
      if (void* handle = dlopen(beside.c_str(), RTLD_NOW | RTLD_LOCAL)) return handle;
    }
  }
  if (std::strchr(fileName, '/') != nullptr) return nullptr;
  return dlopen(fileName, RTLD_NOW | RTLD_LOCAL);
}

void* LookupSymbol(LibraryHandle library, const char* name) {
  return library == nullptr ? nullptr : dlsym(library, name);
}

void FreeDriverLibraryFile(LibraryHandle library) {
  if (library != nullptr) dlclose(library);
}

int64_t PerformanceFrequency() { return 1000000000; }

int64_t PerformanceCounter() {
  timespec now{};
  clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<int64_t>(now.tv_sec) * 1000000000 + now.tv_nsec;
}

char LocaleDecimalSeparator() {
  if (const char o = detail::DecimalSeparatorOverride(); o != '\0') return o;
  // The user's locale, as set by the environment; the program's own C locale is left alone.
  locale_t user = newlocale(LC_NUMERIC_MASK, "", static_cast<locale_t>(nullptr));
  if (user == static_cast<locale_t>(nullptr)) return '.';
  const locale_t previous = uselocale(user);
  const lconv* conventions = localeconv();
  const char separator = (conventions != nullptr && conventions->decimal_point != nullptr &&
                          conventions->decimal_point[0] != '\0')
                             ? conventions->decimal_point[0]
                             : '.';
  uselocale(previous);
  freelocale(user);
  return separator;
}

void NativeErrorDialog(const std::string& title, const std::string& text) {
  // No toolkit here: a front end installs its own handler. Without one, say it on stderr.
  std::cerr << title << ": " << text << '\n';
}

char PathSeparator() { return '/'; }

bool FileExists(const std::string& path) {
  struct stat info {};
  return stat(path.c_str(), &info) == 0 && S_ISREG(info.st_mode);
}

void AppendLineToFile(const std::string& path, const std::string& line) {
  const int fd = open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
  if (fd < 0) RaiseFileError("Cannot open", path, errno);
  const std::string data = line + "\r\n";
  std::size_t done = 0;
  while (done < data.size()) {
    const ssize_t n = write(fd, data.data() + done, data.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      const int error = errno;
      close(fd);
      RaiseFileError("Cannot write", path, error);
    }
    done += static_cast<std::size_t>(n);
  }
  if (close(fd) != 0) RaiseFileError("Cannot close", path, errno);
}

SharedReadFile::SharedReadFile(const std::string& path) : path_(path), handle_(-1), open_(false) {
  const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY);
  if (fd < 0) RaiseFileError("Cannot open", path, errno);
  struct stat info {};
  if (fstat(fd, &info) != 0 || !S_ISREG(info.st_mode)) {
    const int error = S_ISDIR(info.st_mode) ? EISDIR : (errno != 0 ? errno : EINVAL);
    close(fd);
    RaiseFileError("Cannot open", path, error);
  }
  // Others may read meanwhile but not write: a shared advisory lock, which fails while a
  // writer holds the exclusive one.
  if (flock(fd, LOCK_SH | LOCK_NB) != 0) {
    const int error = errno;
    close(fd);
    RaiseFileError("Cannot open", path, error == EWOULDBLOCK ? EBUSY : error);
  }
  handle_ = fd;
  open_ = true;
  size_ = info.st_size > 0 ? static_cast<uint64_t>(info.st_size) : 0;
}

SharedReadFile::~SharedReadFile() {
  if (open_) close(static_cast<int>(handle_));
}

std::size_t SharedReadFile::Read(void* buffer, std::size_t size) {
  for (;;) {
    const ssize_t n = read(static_cast<int>(handle_), buffer, size);
    if (n >= 0) return static_cast<std::size_t>(n);
    if (errno != EINTR) RaiseFileError("Cannot read", path_, errno);
  }
}

void SharedReadFile::Close() {
  if (!open_) return;
  open_ = false;
  if (close(static_cast<int>(handle_)) != 0) RaiseFileError("Cannot close", path_, errno);
}

}  // namespace plat

// The OS layer on POSIX systems: what every POSIX system offers alike. What a particular system
// answers its own way (the library's file name, the running program's path, a loaded library's
// path) lives in that system's folder (src/platform/linux).
#include <dirent.h>
#include <dlfcn.h>
#include <fcntl.h>
#include <pwd.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <iostream>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "errors.h"
#include "platform.h"
#include "posix_files.h"

namespace plat {

namespace posix {

std::string ErrnoText(int error) { return std::strerror(error); }

// A name that is a symbolic link to nothing.
bool DanglingLink(const std::string& path) {
  struct stat info {};
  return lstat(path.c_str(), &info) == 0 && S_ISLNK(info.st_mode) &&
         stat(path.c_str(), &info) != 0 && errno == ENOENT;
}

[[noreturn]] void RaiseFileError(const char* what, const std::string& path, int error) {
  if (error == ENOENT && DanglingLink(path)) {
    throw EInOutError(std::string(what) + " \"" + path +
                      "\": it is a symbolic link to a file that does not exist");
  }
  throw EInOutError(std::string(what) + " \"" + path + "\": " + ErrnoText(error));
}

// What a file that is not a regular one is, in words.
const char* FileKind(mode_t mode) {
  if (S_ISDIR(mode)) return "a folder";
  if (S_ISREG(mode)) return "a file";
  if (S_ISLNK(mode)) return "a symbolic link";
  if (S_ISFIFO(mode)) return "a named pipe (FIFO)";
  if (S_ISCHR(mode)) return "a character device";
  if (S_ISBLK(mode)) return "a block device";
  if (S_ISSOCK(mode)) return "a socket";
  return "a special file";
}

[[noreturn]] void RaiseNotRegular(const char* what, const std::string& path, mode_t mode) {
  throw EInOutError(std::string(what) + " \"" + path + "\": it is " + FileKind(mode) +
                    ", not a regular file");
}

// A regular file opened, or why not: the system's error, or the type of what the name names.
struct RegularFile {
  int fd = -1;
  int error = 0;                           // errno of a failed open
  mode_t kind = 0;                         // not 0: the name is not a regular file but this
  const char* kernelFileSystem = nullptr;  // not null: a file of this kernel file system
};

// Opens a regular file and nothing else, and never waits on or wakes up what is not one. The
// name is looked at first: a serial port is never opened (its open raises the modem lines even
// when it does not block). What was opened is checked again, so that a pipe or device put in
// the file's place meanwhile is refused too: it is opened without blocking (a pipe with no
// other end cannot hold the open) and never as a controlling terminal, and blocking mode comes
// back once it is known to be a regular file.
RegularFile OpenRegularFile(const std::string& path, int flags, mode_t mode = 0) {
  RegularFile file;
  struct stat info {};
  if (stat(path.c_str(), &info) == 0 && !S_ISREG(info.st_mode)) {
    file.kind = info.st_mode;
    return file;
  }
  const int fd = open(path.c_str(), flags | O_NONBLOCK | O_NOCTTY | O_CLOEXEC, mode);
  if (fd < 0) {
    file.error = errno;
    return file;
  }
  if (fstat(fd, &info) != 0) {
    file.error = errno;
    close(fd);
    return file;
  }
  if (!S_ISREG(info.st_mode)) {
    file.kind = info.st_mode;
    close(fd);
    return file;
  }
  file.kernelFileSystem = KernelFileSystem(fd);
  if (file.kernelFileSystem != nullptr) {
    close(fd);
    return file;
  }
  const int status = fcntl(fd, F_GETFL);
  if (status == -1 || fcntl(fd, F_SETFL, status & ~O_NONBLOCK) == -1) {
    file.error = errno;
    close(fd);
    return file;
  }
  file.fd = fd;
  return file;
}

int OpenedOrRaise(const char* what, const std::string& path, const RegularFile& file) {
  if (file.kind != 0) RaiseNotRegular(what, path, file.kind);
  if (file.kernelFileSystem != nullptr) {
    throw EInOutError(std::string(what) + " \"" + path + "\": it is a file of the kernel's " +
                      file.kernelFileSystem + " file system, not a regular file");
  }
  if (file.fd < 0) RaiseFileError(what, path, file.error);
  return file.fd;
}

// The folder a path's file is in ("." for a bare name).
std::string FolderOf(const std::string& path) {
  std::string folder = path;
  while (folder.size() > 1 && folder.back() == '/') folder.pop_back();
  const auto slash = folder.rfind('/');
  if (slash == std::string::npos) return ".";
  return slash == 0 ? "/" : folder.substr(0, slash);
}

// A user's name, else their number.
std::string UserName(uid_t uid) {
  passwd entry{};
  passwd* found = nullptr;
  char buffer[4096];
  if (getpwuid_r(uid, &entry, buffer, sizeof buffer, &found) == 0 && found != nullptr &&
      found->pw_name != nullptr) {
    return found->pw_name;
  }
  return std::to_string(uid);
}

// Whether `inner` is `outer` or a path inside it.
bool Inside(const std::string& inner, const std::string& outer) {
  if (outer.empty() || inner.compare(0, outer.size(), outer) != 0) return false;
  return inner.size() == outer.size() || inner[outer.size()] == '/' || outer == "/";
}

// The nearest folder at or above `path` that can be looked at, with what stat tells of it.
std::string NearestExisting(const std::string& path, struct stat& info) {
  std::string at = path.empty() ? "." : path;
  while (stat(at.c_str(), &info) != 0) {
    const std::string up = FolderOf(at);
    if (up == at) break;
    at = up;
  }
  return at;
}

}  // namespace posix

using namespace posix;

OsVersion GetOsVersion() { return OsVersion{}; }

namespace {
std::string& LoadError() {
  static std::string text;
  return text;
}
LibraryHandle Loaded(void* handle) {
  if (handle == nullptr) {
    const char* why = dlerror();
    // The first failure (the file beside the program) is the telling one.
    if (LoadError().empty()) LoadError() = why != nullptr ? why : "cannot be loaded";
  }
  return handle;
}
}  // namespace

LibraryHandle LoadDriverLibraryFile(const char* fileName) {
  // Beside the executable first, then the system's library path. A bare name never searches
  // the current folder (unless LD_LIBRARY_PATH names it, which is the user's own choice).
  LoadError().clear();
  // The executable's folder with its '/', or "" when unknown (npos + 1 is 0).
  const std::string self = ExecutablePath();
  const std::string folder = self.substr(0, self.rfind('/') + 1);
  if (!folder.empty()) {
    const std::string beside = folder + fileName;
    if (access(beside.c_str(), F_OK) == 0) {
      if (void* handle = Loaded(dlopen(beside.c_str(), RTLD_NOW | RTLD_LOCAL))) {
        LoadError().clear();
        return handle;
      }
    }
  }
  if (std::strchr(fileName, '/') != nullptr) return nullptr;
  void* handle = Loaded(dlopen(fileName, RTLD_NOW | RTLD_LOCAL));
  if (handle != nullptr) LoadError().clear();
  return handle;
}

std::string LastLibraryLoadError() { return LoadError(); }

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

void NativeErrorDialog(const std::string& title, const std::string& text) {
  // No toolkit here: a front end installs its own handler. Without one, say it on stderr.
  std::cerr << title << ": " << text << '\n';
}

char PathSeparator() { return '/'; }

bool FileExists(const std::string& path) {
  struct stat info {};
  return stat(path.c_str(), &info) == 0 && S_ISREG(info.st_mode);
}

namespace {

void AppendLine(const std::string& path, const std::string& line, int flags) {
  const int fd = OpenedOrRaise("Cannot open", path,
                               OpenRegularFile(path, O_WRONLY | O_APPEND | O_CREAT | flags, 0644));
  const std::string data = line + "\r\n";
  struct stat before {};
  const bool sized = fstat(fd, &before) == 0;
  std::size_t done = 0;
  while (done < data.size()) {
    const ssize_t n = write(fd, data.data() + done, data.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      const int error = errno;
      // A line cut short (a full disk) is cut away again, so that the next line is not glued to
      // it; only while nothing was appended after it.
      struct stat now {};
      if (done > 0 && sized && fstat(fd, &now) == 0 &&
          now.st_size == before.st_size + static_cast<off_t>(done)) {
        static_cast<void>(ftruncate(fd, before.st_size));
      }
      close(fd);
      RaiseFileError("Cannot write", path, error);
    }
    done += static_cast<std::size_t>(n);
  }
  if (close(fd) != 0) RaiseFileError("Cannot close", path, errno);
}

}  // namespace

bool NameExists(const std::string& path) {
  struct stat info {};
  return lstat(path.c_str(), &info) == 0;
}

std::optional<int64_t> SecondsSinceWritten(const std::string& path) {
  struct stat info {};
  if (lstat(path.c_str(), &info) != 0) return std::nullopt;
  return static_cast<int64_t>(std::time(nullptr)) - static_cast<int64_t>(info.st_mtime);
}

bool RemoveFile(const std::string& path) { return unlink(path.c_str()) == 0; }

void AppendLineToFile(const std::string& path, const std::string& line) {
  AppendLine(path, line, 0);
}

void AppendLineToOwnFile(const std::string& path, const std::string& line) {
  if (struct stat info{}; lstat(path.c_str(), &info) == 0 && S_ISLNK(info.st_mode)) {
    throw EInOutError("Cannot write to \"" + path +
                      "\": it is a symbolic link, and nothing is written through a link there; "
                      "fix: remove the link");
  }
  AppendLine(path, line, O_NOFOLLOW);
}

namespace {

// Writes `bytes` to a new temporary file beside `path` (owner read and write only), flushed to the
// disk and closed; returns its name. Removes it again and raises on any failure.
std::string WriteTemporaryFileFor(const std::string& path, const std::string& bytes) {
  std::string temp = path + ".XXXXXX";
  const int fd = mkostemp(temp.data(), O_CLOEXEC);
  if (fd < 0) RaiseFileError("Cannot create a temporary file for", path, errno);
  const auto fail = [&](const char* what, int error) {
    close(fd);
    unlink(temp.c_str());
    RaiseFileError(what, path, error);
  };
  std::size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n = write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      fail("Cannot write", errno);
    }
    done += static_cast<std::size_t>(n);
  }
  if (fsync(fd) != 0) fail("Cannot flush", errno);
  if (close(fd) != 0) {
    const int error = errno;
    unlink(temp.c_str());
    RaiseFileError("Cannot close", path, error);
  }
  return temp;
}

// A new name reaches the disk with its folder's entry: best effort, the file itself is on the
// disk already.
void SyncFolderOf(const std::string& path) {
  const auto slash = path.rfind('/');
  const std::string folder = slash == std::string::npos ? "." : path.substr(0, slash + 1);
  const int dir = open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir >= 0) {
    static_cast<void>(fsync(dir));
    close(dir);
  }
}

}  // namespace

void WriteFileAtomically(const std::string& path, const std::string& bytes) {
  // A device or pipe of that name is never replaced by a file.
  if (struct stat info{}; stat(path.c_str(), &info) == 0 && !S_ISREG(info.st_mode)) {
    RaiseNotRegular("Cannot write to", path, info.st_mode);
  }
  const std::string temp = WriteTemporaryFileFor(path, bytes);
  if (rename(temp.c_str(), path.c_str()) != 0) {
    const int error = errno;
    unlink(temp.c_str());
    RaiseFileError("Cannot rename the temporary file to", path, error);
  }
  SyncFolderOf(path);
}

void CheckAppendableFile(const std::string& path) {
  const RegularFile existing = OpenRegularFile(path, O_WRONLY | O_APPEND);
  if (existing.fd >= 0) {
    close(existing.fd);
    return;
  }
  if (existing.kind != 0 || existing.kernelFileSystem != nullptr || existing.error != ENOENT) {
    OpenedOrRaise("Cannot write to", path, existing);
  }
  // Missing: its folder must take a new file. The file itself is not made here: another run may
  // make it and append to it at any moment, and a run that fails before its first line leaves none.
  CheckReplaceableFile(path);
}

void CheckReplaceableFile(const std::string& path) {
  // A link to nothing would be replaced, or taken for a name in use, once the instrument is open.
  if (DanglingLink(path)) RaiseFileError("Cannot write to", path, ENOENT);
  struct stat info {};
  if (stat(path.c_str(), &info) == 0 && !S_ISREG(info.st_mode)) {
    RaiseNotRegular("Cannot write to", path, info.st_mode);
  }
  // The file goes into its folder as it is: no folder is made for it.
  const std::string folder = FolderOf(path);
  if (stat(folder.c_str(), &info) != 0) RaiseFileError("Cannot write to", path, errno);
  CheckFolderWritable(folder);
}

void CheckFolderWritable(const std::string& path) {
  struct stat info {};
  const std::string at = NearestExisting(path, info);
  if (stat(at.c_str(), &info) != 0) RaiseFileError("Cannot use the folder", at, errno);
  if (!S_ISDIR(info.st_mode)) {
    throw EInOutError("Cannot use the folder \"" + path + "\": \"" + at + "\" is " +
                      (S_ISREG(info.st_mode) ? "a file" : FileKind(info.st_mode)) +
                      ", not a folder");
  }
  std::string probe = (at == "/" ? std::string() : at) + "/.zoconfig-check-XXXXXX";
  const int fd = mkostemp(probe.data(), O_CLOEXEC);
  if (fd >= 0) {
    close(fd);
    unlink(probe.c_str());
    return;
  }
  const int error = errno;
  const uid_t me = geteuid();
  if ((error != EACCES && error != EPERM) || info.st_uid == me) {
    RaiseFileError("Cannot write in the folder", at, error);
  }
  std::string text = "Cannot write in the folder \"" + at + "\": it belongs to " +
                     UserName(info.st_uid) + ", not to you (" + UserName(me) + ")";
  // Inside the user's own home folder it should be theirs: say how to give it back. Elsewhere
  // it is someone else's folder, and the way out is another one.
  const char* home = std::getenv("HOME");
  struct stat homeInfo {};
  if (home != nullptr && home[0] == '/' && stat(home, &homeInfo) == 0 && homeInfo.st_uid == me &&
      Inside(at, home) && at != home) {
    // The highest folder of that owner on the way down from the home folder.
    std::string top = at;
    for (std::string up = FolderOf(top); up != top && up != home && Inside(up, home);
         up = FolderOf(up)) {
      struct stat upInfo {};
      if (stat(up.c_str(), &upInfo) != 0 || upInfo.st_uid != info.st_uid) break;
      top = up;
    }
    text += "; a run with sudo may have made it; fix: sudo chown -R " + UserName(me) + ": \"" +
            top + "\"";
  } else {
    text += "; fix: use a folder of yours, or run as " + UserName(info.st_uid);
  }
  throw EFolderOfAnotherUser(text);
}

std::string ForeignFolderNote(const std::string& path) {
  if (geteuid() != 0) return {};
  struct stat info {};
  std::string at = NearestExisting(path, info);
  if (stat(at.c_str(), &info) == 0 && !S_ISDIR(info.st_mode)) at = FolderOf(at);
  if (stat(at.c_str(), &info) != 0 || info.st_uid == 0) return {};
  const std::string owner = UserName(info.st_uid);
  return "running as root, and the folder \"" + at + "\" belongs to " + owner +
         ": what is written there is root's, and " + owner +
         " cannot read it without sudo; fix: sudo chown -R " + owner + ": \"" + at +
         "\" after this run, or run as " + owner;
}

void CreateFolders(const std::string& path) {
  for (std::size_t at = 1; at <= path.size(); ++at) {
    if (at != path.size() && path[at] != '/') continue;
    const std::string part = path.substr(0, at);
    if (mkdir(part.c_str(), 0700) != 0 && errno != EEXIST) {
      RaiseFileError("Cannot create the folder", part, errno);
    }
  }
  struct stat info {};
  if (stat(path.c_str(), &info) != 0 || !S_ISDIR(info.st_mode)) {
    throw EInOutError("Cannot create the folder \"" + path +
                      "\": a file of that name is in the way");
  }
}

std::string CurrentTimeText() {
  const std::time_t now = std::time(nullptr);
  std::tm utc{};
  gmtime_r(&now, &utc);
  char text[32];
  const std::size_t n = std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ", &utc);
  return std::string(text, n);
}

SharedReadFile::SharedReadFile(const std::string& path) : path_(path), handle_(-1), open_(false) {
  const int fd = OpenedOrRaise("Cannot open", path, OpenRegularFile(path, O_RDONLY));
  struct stat info {};
  // Others may read meanwhile but not write: a shared advisory lock, which fails while a
  // writer holds the exclusive one.
  int error = 0;
  if (fstat(fd, &info) != 0) {
    error = errno;
  } else if (flock(fd, LOCK_SH | LOCK_NB) != 0) {
    error = errno == EWOULDBLOCK ? EBUSY : errno;
  }
  if (error != 0) {
    close(fd);
    RaiseFileError("Cannot open", path, error);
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

void SharedReadFile::Seek(uint64_t offset) {
  if (lseek(static_cast<int>(handle_), static_cast<off_t>(offset), SEEK_SET) < 0) {
    RaiseFileError("Cannot read", path_, errno);
  }
}

void SharedReadFile::Close() {
  if (!open_) return;
  open_ = false;
  if (close(static_cast<int>(handle_)) != 0) RaiseFileError("Cannot close", path_, errno);
}

// ---- Files that are never replaced ------------------------------------------------------------

bool RenameExclusively(const std::string& from, const std::string& to) {
#ifdef __EMSCRIPTEN__
  // The web page's file system has no hard links, and it is the page's alone: the page runs one
  // thing at a time, so nothing takes the name between the look and the rename.
  if (struct stat info{}; lstat(to.c_str(), &info) == 0) return false;
  if (rename(from.c_str(), to.c_str()) != 0) {
    if (errno == ENOENT) return false;
    RaiseFileError("Cannot give the file the name", to, errno);
  }
  return true;
#endif
#ifdef RENAME_NOREPLACE
  // One step that moves the file: of two programs renaming one file, the second finds it gone.
  if (renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) {
    SyncFolderOf(to);
    return true;
  }
  if (errno == EEXIST || errno == ENOENT) return false;
  if (errno != EINVAL && errno != ENOSYS && errno != EOPNOTSUPP) {
    RaiseFileError("Cannot give the file the name", to, errno);
  }
#endif
  // A file system without that rename: a hard link, then the old name removed.
  if (link(from.c_str(), to.c_str()) != 0) {
    if (errno == EEXIST || errno == ENOENT) return false;
    RaiseFileError("Cannot give the file the name", to, errno);
  }
  unlink(from.c_str());
  SyncFolderOf(to);
  return true;
}

bool WriteNewFileAtomically(const std::string& path, const std::string& bytes) {
  const std::string temp = WriteTemporaryFileFor(path, bytes);
  bool taken = false;
  try {
    taken = RenameExclusively(temp, path);
  } catch (...) {
    unlink(temp.c_str());
    throw;
  }
  if (!taken) unlink(temp.c_str());
  return taken;
}

bool SameFile(const std::string& a, const std::string& b) {
  struct stat first {};
  struct stat second {};
  return stat(a.c_str(), &first) == 0 && stat(b.c_str(), &second) == 0 &&
         first.st_dev == second.st_dev && first.st_ino == second.st_ino;
}

std::vector<std::string> FilesInFolder(const std::string& folder) {
  std::vector<std::string> names;
  const std::unique_ptr<DIR, int (*)(DIR*)> dir(opendir(folder.c_str()), &closedir);
  if (!dir) {
    if (errno == ENOENT) return names;
    RaiseFileError("Cannot read the folder", folder, errno);
  }
  // readdir is safe on a stream of one's own; readdir_r is the deprecated one.
  // cppcheck-suppress readdirCalled
  while (const dirent* entry = readdir(dir.get())) {
    // The entry's type where the file system tells it (a folder of thousands of backups is
    // listed without a call per file), else from the file; a link is no regular file.
    bool regular = entry->d_type == DT_REG;
    if (entry->d_type == DT_UNKNOWN) {
      struct stat info {};
      regular = fstatat(dirfd(dir.get()), entry->d_name, &info, AT_SYMLINK_NOFOLLOW) == 0 &&
                S_ISREG(info.st_mode);
    }
    if (regular) names.emplace_back(entry->d_name);
  }
  return names;
}

}  // namespace plat

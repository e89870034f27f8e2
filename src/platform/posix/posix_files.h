// What the POSIX layer's files share of its file helpers; not part of the platform interface.
#pragma once

#include <sys/stat.h>

#include <string>

namespace plat::posix {

// Raises EInOutError: what, the path, and the system's reason (a link to nothing said as such).
[[noreturn]] void RaiseFileError(const char* what, const std::string& path, int error);
// What a file's mode says it is, in words ("a folder", "a named pipe (FIFO)", ...).
const char* FileKind(mode_t mode);
// The folder a path's file is in ("." for a bare name).
std::string FolderOf(const std::string& path);
// The user's name, else the number.
std::string UserName(uid_t uid);
// Whether `inner` is `outer` or lies below it.
bool Inside(const std::string& inner, const std::string& outer);
// The nearest folder at or above `path` that can be looked at, with what stat tells of it.
std::string NearestExisting(const std::string& path, struct stat& info);
// The name of the kernel file system an open file lies on when that file system's files are views
// of the running system rather than data ("/proc", "/sys", ...), else nullptr. Its "regular
// files" are no place for a log or a backup: writing one may change the system, or fails halfway.
const char* KernelFileSystem(int fd);

}  // namespace plat::posix

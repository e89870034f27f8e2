// The user's own state folder, checked before anything is written there: nothing we write may
// follow a link or land in a folder that someone else could have steered.
#include <grp.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <mutex>
#include <string>
#include <vector>

#include "errors.h"
#include "platform.h"
#include "posix_files.h"

namespace plat {
namespace {

using posix::FileKind;
using posix::FolderOf;
using posix::Inside;
using posix::NearestExisting;
using posix::RaiseFileError;
using posix::UserName;

// Whether the group is the user's private group, as systems with user private groups make one
// for each user (its name the user's, the user's own group, no other member): writing by that
// group is writing by the user alone.
bool PrivateGroupOf(gid_t gid, uid_t uid) {
  passwd user{};
  passwd* foundUser = nullptr;
  char userBuffer[4096];
  group entry{};
  group* found = nullptr;
  char buffer[16384];
  if (getpwuid_r(uid, &user, userBuffer, sizeof userBuffer, &foundUser) != 0 ||
      foundUser == nullptr || getgrgid_r(gid, &entry, buffer, sizeof buffer, &found) != 0 ||
      found == nullptr || foundUser->pw_gid != gid || foundUser->pw_name == nullptr ||
      found->gr_name == nullptr) {
    return false;
  }
  if (std::string(found->gr_name) != foundUser->pw_name ||
      (found->gr_mem != nullptr && found->gr_mem[0] != nullptr)) {
    return false;
  }
  // An account whose own group it is belongs to it without being listed among its members.
  static std::mutex accounts;  // the account database is walked by one thread at a time
  const std::lock_guard<std::mutex> walking(accounts);
  bool another = false;
  setpwent();
  // getpwent under the lock above: getpwent_r is not in every C library (the web page's lacks it).
  // cppcheck-suppress getpwentCalled
  for (const passwd* account = getpwent(); account != nullptr && !another; account = getpwent()) {
    another = account->pw_gid == gid && account->pw_uid != uid;
  }
  endpwent();
  return !another;
}

[[noreturn]] void Refuse(const std::string& part, const std::string& why, const std::string& fix) {
  throw EInOutError("Cannot use the folder \"" + part + "\": " + why +
                    "; nothing is written there, since another user could steer what we write; "
                    "fix: " +
                    fix);
}

// One part of the user's own folders: a folder, the user's, written by nobody else.
void CheckOwnFolder(const std::string& part, const struct stat& info, uid_t me) {
  if (!S_ISDIR(info.st_mode)) {
    Refuse(part, std::string("it is ") + FileKind(info.st_mode) + ", not a folder",
           "remove it, and the folder is made anew");
  }
  if (info.st_uid != me) {
    Refuse(part, "it belongs to " + UserName(info.st_uid) + ", not to you (" + UserName(me) + ")",
           me == 0
               ? "run as " + UserName(info.st_uid) + ", or back up to a file of your own elsewhere"
               : "sudo chown -R " + UserName(me) + ": \"" + part + "\"");
  }
  const bool groupWrites =
      (info.st_mode & S_IWGRP) != 0 && !PrivateGroupOf(info.st_gid, info.st_uid);
  if (groupWrites || (info.st_mode & S_IWOTH) != 0) {
    Refuse(part, "others may write in it", "chmod go-w \"" + part + "\"");
  }
}

}  // namespace

void CheckOwnFolders(const std::string& top, const std::string& folder) {
  if (top.empty() || !Inside(folder, top)) return;
  const uid_t me = geteuid();
  std::vector<std::string> parts{folder};
  for (std::string up = FolderOf(folder); up.size() >= top.size() && up != parts.back();
       up = FolderOf(up)) {
    parts.push_back(up);
  }
  // From the top down; a missing part ends the walk: what is below it is made by us, for us.
  for (auto part = parts.rbegin(); part != parts.rend(); ++part) {
    struct stat info {};
    const bool isTop = part == parts.rbegin();
    // The state folder itself may be the user's own link (to a folder of theirs elsewhere), but
    // not another user's: its owner could point it anywhere, a folder of ours included.
    if (isTop && lstat(part->c_str(), &info) == 0 && S_ISLNK(info.st_mode) && info.st_uid != me) {
      Refuse(*part, "it is a symbolic link of " + UserName(info.st_uid) + ", not yours",
             "remove the link, or run as " + UserName(info.st_uid));
    }
    if ((isTop ? stat(part->c_str(), &info) : lstat(part->c_str(), &info)) != 0) {
      if (errno != ENOENT) RaiseFileError("Cannot use the folder", *part, errno);
      // Made by CreateFolders in the nearest folder above that exists: that must be ours too.
      const std::string above = NearestExisting(*part, info);
      if (isTop && stat(above.c_str(), &info) == 0 && info.st_uid != me) {
        CheckOwnFolder(above, info, me);
      }
      return;
    }
    if (!isTop && S_ISLNK(info.st_mode)) {
      Refuse(*part, "it is a symbolic link", "remove the link, and the folder is made anew");
    }
    CheckOwnFolder(*part, info, me);
  }
}

}  // namespace plat

// Which process has a device open, from the open files that Linux shows under /proc/<pid>/fd.
#pragma once

#include <sys/types.h>

#include <string>

#include "tty_link.h"

namespace plat::tty {

// A process other than this one with an open file on the character device of this number,
// looked for under a /proc root ("/proc" on a running system). Only the processes whose open
// files this user may see are looked at: an ordinary user sees their own processes, root sees
// all. Its program is /proc/<pid>/comm. pid 0 when none is found.
PortHolder FindOtherHolder(const std::string& procRoot, dev_t device);

}  // namespace plat::tty

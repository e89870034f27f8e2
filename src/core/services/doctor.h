// The diagnosis of everything between this PC and the instrument, as a list of checks a front end
// only shows: the operating system, the way to the instrument (the driver library or the
// platform's own backend, and what the system tells about it), the devices, the instrument free
// and signed on, its firmware, and the configuration file.
#pragma once

#include <string>
#include <vector>

#include "platform.h"
#include "services/backup_store.h"
#include "services/session.h"

namespace zo {

// One row: its name, verdict, what was found and the fix.
using CheckRow = plat::SystemCheck;

struct DoctorRequest {
  TargetChoice targets;   // which instrument to open (the first chosen)
  std::string confPath;   // the configuration file to decode
  std::string traceFile;  // the connection's trace, "" for none
  // The front end's way to name another configuration file, added to the fix of a missing one
  // (", or name it with ..."); "" for none.
  std::string confFileHint;
  // The user's backup store, whose folder is looked at; none: not looked at.
  const BackupStore* backups = nullptr;
};

// Runs every check in order and returns the rows. Starts the driver layer (the library or the
// platform's backend) for the checks and shuts it down after them.
std::vector<CheckRow> DoctorChecks(const DoctorRequest& request);

// Whether no row failed (a warning does not fail).
bool AllPassed(const std::vector<CheckRow>& rows);

}  // namespace zo

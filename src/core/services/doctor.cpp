/*
 * Diagnoses a setup step by step and returns the findings as one list of rows, each with a name, a
 * verdict, a detail and a suggested fix. DoctorChecks works from the operating system through the
 * driver to the instrument, then looks at the configuration file, the backup folder and the audit
 * log, and hands the same Rows to each check. The checks of the library, the devices and the
 * instrument also return a bool, since going further makes no sense without a usable driver or a
 * listed instrument. The configuration and backup checks run whatever became of the instrument.
 * AllPassed then reduces the list to a single answer.
 */
#include "services/doctor.h"

#include <algorithm>
#include <exception>
#include <map>

#include "files/backup.h"
#include "instrument/board_ops.h"

namespace zo {
namespace {

const char* YesNo(bool v) { return v ? "yes" : "no"; }

// Collects the findings in the order the checks run, which is the order the caller receives them
// in.
class Rows {
 public:
  void Add(const std::string& name, plat::Verdict verdict, const std::string& detail,
           const std::string& fix) {
    rows_.push_back(CheckRow{name, verdict, detail, fix});
  }
  // Moves the list out instead of copying it, so it is called once, after the last Add.
  std::vector<CheckRow> Take() { return std::move(rows_); }

 private:
  std::vector<CheckRow> rows_;
};

// The driver library: found, loads, has the entries, right bitness. True when it is usable.
bool CheckLibrary(Rows& rows, bool usb, bool serialDriver) {
  const char* fileName = plat::DriverLibraryFileName();
  // A null handle can mean that nothing was tried (no USB support) or that loading failed, so the
  // cases below are told apart in order: USB support first, then the serial driver, then a real
  // failure.
  const plat::LibraryHandle library = usb ? plat::LoadDriverLibraryFile(fileName) : nullptr;
  if (!usb) {
    rows.Add("driver library", plat::Verdict::kSkip, "not looked for without USB support", "");
    return false;
  }
  // With the kernel's serial driver in use, a missing library is no failure, so the row is a skip.
  // The false returned here does not stop the device checks, because DoctorChecks lets
  // serialDriver stand in for the library.
  if (library == nullptr && serialDriver) {
    rows.Add(
        "driver library", plat::Verdict::kSkip,
        std::string(fileName) + " is not loaded: not needed, the kernel's serial driver serves",
        "");
    return false;
  }
  if (library == nullptr) {
    // This and LastLibraryLoadError describe the latest load, so they are asked before anything
    // else could load a library.
    const bool bitness = plat::LastLibraryLoadWasWrongBitness();
    rows.Add("driver library", plat::Verdict::kFail,
             std::string(fileName) + " cannot be loaded: " + plat::LastLibraryLoadError(),
             bitness ? std::string("the library found is built for another bitness: install the ") +
                           (sizeof(void*) == 8 ? "64-bit" : "32-bit") + " " + fileName +
                           " beside the program or in the system folder"
                     : std::string("install the FTDI D2XX driver, or put ") + fileName +
                           " beside the program");
    return false;
  }
  // Every needed entry that cannot be found is gathered, so one row names them all, as in "A, B".
  // Entries not marked as needed may be absent without a finding.
  std::string missing;
  for (const EntryPointInfo& e : EntryPointTable) {
    if (e.needed && plat::LookupSymbol(library, e.function) == nullptr) {
      missing += std::string(missing.empty() ? "" : ", ") + e.function;
    }
  }
  // The path is asked for while the handle is still valid; after the library is freed, only this
  // copy may be used in the messages.
  const std::string path = plat::LibraryFilePath(library);
  plat::FreeDriverLibraryFile(library);
  if (!missing.empty()) {
    rows.Add("driver library", plat::Verdict::kFail,
             (path.empty() ? fileName : path) + " lacks " + missing,
             "install a complete, current D2XX driver");
    return false;
  }
  rows.Add("driver library", plat::Verdict::kOk,
           (path.empty() ? std::string(fileName) : path) + " loads and has every function needed",
           "");
  return true;
}

// The instrument chosen: free, signed on, its firmware. True when it signed on.
bool CheckInstrument(Rows& rows, const DoctorRequest& request) {
  std::string why;
  const std::vector<Target> targets = ChooseTargets(request.targets, why);
  // Only the first target chosen is checked. With no target, a default Target is opened, and the
  // status and reason that Open leaves decide which row is written.
  Session session(targets.empty() ? Target{} : targets.front(), request.traceFile);
  const bool open = session.Open(why);
  // Open returns false both when the device could not be opened and when it opened but did not
  // sign on. The status text separates them: this one ends the check at "instrument free", while
  // any other status counts as opened and is reported under "sign-on".
  if (!open && session.Device().GetStatusText() == kTextNotDetected) {
    const plat::OpenProblem& opening = session.Device().OpenProblem;
    const std::string& problem = opening.text;
    const bool permission = opening.kind == plat::OpenProblem::Kind::kPermission;
    rows.Add(
        "instrument free", plat::Verdict::kFail,
        "the instrument cannot be opened: " + (problem.empty() ? "it is busy or gone" : problem),
        permission ? "give this user the right to the port (see \"device permission\")"
                   : "close any other program that uses the instrument (including another "
                     "zoconfig window)");
    return false;
  }
  rows.Add("instrument free", plat::Verdict::kOk, "opened", "");
  if (!open) {
    // Programming mode has its own remedy, the switch on the instrument; other sign-on failures
    // get the advice to restart it.
    const bool programming = session.Device().GetStatusText() == kTextProgrammingMode;
    rows.Add("sign-on", plat::Verdict::kFail, why,
             programming ? "set the instrument's switch to normal mode and reconnect it"
                         : "switch the instrument off and on, reconnect it and try again");
    return false;
  }
  rows.Add("sign-on", plat::Verdict::kOk, session.Device().GetStatusText(), "");
  rows.Add("firmware", plat::Verdict::kOk, session.Firmware(), "");
  return true;
}

// With several instruments attached: whether two of them hold the same block outside bytes 8 to
// 11 (factory-fresh or blank ones may), which only their USB locations then tell apart. Each free
// instrument is opened once and its block read; one that is busy or does not answer is passed
// over.
void CheckSharedIdentity(Rows& rows, const std::vector<ListedDevice>& devices,
                         const DoctorRequest& request) {
  // Maps a block's fingerprint to the places where it was read; a fingerprint with two or more
  // places is a shared identity.
  std::map<std::string, std::vector<std::string>> placesOf;
  for (const ListedDevice& d : devices) {
    if (!IsInstrument(d.serial, request.targets.serial)) continue;
    try {
      // The session lives for one pass of the loop, so it has ended before the next instrument is
      // opened and before CheckInstrument opens its own.
      Session session(Target{Target::Kind::kIndex, d.serial, d.index, 0, d.location},
                      request.traceFile);
      std::string why;
      Block block{};
      if (session.Open(why) && ReadBlock(session.Device(), block).ok) {
        // The listing index stands in where the driver tells no location, so each instrument read
        // still adds one place and the count stays right.
        placesOf[Fingerprint(block)].push_back(
            d.location.empty() ? "index " + std::to_string(d.index) : d.location);
      }
    } catch (const std::exception&) {
      // not known: nothing to compare
    }
  }
  // Builds one text for all shared blocks: with fingerprint F read at index 0 and index 1, it
  // becomes "fingerprint F at index 0, index 1", and further groups follow after a semicolon.
  std::string shared;
  for (const auto& [fingerprint, places] : placesOf) {
    if (places.size() < 2) continue;
    std::string at;
    for (const std::string& place : places) at += (at.empty() ? "" : ", ") + place;
    shared += shared.empty() ? "fingerprint " : "; fingerprint ";
    shared += fingerprint;
    shared += " at ";
    shared += at;
  }
  // Instruments that were passed over have no entry in the map, so this row speaks only for those
  // that could be read.
  if (shared.empty()) {
    rows.Add("identity", plat::Verdict::kOk, "each instrument read holds a block of its own", "");
    return;
  }
  rows.Add("identity", plat::Verdict::kWarn,
           "instruments share a block outside bytes 8 to 11 (" + shared +
               "): only their USB locations tell them and their backups apart",
           "keep each in its own port; a restore of the last write chooses by location or "
           "refuses, so restore such an instrument from its backup file by name");
}

// The devices listed, then the instrument. True when it signed on.
bool CheckDevices(Rows& rows, const DoctorRequest& request) {
  std::string failure;
  const std::vector<ListedDevice> devices = ListDevices(failure);
  int instruments = 0;
  // Takes the serial number of each device listed, instrument or not, so that the "no instrument"
  // row can show what was found: two foreign devices give "2 FTDI device(s) listed, no instrument
  // (A, B)".
  std::string names;
  for (const ListedDevice& d : devices) {
    if (IsInstrument(d.serial, request.targets.serial)) ++instruments;
    names += (names.empty() ? "" : ", ") + d.serial;
  }
  // Tested before the count, because a failed listing would otherwise be reported as no instrument
  // connected.
  if (!failure.empty()) {
    rows.Add("devices", plat::Verdict::kFail, failure,
             "reconnect the instrument; reinstall the driver");
    return false;
  }
  if (instruments == 0) {
    rows.Add("devices", plat::Verdict::kFail,
             std::to_string(devices.size()) + " FTDI device(s) listed, no instrument" +
                 (names.empty() ? "" : " (" + names + ")"),
             "connect the instrument and switch it on; try another cable or USB port");
    return false;
  }
  rows.Add("devices", plat::Verdict::kOk,
           std::to_string(instruments) + " instrument(s) listed (" + names + ")", "");
  // Runs before CheckInstrument, since it opens the instruments itself. Its finding is at most a
  // warning and does not change the result returned here.
  if (instruments > 1) CheckSharedIdentity(rows, devices, request);
  return CheckInstrument(rows, request);
}

void CheckConfFile(Rows& rows, const std::string& path, const std::string& hint) {
  // A missing file is told apart first because its remedy differs: only this row carries the
  // caller's hint.
  if (!plat::FileExists(path)) {
    rows.Add("configuration file", plat::Verdict::kFail, path + " is missing",
             "put Tolvane.conf beside the program" + hint);
    return;
  }
  try {
    const std::string decoded = DecodeConfFile(path);
    // A file can decode without an exception and still be no configuration; the flags are read
    // only once ConfProblem finds nothing to object to.
    if (const std::string problem = ConfProblem(decoded); !problem.empty()) {
      rows.Add("configuration file", plat::Verdict::kFail, path + ": " + problem,
               "put the prepared Tolvane.conf there; this file is no configuration");
      return;
    }
    const ConfFlags f = ConfFlagsOf(decoded);
    rows.Add("configuration file", plat::Verdict::kOk,
             path + ": flag1 " + YesNo(f.flag1) + ", flag2 " + YesNo(f.flag2) + ", flag3 " +
                 YesNo(f.flag3) + ", flag4 " + YesNo(f.flag4),
             "");
  } catch (const std::exception& e) {
    rows.Add("configuration file", plat::Verdict::kFail, e.what(),
             "check the file's rights and that it is a file");
  }
}

// The user's audit log beside the backup folder, which "last" reads: it takes lines.
void CheckAuditLog(Rows& rows, const BackupStore& backups) {
  const std::string log = backups.AuditLogPath();
  if (log.empty()) {
    rows.Add("audit log", plat::Verdict::kSkip, "no backup folder is known", "");
    return;
  }
  try {
    // An existing log must itself take lines. Where there is none yet, the folder is tested
    // instead, which is the path cut before its last separator: "/a/b/audit.log" gives "/a/b".
    if (plat::NameExists(log)) {
      plat::CheckAppendableFile(log);
      rows.Add("audit log", plat::Verdict::kOk, log, "");
    } else {
      // Made, with its folder, by the first write.
      plat::CheckFolderWritable(log.substr(0, log.find_last_of(plat::PathSeparator())));
      rows.Add("audit log", plat::Verdict::kOk, log + " (made by the first write)", "");
    }
  } catch (const std::exception& e) {
    rows.Add("audit log", plat::Verdict::kFail, e.what(),
             "mend the file as the message says: without it, the last write cannot be told");
  }
}

// The backup folder: new backups can be made in it, and how many temporary files interrupted
// runs left there.
void CheckBackupFolder(Rows& rows, const BackupStore& backups) {
  try {
    const std::string note = backups.CheckWritable();
    // Passing false only counts the files, so the diagnosis neither renames nor removes any; that
    // is left to the sweep of the next save.
    const std::size_t stale = backups.StaleTemporaryFiles(false);
    if (stale == 0) {
      rows.Add("backup folder", note.empty() ? plat::Verdict::kOk : plat::Verdict::kWarn,
               backups.Folder() + (note.empty() ? "" : ": " + note), "");
      return;
    }
    rows.Add("backup folder", plat::Verdict::kWarn,
             backups.Folder() + " holds " + std::to_string(stale) +
                 " temporary file(s) left by runs that were stopped while saving",
             "nothing to do: the next backup sweeps them, and keeps a complete backup among them "
             "under a name of its own");
  } catch (const std::exception& e) {
    rows.Add("backup folder", plat::Verdict::kFail, e.what(),
             "mend the folder as the message says");
  }
}

}  // namespace

// Runs the checks in a fixed order, because the later ones need what the earlier ones found. A
// failed check becomes a row and does not end the list.
std::vector<CheckRow> DoctorChecks(const DoctorRequest& request) {
  Rows rows;
  const ThreadLink link;

  // The operating system.
  const plat::OsVersion os = plat::GetOsVersion();
  const bool usb = OsSupportsUsb(os);
  const std::string osText =
      os.isWindows ? "Windows " + std::to_string(os.major) + "." + std::to_string(os.minor)
                   : std::string("a POSIX system");
  rows.Add("operating system", usb ? plat::Verdict::kOk : plat::Verdict::kFail,
           osText + (usb ? "" : ": no USB support"),
           "use Windows 98 or later, or Windows 2000 or later");

  // Which way the instrument is reached: the D2XX library or, on Linux, the kernel's serial
  // driver (the platform's rule or the choice made before).
  const DriverLibraryScope driver;
  // Read after the scope object above is made, and that object lives until the function returns,
  // so the device checks below run within it.
  const bool driverReady = EntryPoints.FT_OpenEx != nullptr;
  const bool serialDriver = plat::DriverBackendInUse() == plat::DriverBackend::kSerialDriver;
  rows.Add("USB access", driverReady ? plat::Verdict::kOk : plat::Verdict::kFail,
           plat::DriverBackendDescription(),
           "install the FTDI D2XX driver, or on Linux plug the instrument in so that the kernel's "
           "ftdi_sio driver offers it as /dev/ttyUSB*");

  // What the system tells about the way to the instruments (Linux: kernel driver, device
  // permission, udev rule).
  std::vector<std::string> serials;
  if (request.targets.serial) {
    serials.push_back(*request.targets.serial);
  } else {
    // Without a serial number from the request, the system checks are asked about both known ones.
    serials = {kSerialNumber1, kSerialNumber2};
  }
  for (const plat::SystemCheck& c : plat::UsbAccessChecks(serials)) {
    rows.Add(c.name, c.verdict, c.detail, c.fix);
  }

  // The devices are looked at only when the entry points are there and either the library or the
  // serial driver serves. With libraryOk false and serialDriver true they are still checked; with
  // both false neither a devices row nor the firmware skip row appears.
  const bool libraryOk = CheckLibrary(rows, usb, serialDriver);

  // Devices, busy, sign-on and firmware.
  if (driverReady && (libraryOk || serialDriver) && !CheckDevices(rows, request)) {
    rows.Add("firmware", plat::Verdict::kSkip, "no sign-on", "");
  }

  CheckConfFile(rows, request.confPath, request.confFileHint);
  // Without a store, or with one that knows no folder, the list has no backup or audit log rows at
  // all.
  if (request.backups != nullptr && request.backups->Known()) {
    CheckBackupFolder(rows, *request.backups);
    CheckAuditLog(rows, *request.backups);
  }
  return rows.Take();
}

// Only kFail counts against the result: warnings and skipped checks pass, and so does an empty
// list.
bool AllPassed(const std::vector<CheckRow>& rows) {
  return std::none_of(rows.begin(), rows.end(),
                      [](const CheckRow& row) { return row.verdict == plat::Verdict::kFail; });
}

}  // namespace zo

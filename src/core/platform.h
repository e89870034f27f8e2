// What the core needs of the operating system. One implementation per platform lives under
// src/platform/<name>/; the build picks it. Core files include no OS header.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

struct D2xxFunctions;

namespace plat {

// ---- Operating system version -------------------------------------------------------------
struct OsVersion {
  bool isWindows = false;   // false: a POSIX system (USB always counts as supported there)
  uint32_t platformId = 0;  // Windows: 1 for the 95/98/Me line, 2 for the NT line
  uint32_t major = 0;
  uint32_t minor = 0;
};
OsVersion GetOsVersion();

// ---- The driver library ---------------------------------------------------------------------
using LibraryHandle = void*;  // nullptr: not loaded

// File name of the D2XX library on this platform ("ftd2xx.dll", "libftd2xx.so").
const char* DriverLibraryFileName();
// Loads a library by file name from the program's own folder or the system's library folders;
// never from the current folder or PATH. nullptr when it cannot be loaded.
LibraryHandle LoadDriverLibraryFile(const char* fileName);
// The address of an exported function, or nullptr when the library lacks it.
void* LookupSymbol(LibraryHandle library, const char* name);
void FreeDriverLibraryFile(LibraryHandle library);
// Why the last LoadDriverLibraryFile that failed did so, in the system's words ("" before any).
std::string LastLibraryLoadError();
// Whether that failure was a library built for another processor or bitness.
bool LastLibraryLoadWasWrongBitness();
// The full path of a loaded library, or "" when the system does not tell.
std::string LibraryFilePath(LibraryHandle library);

// ---- Which implementation of the D2XX interface serves the program -------------------------
enum class DriverBackend {
  kAuto,          // the platform's rule decides at start-up
  kD2xxLibrary,   // the D2XX library, loaded by file name
  kSerialDriver,  // the operating system's own serial driver (Linux: ftdi_sio's ttyUSB ports)
};
// Asks for a backend at the next start-up (a program option); kAuto gives the choice back to the
// rule. False, and nothing changed, when this platform lacks that backend.
bool SelectDriverBackend(DriverBackend kind);
// The driver layer's start-up asks here what to use: nullptr loads the D2XX library by file name;
// otherwise the table of an in-process implementation. Decides kAuto by the platform's rule.
const D2xxFunctions* StartDriverBackend();
// The driver layer's shut-down: releases what an in-process implementation holds.
void StopDriverBackend();
// The backend the last start-up chose (kAuto before any start-up), and its name for the user:
// "d2xx", "tty" ("none" before any start-up); DriverBackendDescription says in a sentence what it
// talks through.
DriverBackend DriverBackendInUse();
const char* DriverBackendName();
std::string DriverBackendDescription();

// Why the last open of a device on this thread failed, in words for the user, where the backend
// in use can tell more than its status code: "busy: held by picocom (pid 4711)", "permission
// denied on /dev/ttyUSB0: <what to do>". Empty when that open succeeded, when the device was
// simply not there, or when the backend cannot tell (the D2XX library).
struct OpenProblem {
  enum class Kind {
    kNone,        // the open succeeded, the device was not there, or the backend cannot tell
    kBusy,        // another program holds the device
    kPermission,  // this user may not open it
  } kind = Kind::kNone;
  std::string text;  // in words for the user; empty with kNone
  bool Empty() const { return kind == Kind::kNone; }
};
OpenProblem LastDeviceOpenProblem();

// Where a device is attached, as the backend in use names it. The D2XX interface gives every
// device a location id (a number); a backend that knows the place by a name of its own (Linux's
// serial driver: the USB port path, "1-1.4") gives each name an id in this process and answers
// here. "" for an id it did not give: the number is then the name.
std::string BackendLocationName(uint32_t locationId);
// The id the backend gave that name, 0 when it gave none (a number is then read as the id).
uint32_t BackendLocationId(const std::string& name);

// A check's verdict, from the best to the worst, so that the worse of two is the greater.
enum class Verdict {
  kSkip,  // "skip": not looked at
  kOk,    // "ok"
  kWarn,  // "warn": worth mending, the instrument can still be reached
  kFail,  // "fail"
};
// The verdict's name in a diagnosis: "skip", "ok", "warn", "fail".
inline const char* VerdictName(Verdict verdict) {
  switch (verdict) {
    case Verdict::kSkip:
      return "skip";
    case Verdict::kOk:
      return "ok";
    case Verdict::kWarn:
      return "warn";
    case Verdict::kFail:
      break;
  }
  return "fail";
}

// One verdict of the system's own checks of the instrument's USB access, for a diagnosis.
struct SystemCheck {
  std::string name;
  Verdict verdict = Verdict::kSkip;
  std::string detail;
  std::string fix;  // what to do about it; empty when nothing is to be done
};
// What the platform itself can tell about reaching the instruments with these serial numbers
// through the backend in use: on Linux, which kernel driver holds them, the right to open their
// device node, and whether our udev rule is installed. None on Windows, where the driver
// package arranges all of it.
std::vector<SystemCheck> UsbAccessChecks(const std::vector<std::string>& serials);

// ---- High-resolution counter ----------------------------------------------------------------
int64_t PerformanceFrequency();  // counts per second
int64_t PerformanceCounter();

// ---- Text ------------------------------------------------------------------------------------
// The text with its first character kept as it is and every letter after it in lower case, as the
// system lower-cases text: the ANSI code page's letters on Windows, Unicode letters of UTF-8 text
// elsewhere. Bytes that are not a character of that encoding stay as they are.
std::string LowerCaseAfterFirstCharacter(std::string_view text);

// ---- User's locale ----------------------------------------------------------------------------
// The decimal separator of the user's locale, or the override set for tests.
char LocaleDecimalSeparator();
// '\0' removes the override.
void SetDecimalSeparatorOverride(char separator);

// ---- Modal error dialog ------------------------------------------------------------------------
// Shows a modal error dialog (error icon, one OK button) and returns when it is closed.
void ShowErrorDialog(const std::string& title, const std::string& text);
// A front end or a test may take the dialogs over; nullptr gives them back to the platform.
using ErrorDialogHandler = void (*)(const std::string& title, const std::string& text);
ErrorDialogHandler SetErrorDialogHandler(ErrorDialogHandler handler);
// The platform's own dialog, used when no handler is set.
void NativeErrorDialog(const std::string& title, const std::string& text);

// ---- Files --------------------------------------------------------------------------------------
char PathSeparator();  // '\\' on Windows, '/' elsewhere
// True when a regular file (not a folder) of that name exists.
bool FileExists(const std::string& path);
// True when anything has that name: a file, a folder, a device, a link (even one to nothing).
bool NameExists(const std::string& path);
// How many seconds ago the file was last written; none when the system cannot tell.
std::optional<int64_t> SecondsSinceWritten(const std::string& path);
// Removes the file; false when it could not be removed (gone already, or no right).
bool RemoveFile(const std::string& path);
// Appends line + CR LF to the file, creating it when missing; opened and closed per call.
// Raises EInOutError naming the file and the system's reason. Only a regular file is written:
// a pipe, a device or a folder of that name is refused without waiting on it or opening it.
void AppendLineToFile(const std::string& path, const std::string& line);
// Checks, before anything else is opened, that AppendLineToFile can write the file: it is a
// regular file that may be written, or it is missing and its folder takes new files
// (CheckReplaceableFile). Makes no file: runs started together may append to one new file.
// Raises EInOutError with the system's reason.
void CheckAppendableFile(const std::string& path);
// Checks that WriteFileAtomically can write the file: if it exists it is a regular file, and its
// folder exists and new files can be made in it (CheckFolderWritable). Raises EInOutError.
void CheckReplaceableFile(const std::string& path);
// Checks that new files can be made in the folder or, while it is missing, in the nearest folder
// above it that exists (where CreateFolders would make it). Raises EInOutError with the reason;
// for a folder that belongs to another user the reason names its owner and how to give it back.
void CheckFolderWritable(const std::string& path);
// For a program running as the superuser: a note that the folder (or the nearest one above it
// that exists) belongs to another user, who cannot read without the superuser's rights what is
// written there, and how to mend that. "" otherwise, and always where the system has no owners.
std::string ForeignFolderNote(const std::string& path);
// Checks the user's own state folder before anything is written there, so that nothing we write
// follows a link or lands in a folder that someone else could have steered: `top` (the state
// folder; itself it may be reached through a link), and every folder below it down to `folder`,
// must be a folder that belongs to the effective user and that nobody else may write, and below
// `top` none may be a symbolic link. A missing part passes (CreateFolders makes it for the owner
// only), but then the nearest folder above it that exists must be the user's too: as the
// superuser, nothing is made in another user's folder. Raises EInOutError naming the part, why,
// and the fix. Does nothing where the system has no such owners and rights.
void CheckOwnFolders(const std::string& top, const std::string& folder);
// AppendLineToFile for a file in such a folder: never through a symbolic link of that name.
void AppendLineToOwnFile(const std::string& path, const std::string& line);

// Writes the bytes to a new temporary file in the same folder, flushes it to the disk and renames
// it over path: afterwards path holds its old content or the new one, never a part of it.
// The file is readable by its owner only where the system has such rights. Raises EInOutError.
void WriteFileAtomically(const std::string& path, const std::string& bytes);
// Creates the folder and every missing parent (owner only, where the system has such rights).
// Raises EInOutError.
void CreateFolders(const std::string& path);
// The user's folder for instrument backups: $XDG_STATE_HOME/zoconfig/backups (default
// ~/.local/state/zoconfig/backups) on POSIX systems, %LOCALAPPDATA%\ZOConfig\backups on Windows
// (the environment's value, else the system's folder).
// Empty when the system does not tell.
std::string UserBackupFolder();
// The state folder UserBackupFolder lies in ($XDG_STATE_HOME, default ~/.local/state), which
// CheckOwnFolders starts from; "" where there is nothing to check (Windows: the user's local
// application data folder is the user's by its access list).
std::string UserStateFolder();
// The running program's full path, or "" when the system does not tell.
std::string ExecutablePath();
// The current time in UTC, as "2026-01-31T12:34:56Z".
std::string CurrentTimeText();

// ---- Files that are never replaced ------------------------------------------------------------

// Writes the bytes to a new temporary file in the same folder, flushes it to the disk and gives it
// the name `path` only if no file of that name exists, in one step of the file system (a hard link
// or a rename that does not replace; on Windows a move without MOVEFILE_REPLACE_EXISTING): no
// check-then-rename, so two programs never both take one name. True when the file now holds the
// bytes; false when a file of that name was there (it is left as it was, and the temporary file is
// removed). Raises EInOutError on any other failure.
bool WriteNewFileAtomically(const std::string& path, const std::string& bytes);
// Gives the file `from` the name `to` in the same folder, in one step, unless a file of that name
// exists (it is never replaced): true when done; false when `to` exists or `from` is gone
// (another program moved it first). Needs no room on the disk. Raises EInOutError otherwise.
bool RenameExclusively(const std::string& from, const std::string& to);
// Whether both names lead to one and the same existing file (the same device and file number:
// links, other spellings of the path). False when either is missing.
bool SameFile(const std::string& a, const std::string& b);
// The names (not paths) of the regular files in a folder, in no particular order; empty when
// the folder is missing. Raises EInOutError when it cannot be read.
std::vector<std::string> FilesInFolder(const std::string& folder);

// A file opened for reading that other programs may read but not write meanwhile. Only a
// regular file is opened: a pipe, a device (a serial port, NUL, /dev/null) or a folder is
// refused, without waiting on it and without opening a device.
// Every failure raises EInOutError naming the file and the system's reason.
class SharedReadFile {
 public:
  explicit SharedReadFile(const std::string& path);
  ~SharedReadFile();
  SharedReadFile(const SharedReadFile&) = delete;
  SharedReadFile& operator=(const SharedReadFile&) = delete;
  // Reads up to size bytes; returns the number read, 0 at the end of the file.
  std::size_t Read(void* buffer, std::size_t size);
  // The next Read starts `offset` bytes from the file's start.
  void Seek(uint64_t offset);
  // The file's length in bytes when it was opened, 0 when the system cannot tell. A hint only.
  uint64_t Size() const { return size_; }
  // Closes the file; a failure raises. The destructor closes silently if Close was not called.
  void Close();

 private:
  std::string path_;
  intptr_t handle_;
  bool open_;
  uint64_t size_ = 0;
};

// ---- Signals that end the program ------------------------------------------------------------

// While a hold is alive anywhere in the program, the requests to end it from outside are kept
// back: Ctrl-C, SIGTERM and SIGHUP on POSIX systems; Ctrl-C, Ctrl-Break, the console's close, the
// log-off and the shut-down on Windows. When the last hold ends, a request that came meanwhile
// takes effect as if it came then (the program ends as that request ends it). A signal the
// program was started with set to be ignored stays ignored. A write session holds them from its
// first write until its audit line is written, so that the line is never missing after a write.
class InterruptHold {
 public:
  InterruptHold();
  ~InterruptHold();
  InterruptHold(const InterruptHold&) = delete;
  InterruptHold& operator=(const InterruptHold&) = delete;
};

}  // namespace plat

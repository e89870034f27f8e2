// The browser's layer: where the page "runs" (its folder in emscripten's file system, which
// holds the Tolvane.conf the page fetched or the user chose), the user's state folder (kept in
// the browser's storage by web_storage.js), and the one backend: Web Serial (web_serial.cpp).
// Files, the clock and the locale are the POSIX folder's: emscripten offers them alike.
#include <string>
#include <vector>

#include "platform.h"
#include "posix_files.h"
#include "web_serial.h"

namespace plat {

namespace posix {
// The browser's file system has no views of a running system.
const char* KernelFileSystem(int /*fd*/) { return nullptr; }
}  // namespace posix

// No library is ever loaded in a page; the name only words a message.
const char* DriverLibraryFileName() { return "libftd2xx.so"; }

std::string ExecutablePath() { return web::kPageProgramPath; }

std::string LibraryFilePath(LibraryHandle /*library*/) { return {}; }

bool LastLibraryLoadWasWrongBitness() { return false; }

std::string UserStateFolder() { return web::kStateFolder; }

std::string UserBackupFolder() { return std::string(web::kStateFolder) + "/zoconfig/backups"; }

// ---- The backend: Web Serial, the only one a page has ----------------------------------------

namespace {
DriverBackend& InUse() {
  static DriverBackend inUse = DriverBackend::kAuto;
  return inUse;
}
}  // namespace

bool SelectDriverBackend(DriverBackend kind) { return kind != DriverBackend::kD2xxLibrary; }

const D2xxFunctions* StartDriverBackend() {
  InUse() = DriverBackend::kSerialDriver;
  return &web::WebSerialFunctions();
}

void StopDriverBackend() { web::CloseWebSerialPort(); }

DriverBackend DriverBackendInUse() { return InUse(); }

const char* DriverBackendName() {
  return InUse() == DriverBackend::kSerialDriver ? "web-serial" : "none";
}

std::string DriverBackendDescription() {
  return InUse() == DriverBackend::kSerialDriver
             ? "the browser's Web Serial, over the system's own serial driver"
             : "not chosen yet";
}

OpenProblem LastDeviceOpenProblem() { return web::LastOpenProblem(); }

// Web Serial tells no place on the bus: the number is the name.
std::string BackendLocationName(uint32_t /*locationId*/) { return {}; }
uint32_t BackendLocationId(const std::string& /*name*/) { return 0; }

// The browser's chooser and permission are the whole way to the instrument here.
std::vector<SystemCheck> UsbAccessChecks(const std::vector<std::string>& /*serials*/) { return {}; }

}  // namespace plat

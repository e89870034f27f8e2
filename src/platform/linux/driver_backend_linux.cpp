// Which implementation of the D2XX interface serves the program on Linux: FTDI's library, or our
// backend over the kernel's serial driver.
//
// The rule (kAuto): the library when it loads and the FTDI devices present are not all held by
// the serial driver (ftdi_sio), so that the library has a device it can claim, or none is
// plugged in at all; otherwise the serial driver. A program option may force either.
#include <string>
#include <vector>

#include "d2xx_api.h"
#include "platform.h"
#include "tty_backend.h"
#include "usb_access.h"

namespace plat {
namespace {

constexpr const char* kSysRoot = "/sys";
constexpr const char* kDevRoot = "/dev";

DriverBackend& Selected() {
  static DriverBackend selected = DriverBackend::kAuto;
  return selected;
}

DriverBackend& InUse() {
  static DriverBackend inUse = DriverBackend::kAuto;
  return inUse;
}

bool LibraryLoads() {
  LibraryHandle library = LoadDriverLibraryFile(DriverLibraryFileName());
  if (library == nullptr) return false;
  FreeDriverLibraryFile(library);
  return true;
}

DriverBackend Decide() {
  if (Selected() != DriverBackend::kAuto) return Selected();
  if (!LibraryLoads()) return DriverBackend::kSerialDriver;
  const tty::FtdiSurvey survey = tty::SurveyFtdiDevices(kSysRoot);
  if (survey.heldBySerialDriver > 0 && survey.free == 0) return DriverBackend::kSerialDriver;
  return DriverBackend::kD2xxLibrary;
}

}  // namespace

bool SelectDriverBackend(DriverBackend kind) {
  Selected() = kind;
  return true;
}

const D2xxFunctions* StartDriverBackend() {
  InUse() = Decide();
  if (InUse() != DriverBackend::kSerialDriver) return nullptr;
  return &tty::SetUpSerialDriverBackend(kSysRoot, kDevRoot);
}

void StopDriverBackend() { tty::CloseAllSerialDriverDevices(); }

DriverBackend DriverBackendInUse() { return InUse(); }

const char* DriverBackendName() {
  switch (InUse()) {
    case DriverBackend::kSerialDriver:
      return "tty";
    case DriverBackend::kD2xxLibrary:
      return "d2xx";
    case DriverBackend::kAuto:
      break;
  }
  return "none";
}

std::string DriverBackendDescription() {
  switch (InUse()) {
    case DriverBackend::kSerialDriver:
      return "the kernel's serial driver (ftdi_sio, /dev/ttyUSB*)";
    case DriverBackend::kD2xxLibrary:
      return std::string("FTDI's D2XX library (") + DriverLibraryFileName() + ")";
    case DriverBackend::kAuto:
      break;
  }
  return "not chosen yet";
}

OpenProblem LastDeviceOpenProblem() { return tty::LastOpenProblem(); }

std::string BackendLocationName(uint32_t locationId) { return tty::LocationName(locationId); }
uint32_t BackendLocationId(const std::string& name) { return tty::KnownLocationId(name); }

std::vector<SystemCheck> UsbAccessChecks(const std::vector<std::string>& serials) {
  return tty::CheckUsbAccess(tty::AccessPlaces{}, serials, InUse() == DriverBackend::kSerialDriver);
}

}  // namespace plat

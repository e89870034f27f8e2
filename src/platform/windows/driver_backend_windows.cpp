// Which implementation of the D2XX interface serves the program on Windows: always the D2XX
// library (ftd2xx.dll); Windows has no second backend.
#include <string>
#include <vector>

#include "platform.h"

namespace plat {
namespace {

DriverBackend& InUse() {
  static DriverBackend inUse = DriverBackend::kAuto;
  return inUse;
}

}  // namespace

bool SelectDriverBackend(DriverBackend kind) { return kind != DriverBackend::kSerialDriver; }

const D2xxFunctions* StartDriverBackend() {
  InUse() = DriverBackend::kD2xxLibrary;
  return nullptr;
}

void StopDriverBackend() {}

DriverBackend DriverBackendInUse() { return InUse(); }

const char* DriverBackendName() { return InUse() == DriverBackend::kD2xxLibrary ? "d2xx" : "none"; }

std::string DriverBackendDescription() {
  return std::string("FTDI's D2XX library (") + DriverLibraryFileName() + ")";
}

OpenProblem LastDeviceOpenProblem() { return {}; }

// The library's location ids are the names on Windows.
std::string BackendLocationName(uint32_t /*locationId*/) { return {}; }
uint32_t BackendLocationId(const std::string& /*name*/) { return 0; }

std::vector<SystemCheck> UsbAccessChecks(const std::vector<std::string>& /*serials*/) { return {}; }

}  // namespace plat

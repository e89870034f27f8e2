// The simulator's own D2XX functions, called directly with buffers of the test's choosing: a
// fixture for the tests of the simulator itself.
#pragma once

#include <stdexcept>
#include <string>

#include "instrument/D2XXUnit.h"
#include "platform.h"
#include "sim_fixture.h"
#include "test_bytes.h"

namespace simcalls {

using PZosimReset = FT_STATUS(ZO_D2XX_CALL*)(const char* scenarioPath);

class Sim : public simfix::SimTest {
 protected:
  template <typename Function>
  static Function Fn(const char* name) {
    void* address = plat::LookupSymbol(DriverLibrary, name);
    if (address == nullptr) throw std::runtime_error(std::string("no export ") + name);
    return reinterpret_cast<Function>(address);
  }

  static FT_STATUS Count(FT_DWORD& count) {
    return Fn<PFT_ListDevices>("FT_ListDevices")(&count, nullptr, kFtListNumberOnly);
  }
  static FT_STATUS List(uintptr_t index, FT_DWORD flags, char* buffer) {
    // The index goes as the pointer argument's value, as D2XX wants it.
    void* indexArgument = reinterpret_cast<void*>(index);  // NOLINT(performance-no-int-to-ptr)
    return Fn<PFT_ListDevices>("FT_ListDevices")(indexArgument, buffer, flags);
  }
  static FT_STATUS Open(const std::string& serial, FT_HANDLE& handle) {
    return Fn<PFT_OpenEx>("FT_OpenEx")(const_cast<char*>(serial.c_str()), kFtOpenBySerialNumber,
                                       &handle);
  }
  static FT_HANDLE OpenOk(const std::string& serial = "KR7N2P64") {
    FT_HANDLE handle = nullptr;
    const FT_STATUS status = Open(serial, handle);
    if (status != kFtOk) throw std::runtime_error("open failed with " + std::to_string(status));
    return handle;
  }
  static FT_STATUS Close(FT_HANDLE handle) { return Fn<PFT_Close>("FT_Close")(handle); }
  static FT_STATUS Write(FT_HANDLE handle, const std::string& bytes) {
    std::string copy = bytes;
    FT_DWORD written = 0xDEAD;
    const FT_STATUS status = Fn<PFT_Write>("FT_Write")(
        handle, copy.data(), static_cast<FT_DWORD>(copy.size()), &written);
    if (status == kFtOk && written != bytes.size()) {
      throw std::runtime_error("FT_Write reported " + std::to_string(written) + " bytes");
    }
    return status;
  }
  // The bytes of one read of up to n bytes; status and count go to the out-parameters.
  static std::string Read(FT_HANDLE handle, FT_DWORD n, FT_STATUS* status = nullptr,
                          FT_DWORD* count = nullptr) {
    std::string buffer(n, '\0');
    FT_DWORD got = 0xDEAD;
    const FT_STATUS s = Fn<PFT_Read>("FT_Read")(handle, buffer.data(), n, &got);
    if (status != nullptr) *status = s;
    if (count != nullptr) *count = got;
    return s == kFtOk ? buffer.substr(0, got) : std::string();
  }
  // Everything queued, in hex.
  static std::string Drain(FT_HANDLE handle) { return testbytes::Hex(Read(handle, 4096)); }
};

}  // namespace simcalls

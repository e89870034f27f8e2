// Sessions with instruments, for a front end that serves several at once (the command-line
// program): which devices are attached, which of them a command is for, one instrument opened
// and signed on as the window does, and the sessions run side by side, one thread each.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "instrument/D2XXUnit.h"
#include "instrument/devices.h"
#include "instrument/usb_base.h"
#include "platform.h"

namespace zo {

// Which instruments a command is for: a serial number, a place in the list, a USB location,
// every instrument, or (none of them) the window's rule.
struct TargetChoice {
  std::optional<std::string> serial;
  std::optional<uint32_t> index;
  bool all = false;
  std::optional<std::string> location;
};

// One instrument to open: by the window's rule, by serial number, by index or by location.
struct Target {
  enum class Kind { kDefault, kSerial, kIndex, kLocation } kind = Kind::kDefault;
  std::string serial;  // kSerial: the one asked for; kIndex with --all, kLocation: the one listed
  uint32_t index = 0;
  uint32_t locationId = 0;  // kLocation: where to open it
  std::string location;     // where it was listed (kIndex with --all, kLocation); "" unknown
};

// The instruments a command is for. With `all`, the instruments listed now, by index; with a
// location, the instrument listed there. Empty with the reason in `failure` when there is none,
// or when what is at the location is not an instrument.
std::vector<Target> ChooseTargets(const TargetChoice& choice, std::string& failure);
// Whether a device could be opened.
enum class ProbeState {
  kFree,   // the driver opened it (whether it then signed on or not)
  kBusy,   // another program holds it
  kError,  // the driver answered another status code, or the open raised (no driver)
};
struct Probe {
  ProbeState state = ProbeState::kError;
  std::optional<FT_STATUS> status;  // the driver's answer; none when the open raised
  // Why it could not be opened where the backend tells (plat::LastDeviceOpenProblem), else empty.
  plat::OpenProblem problem;
};
// How the last open of the device went.
Probe ProbeOf(const tUSBbase& device);
// The state's word for a listing: "free", "busy", "error N" or, when the open raised, "error".
std::string ProbeText(const Probe& probe);

// The chip's latency timer while a session runs: a reply then waits at most 2 ms in the chip
// instead of the driver's 16, and every exchange is that much shorter. 2 ms is the smallest value
// FTDI recommends (1 ms is one USB frame). The timer is put back at the close.
inline constexpr uint8_t kSessionLatencyMs = 2;

// One instrument, opened and signed on as the window does (with the latency timer lowered for
// the session); the session ends as the window's does (low-power request, then close, the timer
// put back just before the close) when this goes away. Made on the thread that uses it.
class Session {
 public:
  Session(const Target& target, const std::string& traceFile);
  ~Session();
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;

  // Opens and signs on; false with the reason otherwise.
  bool Open(std::string& why);

  tUSBbase& Device() { return *device_; }
  const tUSBbase& Device() const { return *device_; }
  const Target& Chosen() const { return target_; }
  // The serial number the open device reports, else the one it was chosen by.
  std::string Serial() const { return info_.serial.empty() ? target_.serial : info_.serial; }
  const UsbDeviceInfo& Info() const { return info_; }
  // Where the open device is attached (LocationText), "" when the driver does not tell.
  std::string Location() const;
  std::string Firmware() const { return device_->FirmwareText(); }

 private:
  ThreadLink link_;
  Target target_;
  std::unique_ptr<tUSBbase> device_;
  UsbDeviceInfo info_;
  bool signedOn_ = false;
};

// Runs job(0) ... job(count - 1): side by side, each on a thread of its own (one that cannot be
// had runs on this thread, at once), or one after the other on this thread. Returns when every
// job has ended. A job must not raise; one that does ends as if it had returned.
void RunSessions(std::size_t count, bool sideBySide, const std::function<void(std::size_t)>& job);

}  // namespace zo

// The D2XX interface over a POSIX terminal device: each open device is its tty node, locked for
// this program alone, set to the line the library leaves a freshly opened chip at, and read and
// written with poll() and a deadline. Which ports exist, and what the system keeps beside a port
// (the chip's latency timer), is the platform's: it hands the link a PortSystem.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "d2xx_api.h"
#include "platform.h"

namespace plat::tty {

// One port of a USB serial chip that the system's serial driver offers, as the D2XX listing
// names it.
struct Port {
  std::string node;         // the tty node's name under the device root, "ttyUSB0"
  std::string serial;       // the USB serial number; chips with several ports add "A", "B", ...
  std::string description;  // the USB product string; with several ports " A", " B", ...
  uint16_t vendorId = 0;
  uint16_t productId = 0;
  uint16_t release = 0;  // bcdDevice: tells the chip type
  std::string portDir;   // where the system keeps the port's settings (Linux: its sysfs folder)
  // Where the port is attached, as the system names it (Linux: the USB device's port path,
  // "1-1.4", with ":A", ":B", ... for a port of a chip with several); "" when it does not tell.
  std::string location;
};

// A process other than this one that has a port's device open.
struct PortHolder {
  int pid = 0;          // 0: none seen
  std::string program;  // its name as the system tells it; "" when it cannot be read
};

// What the link needs of the platform.
class PortSystem {
 public:
  PortSystem() = default;
  virtual ~PortSystem() = default;
  PortSystem(const PortSystem&) = delete;
  PortSystem& operator=(const PortSystem&) = delete;

  // The ports present now, in a stable order (the D2XX index). Nothing here raises.
  virtual std::vector<Port> ListPorts() const = 0;
  // The chip's latency timer of a port, as FT_SetLatencyTimer and FT_GetLatencyTimer answer.
  virtual FT_STATUS SetLatencyTimer(const Port& port, uint8_t timerMs) const = 0;
  virtual FT_STATUS GetLatencyTimer(const Port& port, uint8_t* timerMs) const = 0;
  // A process other than this one that has the character device with this number open, as far
  // as the system lets this user see (pid 0: none seen). Asked before the link opens a port and
  // again once it holds the port's lock, before it changes anything on the line.
  virtual PortHolder OtherHolder(dev_t device) const = 0;
  // What to do when this user may not open a port (the doctor's fix for it).
  virtual std::string PermissionFix() const = 0;
};

// Why the last open of a port on this thread failed, in words for the user: "busy: held by
// picocom (pid 4711)", "permission denied on /dev/ttyUSB0: <fix>". Empty when it succeeded, or
// when the port was simply not there.
OpenProblem LastOpenProblem();

// The location ids the link gives out: one per location name, kept for the process's life, so
// that a name listed once is opened by the same id however the ports come and go. They all have
// the top bit set, which no driver's own location id uses.
uint32_t LocationId(const std::string& name);  // a new id for a name not seen before
// The name of an id given out, "" for any other id; the id of a name given one, 0 otherwise.
std::string LocationName(uint32_t id);
uint32_t KnownLocationId(const std::string& name);

// Points the link at its ports and the folder of their nodes ("/dev" on a running system; a tree
// made by a test) and returns its functions. Any device it still has open is closed first.
const D2xxFunctions& SetUpTtyLink(std::shared_ptr<const PortSystem> ports,
                                  const std::string& devRoot);
// Closes every device the link has open (releasing its lock); the ports and root stay.
void CloseAllSerialDriverDevices();

}  // namespace plat::tty

// The D2XX interface over a POSIX terminal device: each open device is its tty node, locked for
// this program alone, set to the line the library leaves a freshly opened chip at, and read and
// written with poll() and a deadline. Which ports exist, and what the system keeps beside a port
// (the chip's latency timer), is the platform's: it hands the link a PortSystem.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "d2xx_api.h"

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
};

// Points the link at its ports and the folder of their nodes ("/dev" on a running system; a tree
// made by a test) and returns its functions. Any device it still has open is closed first.
const D2xxFunctions& SetUpTtyLink(std::shared_ptr<const PortSystem> ports,
                                  const std::string& devRoot);
// Closes every device the link has open (releasing its lock); the ports and root stay.
void CloseAllSerialDriverDevices();

}  // namespace plat::tty

// The D2XX interface over the kernel's own FTDI serial driver (ftdi_sio): the devices are the
// ttyUSB ports whose USB device has FTDI's vendor id, found in sysfs, served by the POSIX tty
// link (tty_link.h).
#pragma once

#include <string>
#include <vector>

#include "d2xx_api.h"
#include "tty_link.h"

namespace plat::tty {

// The FTDI ports under a sysfs root ("/sys" on a running system), in a stable order: by the USB
// device's place in the bus topology, then by interface. Missing or unreadable entries are
// skipped; nothing here raises.
std::vector<Port> ListPorts(const std::string& sysRoot);

// One FTDI USB device under a sysfs root, whichever driver holds it.
struct UsbDevice {
  std::string name;    // its place on the bus, "1-1.2"
  std::string serial;  // the USB serial number
  int busNumber = 0;   // with the device number, its node under <dev>/bus/usb
  int deviceNumber = 0;
  bool heldBySerialDriver = false;  // an interface of it is bound to ftdi_sio
};
std::vector<UsbDevice> ListUsbDevices(const std::string& sysRoot);

// FTDI USB devices present under a sysfs root: how many the serial driver holds (an interface
// bound to ftdi_sio) and how many it leaves free for another driver.
struct FtdiSurvey {
  int heldBySerialDriver = 0;
  int free = 0;
};
FtdiSurvey SurveyFtdiDevices(const std::string& sysRoot);

// Points the backend at its sysfs and /dev roots ("/sys" and "/dev" on a running system; a tree
// made by a test) and returns its functions. Any device it still has open is closed first.
// CloseAllSerialDriverDevices (tty_link.h) closes them, the roots staying.
const D2xxFunctions& SetUpSerialDriverBackend(const std::string& sysRoot,
                                              const std::string& devRoot);

}  // namespace plat::tty

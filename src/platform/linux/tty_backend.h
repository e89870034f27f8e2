// The D2XX interface over the kernel's own FTDI serial driver (ftdi_sio): the devices are the
// ttyUSB ports whose USB device has FTDI's vendor id, found in sysfs, served by the POSIX tty
// link (tty_link.h).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "d2xx_api.h"
#include "tty_link.h"

namespace plat::tty {

// FTDI's chips with several ports, by USB product id: FT2232C/D/H, FT4232H, FT2233HP, FT4233HP,
// FT2232HP, FT4232HP, FT4232HA. The D2XX library names every port of such a chip by the USB
// serial number and the port's letter (A for interface 0, B for interface 1, ...), whichever of
// its ports are offered; a chip with one port by the serial number alone. The udev rule
// (packaging/linux/60-zoconfig.rules) lists the same ids.
inline constexpr uint16_t kMultiPortProductIds[] = {0x6010, 0x6011, 0x6040, 0x6041,
                                                    0x6042, 0x6043, 0x6048};
bool IsMultiPortChip(uint16_t productId);
// The letter that the library adds for a port of a chip with several ports, or '\0' for a chip
// with one.
char PortLetter(uint16_t productId, int interfaceNumber);

// The FTDI ports under a sysfs root ("/sys" on a running system), in a stable order: by the USB
// device's place in the bus topology, then by interface. Missing or unreadable entries are
// skipped; nothing here raises.
std::vector<Port> ListPorts(const std::string& sysRoot);

// One port (USB interface) of an FTDI USB device, whichever driver holds it.
struct UsbPort {
  std::string serial;  // the name the library gives it: the USB serial number, with the port
                       // letter for a chip with several ports
  int interfaceNumber = 0;
  bool heldBySerialDriver = false;  // bound to ftdi_sio
};

// One FTDI USB device under a sysfs root, whichever driver holds it.
struct UsbDevice {
  std::string name;    // its place on the bus, "1-1.2"
  std::string serial;  // the USB serial number
  uint16_t productId = 0;
  int busNumber = 0;  // with the device number, its node under <dev>/bus/usb
  int deviceNumber = 0;
  bool heldBySerialDriver = false;  // an interface of it is bound to ftdi_sio
  std::vector<UsbPort> ports;       // by interface number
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

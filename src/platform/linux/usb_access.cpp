/*
 * Builds three verdicts on whether this user can reach an instrument over USB, for whichever of
 * the two backends serves. The bus is surveyed once for the ports with the wanted names, each
 * paired with the node that backend would open; the driver and permission checks both read that
 * list, while the rule check looks only at the udev folders. A check starts at skip and can only
 * get worse as instruments are added, so one bad instrument decides the verdict while the detail
 * still tells of the others.
 */
#include "usb_access.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <system_error>

#include "tty_backend.h"

namespace plat::tty {
namespace {

namespace fs = std::filesystem;

constexpr const char* kRuleFix =
    "install the zoconfig package, or copy its udev rule to /etc/udev/rules.d and run: sudo "
    "udevadm control --reload-rules && sudo udevadm trigger";

// One instrument found on the bus: a port that the library would name by an instrument's serial
// number, with the way to it that the backend in use would take.
struct FoundInstrument {
  UsbDevice device;
  UsbPort port;
  std::string node;  // the tty node ("/dev/ttyUSB0") or the USB device node; "" when none
};

// Bus 1, device 7 under "/dev" gives "/dev/bus/usb/001/007": usbfs pads both numbers to three
// digits. A number of 0, the default in UsbDevice, gives "".
std::string UsbNode(const std::string& devRoot, const UsbDevice& device) {
  if (device.busNumber <= 0 || device.deviceNumber <= 0) return {};
  char name[32];
  // Two positive ints of ten digits make 29 characters and the ending zero, so 32 bytes hold any
  // pair.
  static_cast<void>(
      std::snprintf(name, sizeof name, "bus/usb/%03d/%03d", device.busNumber, device.deviceNumber));
  return (fs::path(devRoot) / name).string();
}

// Gives "" when no listed port has that name, which can happen even for a port bound to ftdi_sio;
// DriverCheck then says that no tty node was seen.
std::string TtyNode(const AccessPlaces& places, const std::string& serial) {
  for (const Port& port : ListPorts(places.sysRoot)) {
    if (port.serial == serial) return (fs::path(places.devRoot) / port.node).string();
  }
  return {};
}

// Compares the names the library gives the ports (the port letter added for a chip with several
// ports), not the USB serial number: the same names as the listing and the udev rule.
std::vector<FoundInstrument> FindInstruments(const AccessPlaces& places,
                                             const std::vector<std::string>& serials,
                                             bool serialDriverServes) {
  std::vector<FoundInstrument> found;
  for (const UsbDevice& device : ListUsbDevices(places.sysRoot)) {
    for (const UsbPort& port : device.ports) {
      if (std::find(serials.begin(), serials.end(), port.serial) == serials.end()) continue;
      FoundInstrument f{device, port, {}};
      if (serialDriverServes) {
        // An unbound port keeps an empty node: DriverCheck reports it as a failure and
        // PermissionCheck passes over it.
        if (port.heldBySerialDriver) f.node = TtyNode(places, port.serial);
      } else {
        // This node is the whole device's, so two ports of one chip get the same path.
        f.node = UsbNode(places.devRoot, device);
      }
      found.push_back(std::move(f));
    }
  }
  return found;
}

// The worse of two verdicts: fail, then warn, then ok, then skip.
void Worsen(SystemCheck& check, Verdict verdict) {
  // Relies on the enumerators of Verdict rising from skip through ok and warn to fail.
  check.verdict = std::max(check.verdict, verdict);
}

void AddDetail(SystemCheck& check, const std::string& detail) {
  check.detail += (check.detail.empty() ? "" : "; ") + detail;
}

SystemCheck DriverCheck(const std::vector<FoundInstrument>& found, bool serialDriverServes) {
  SystemCheck check{"kernel driver", Verdict::kSkip, "", ""};
  for (const FoundInstrument& f : found) {
    const std::string& serial = f.port.serial;
    if (serialDriverServes && f.port.heldBySerialDriver) {
      Worsen(check, Verdict::kOk);
      AddDetail(check, "ftdi_sio offers " + serial +
                           (f.node.empty() ? std::string(" (no tty node seen)") : " as " + f.node));
    } else if (serialDriverServes) {
      Worsen(check, Verdict::kFail);
      AddDetail(check, serial + " is not bound to ftdi_sio, so it has no /dev/ttyUSB port");
      // Assigned, not appended: the advice is the same for each failing instrument, so it appears
      // once.
      check.fix = std::string("load the driver (sudo modprobe ftdi_sio); if ") + kLibraryRule +
                  " is installed, remove it; then unplug the instrument and plug it in again";
    } else if (f.port.heldBySerialDriver) {
      Worsen(check, Verdict::kFail);
      AddDetail(check, "ftdi_sio holds " + serial + ", so FTDI's library cannot claim it");
      check.fix = std::string("use the kernel's serial driver, or install ") + kLibraryRule +
                  " from /usr/share/zoconfig/udev and plug the instrument in again";
    } else {
      Worsen(check, Verdict::kOk);
      AddDetail(check, serial + " is not bound to ftdi_sio: free for FTDI's library");
    }
  }
  // The verdict stays skip here, since no instrument has worsened it.
  if (found.empty()) check.detail = "no instrument on the USB bus";
  return check;
}

SystemCheck PermissionCheck(const std::vector<FoundInstrument>& found, bool serialDriverServes) {
  SystemCheck check{"device permission", Verdict::kSkip, "", ""};
  for (const FoundInstrument& f : found) {
    if (f.node.empty()) continue;
    // access tests the real user's rights without opening the node, so a serial port's modem lines
    // are left alone.
    if (access(f.node.c_str(), R_OK | W_OK) == 0) {
      Worsen(check, Verdict::kOk);
      AddDetail(check, "read and write access to " + f.node);
      continue;
    }
    // Saved first, because building the strings below may change errno.
    const int error = errno;
    Worsen(check, Verdict::kFail);
    AddDetail(check, "no read and write access to " + f.node + " (" + std::strerror(error) + ")");
    check.fix = PermissionFix(serialDriverServes);
  }
  if (check.detail.empty()) check.detail = "no device node of an instrument to look at";
  return check;
}

SystemCheck RuleCheck(const AccessPlaces& places, bool serialDriverServes) {
  const std::string rule = serialDriverServes ? kSerialPortRule : kLibraryRule;
  for (const std::string& folder : places.ruleFolders) {
    std::error_code error;
    const fs::path path = fs::path(folder) / rule;
    // With the error code passed in, a missing or unreadable folder counts as "not here" instead
    // of throwing.
    if (fs::is_regular_file(path, error)) return {"udev rule", Verdict::kOk, path.string(), ""};
  }
  std::string looked;
  for (const std::string& folder : places.ruleFolders) {
    looked += (looked.empty() ? "" : ", ") + folder;
  }
  // A warning at worst: group membership can give access without the rule, as PermissionFix says.
  return {"udev rule", Verdict::kWarn, rule + " is not installed (looked in " + looked + ")",
          kRuleFix};
}

}  // namespace

std::string PermissionFix(bool serialDriverServes) {
  return serialDriverServes
             ? std::string("install the udev rule ") + kSerialPortRule +
                   " and plug the instrument in again, or join the dialout group (sudo usermod "
                   "-aG dialout $USER, then log in again)"
             : std::string("install the udev rule ") + kLibraryRule +
                   " and plug the instrument in again, or join the plugdev group";
}

std::vector<SystemCheck> CheckUsbAccess(const AccessPlaces& places,
                                        const std::vector<std::string>& serials,
                                        bool serialDriverServes) {
  const std::vector<FoundInstrument> found = FindInstruments(places, serials, serialDriverServes);
  return {DriverCheck(found, serialDriverServes), PermissionCheck(found, serialDriverServes),
          RuleCheck(places, serialDriverServes)};
}

}  // namespace plat::tty

// What Linux itself can tell about reaching an instrument: which kernel driver holds it, whether
// this user may open its device node, and whether our udev rule is installed. The doctor's
// system checks; every place looked at is a parameter, so that a test can make its own.
#pragma once

#include <string>
#include <vector>

#include "platform.h"

namespace plat::tty {

struct AccessPlaces {
  std::string sysRoot = "/sys";
  std::string devRoot = "/dev";
  // Where udev reads rules from, the overriding folder first.
  std::vector<std::string> ruleFolders = {"/etc/udev/rules.d", "/run/udev/rules.d",
                                          "/usr/local/lib/udev/rules.d", "/usr/lib/udev/rules.d",
                                          "/lib/udev/rules.d"};
};

// The rule that opens the instrument's serial port to its user, and the optional one that hands
// the instrument to FTDI's library.
inline constexpr const char* kSerialPortRule = "60-zoconfig.rules";
inline constexpr const char* kLibraryRule = "61-zoconfig-d2xx.rules";

// What to do when the user may not open the instrument's node, for the backend that serves.
std::string PermissionFix(bool serialDriverServes);

// Three checks: "kernel driver", "device permission", "udev rule", for the instruments with these
// serial numbers and the backend that serves (the kernel's serial driver or FTDI's library).
std::vector<SystemCheck> CheckUsbAccess(const AccessPlaces& places,
                                        const std::vector<std::string>& serials,
                                        bool serialDriverServes);

}  // namespace plat::tty

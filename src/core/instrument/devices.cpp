/*
 * Lists the driver's devices and counts matches among them. ListDevices builds entries by index
 * through the driver layer's shared globals, then adds locations from a separate query;
 * AttachedNow tallies that list, with IsInstrument as the rule.
 */
#include "instrument/devices.h"

#include <exception>

#include "instrument/D2XXUnit.h"
#include "instrument/usb_base.h"

namespace zo {

bool IsInstrument(const std::string& serial, const std::optional<std::string>& wanted) {
  if (wanted) return serial == *wanted;
  return serial == kSerialNumber1 || serial == kSerialNumber2;
}

std::vector<ListedDevice> ListDevices(std::string& failure) {
  std::vector<ListedDevice> devices;
  const FT_STATUS status = GetFTDeviceCount();
  if (status != kFtOk) {
    failure = FtStatusMessage("listing the devices: ", status);
    return devices;
  }
  const uint32_t count = UsbDeviceCount;
  for (uint32_t i = 0; i < count && i < 64; ++i) {
    ListedDevice d;
    d.index = i;
    // Both queries answer in UsbDeviceName, so the serial is copied before the description
    // replaces it; a failed query leaves its field empty.
    if (GetFTDeviceSerialNo(i) == kFtOk) d.serial = UsbDeviceName;
    if (GetFTDeviceDescription(i) == kFtOk) d.description = UsbDeviceName;
    devices.push_back(d);
  }
  // A driver without the device information list leaves every location unknown.
  ListedLocations locations;
  if (!devices.empty() && GetFTDeviceLocations(locations) == kFtOk) {
    for (ListedDevice& d : devices) {
      // An index beyond the location list keeps id 0 and no text.
      if (d.index >= locations.ids.size()) continue;
      d.locationId = locations.ids[d.index];
      d.location = LocationText(d.locationId);
    }
  }
  return devices;
}

Attached AttachedNow(const std::string& serial, const std::optional<std::string>& wanted) {
  Attached attached;
  try {
    std::string failure;
    for (const ListedDevice& d : ListDevices(failure)) {
      // Without the empty check, devices whose serial could not be read would match an empty
      // `serial`.
      if (!serial.empty() && d.serial == serial) ++attached.sameSerial;
      if (IsInstrument(d.serial, wanted)) ++attached.instruments;
    }
  } catch (const std::exception&) {
    // No driver: nothing is listed.
  }
  return attached;
}

}  // namespace zo

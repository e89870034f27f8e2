// The devices attached to the bus as the driver lists them, and which of them are instruments.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace zo {

// One attached device, as the driver lists it.
struct ListedDevice {
  uint32_t index = 0;  // its place in the driver's list
  std::string serial;
  std::string description;
  uint32_t locationId = 0;  // the driver's location id; 0 where it tells none
  std::string location;     // the same for people (LocationText); "" where unknown
};

// Whether a device of that serial number counts as an instrument: the one asked for, else
// either of the two serial numbers instruments carry.
bool IsInstrument(const std::string& serial, const std::optional<std::string>& wanted);
// Every attached device (at most 64); empty with the reason in `failure` when the driver cannot
// count them.
std::vector<ListedDevice> ListDevices(std::string& failure);
// What is attached now: how many devices carry `serial`, and how many count as instruments by
// the rule IsInstrument gives `wanted` (the serial number a run asked for, else the two that
// instruments carry), as a listing counts them; none of either when the driver cannot list them.
struct Attached {
  std::size_t sameSerial = 0;
  std::size_t instruments = 0;
};
Attached AttachedNow(const std::string& serial = {},
                     const std::optional<std::string>& wanted = std::nullopt);

}  // namespace zo

// The location ids the serial-driver backend hands out: a number per USB port path, the same for
// the life of the process, so that a port path listed once is found again by its id.
#include <algorithm>
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include "tty_link.h"

namespace plat::tty {
namespace {

constexpr uint32_t kLocationIdBit = 0x80000000u;

struct LocationNames {
  std::mutex lock;
  std::vector<std::string> names;  // id = kLocationIdBit | (place + 1)
};

LocationNames& Locations() {
  static LocationNames table;
  return table;
}

}  // namespace

uint32_t LocationId(const std::string& name) {
  if (name.empty()) return 0;
  LocationNames& table = Locations();
  const std::lock_guard<std::mutex> guard(table.lock);
  const auto it = std::find(table.names.begin(), table.names.end(), name);
  const auto place = static_cast<uint32_t>(it - table.names.begin());
  if (it == table.names.end()) table.names.push_back(name);
  return kLocationIdBit | (place + 1);
}

std::string LocationName(uint32_t id) {
  if ((id & kLocationIdBit) == 0) return {};
  LocationNames& table = Locations();
  const std::lock_guard<std::mutex> guard(table.lock);
  const uint32_t place = (id & ~kLocationIdBit) - 1;
  return place < table.names.size() ? table.names[place] : std::string();
}

uint32_t KnownLocationId(const std::string& name) {
  LocationNames& table = Locations();
  const std::lock_guard<std::mutex> guard(table.lock);
  const auto it = std::find(table.names.begin(), table.names.end(), name);
  if (name.empty() || it == table.names.end()) return 0;
  return kLocationIdBit | static_cast<uint32_t>(it - table.names.begin() + 1);
}

}  // namespace plat::tty

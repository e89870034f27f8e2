// The FTDI ports and USB devices that Linux shows under sysfs, and the ports' latency timer
// attribute: the Linux side of the serial-driver backend.
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <charconv>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include "proc_holders.h"
#include "tty_backend.h"
#include "usb_access.h"

namespace plat::tty {
namespace {

namespace fs = std::filesystem;

constexpr const char* kFtdiVendor = "0403";
constexpr const char* kSerialDriverName = "ftdi_sio";
constexpr std::size_t kAttributeLimit = 256;

// ---- sysfs -----------------------------------------------------------------------------------

// A sysfs attribute's text without its line end; empty when missing or unreadable.
std::string ReadAttribute(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return {};
  std::array<char, kAttributeLimit> buffer{};
  in.read(buffer.data(), buffer.size());
  std::string text(buffer.data(), static_cast<std::size_t>(in.gcount()));
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
  return text;
}

uint16_t HexAttribute(const fs::path& path) {
  const std::string text = ReadAttribute(path);
  unsigned long value = 0;
  for (const char c : text) {
    int digit = -1;
    if (c >= '0' && c <= '9') digit = c - '0';
    if (c >= 'a' && c <= 'f') digit = c - 'a' + 10;
    if (c >= 'A' && c <= 'F') digit = c - 'A' + 10;
    if (digit < 0 || value > 0xFFFu) return 0;
    value = value * 16 + static_cast<unsigned long>(digit);
  }
  return static_cast<uint16_t>(value);
}

// A decimal sysfs attribute; 0 when missing or not a number.
int DecimalAttribute(const fs::path& path) {
  const std::string text = ReadAttribute(path);
  int value = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  return error == std::errc() && end == text.data() + text.size() ? value : 0;
}

// The name of the driver a sysfs device is bound to ("" when none).
std::string DriverOf(const fs::path& device) {
  std::error_code error;
  const fs::path target = fs::read_symlink(device / "driver", error);
  return error ? std::string() : target.filename().string();
}

// "ttyUSB" followed by digits only: the one shape of node name we open under the /dev root.
bool IsPortName(const std::string& name) {
  constexpr std::string_view kPrefix = "ttyUSB";
  if (name.size() <= kPrefix.size() || name.compare(0, kPrefix.size(), kPrefix) != 0) return false;
  return std::all_of(name.begin() + static_cast<std::ptrdiff_t>(kPrefix.size()), name.end(),
                     [](char c) { return c >= '0' && c <= '9'; });
}

// Orders names as a person would: digit runs by their value ("1-1.10" after "1-1.9").
bool NaturalLess(const std::string& a, const std::string& b) {
  std::size_t i = 0;
  std::size_t j = 0;
  const auto digit = [](char c) { return c >= '0' && c <= '9'; };
  while (i < a.size() && j < b.size()) {
    if (digit(a[i]) && digit(b[j])) {
      std::size_t ei = i;
      std::size_t ej = j;
      while (ei < a.size() && digit(a[ei])) ++ei;
      while (ej < b.size() && digit(b[ej])) ++ej;
      std::string na = a.substr(i, ei - i);
      std::string nb = b.substr(j, ej - j);
      na.erase(0, std::min(na.find_first_not_of('0'), na.size()));
      nb.erase(0, std::min(nb.find_first_not_of('0'), nb.size()));
      if (na.size() != nb.size()) return na.size() < nb.size();
      if (na != nb) return na < nb;
      i = ei;
      j = ej;
    } else {
      if (a[i] != b[j]) return a[i] < b[j];
      ++i;
      ++j;
    }
  }
  return i == a.size() && j < b.size();
}

struct FoundPort {
  Port port;
  std::string usbName;  // the USB device's sysfs name ("1-1.2"), for the order
  int interfaceNumber = 0;
};

// The sysfs listing, the latency timer attribute and the holders under /proc, for the link.
class SysfsPorts final : public PortSystem {
 public:
  explicit SysfsPorts(std::string sysRoot) : sysRoot_(std::move(sysRoot)) {}

  PortHolder OtherHolder(dev_t device) const override { return FindOtherHolder("/proc", device); }

  std::string PermissionFix() const override { return tty::PermissionFix(true); }

  std::vector<Port> ListPorts() const override { return tty::ListPorts(sysRoot_); }

  FT_STATUS SetLatencyTimer(const Port& port, uint8_t timerMs) const override {
    const std::string path = port.portDir + "/latency_timer";
    // The attribute exists already; never create a file in its place.
    const int fd = open(path.c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0) return kFtNotSupported;
    const std::string text = std::to_string(timerMs) + "\n";
    const ssize_t n = write(fd, text.data(), text.size());
    const int error = errno;
    close(fd);
    if (n == static_cast<ssize_t>(text.size())) return kFtOk;
    return n < 0 && error == EINVAL ? kFtInvalidParameter : kFtNotSupported;
  }

  FT_STATUS GetLatencyTimer(const Port& port, uint8_t* timerMs) const override {
    const std::string text = ReadAttribute(port.portDir + "/latency_timer");
    if (text.empty() || text.size() > 3 ||
        !std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; })) {
      return kFtNotSupported;
    }
    const int value = std::stoi(text);
    if (value > 255) return kFtNotSupported;
    *timerMs = static_cast<uint8_t>(value);
    return kFtOk;
  }

 private:
  std::string sysRoot_;
};

}  // namespace

bool IsMultiPortChip(uint16_t productId) {
  return std::find(std::begin(kMultiPortProductIds), std::end(kMultiPortProductIds), productId) !=
         std::end(kMultiPortProductIds);
}

char PortLetter(uint16_t productId, int interfaceNumber) {
  if (!IsMultiPortChip(productId)) return '\0';
  return static_cast<char>('A' + std::clamp(interfaceNumber, 0, 25));
}

std::vector<Port> ListPorts(const std::string& sysRoot) {
  std::vector<FoundPort> found;
  std::error_code error;
  const fs::path ports = fs::path(sysRoot) / "bus" / "usb-serial" / "devices";
  for (fs::directory_iterator it(ports, error), end; !error && it != end; it.increment(error)) {
    const std::string node = it->path().filename().string();
    if (!IsPortName(node)) continue;
    std::error_code resolveError;
    const fs::path portDir = fs::canonical(it->path(), resolveError);
    if (resolveError) continue;
    const fs::path interfaceDir = portDir.parent_path();
    const fs::path usbDir = interfaceDir.parent_path();
    if (ReadAttribute(usbDir / "idVendor") != kFtdiVendor) continue;
    FoundPort f;
    f.port.node = node;
    f.port.serial = ReadAttribute(usbDir / "serial");
    f.port.description = ReadAttribute(usbDir / "product");
    f.port.vendorId = HexAttribute(usbDir / "idVendor");
    f.port.productId = HexAttribute(usbDir / "idProduct");
    f.port.release = HexAttribute(usbDir / "bcdDevice");
    f.port.portDir = portDir.string();
    f.usbName = usbDir.filename().string();
    f.interfaceNumber = HexAttribute(interfaceDir / "bInterfaceNumber");
    found.push_back(std::move(f));
  }
  std::sort(found.begin(), found.end(), [](const FoundPort& a, const FoundPort& b) {
    if (a.usbName != b.usbName) return NaturalLess(a.usbName, b.usbName);
    if (a.interfaceNumber != b.interfaceNumber) return a.interfaceNumber < b.interfaceNumber;
    return NaturalLess(a.port.node, b.port.node);
  });
  // A chip with several ports is listed once per port, told apart by a letter, as the library
  // does it: serial "FT1234A", description "Dual RS232 A".
  std::vector<Port> result;
  for (FoundPort& f : found) {
    Port port = std::move(f.port);
    // Where it is plugged in: the USB device's port path as the kernel names it ("1-1.4": bus 1,
    // root port 1, hub port 4), which stays with the physical port across replugs and restarts.
    port.location = f.usbName;
    if (const char letter = PortLetter(port.productId, f.interfaceNumber); letter != '\0') {
      port.serial += letter;
      port.description += ' ';
      port.description += letter;
      port.location += ':';
      port.location += letter;
    }
    result.push_back(std::move(port));
  }
  return result;
}

std::vector<UsbDevice> ListUsbDevices(const std::string& sysRoot) {
  std::vector<UsbDevice> result;
  std::error_code error;
  const fs::path devices = fs::path(sysRoot) / "bus" / "usb" / "devices";
  for (fs::directory_iterator it(devices, error), end; !error && it != end; it.increment(error)) {
    const std::string name = it->path().filename().string();
    // USB devices only ("1-1.2"); their interfaces ("1-1.2:1.0") are looked at below.
    if (name.find(':') != std::string::npos) continue;
    if (ReadAttribute(it->path() / "idVendor") != kFtdiVendor) continue;
    UsbDevice device;
    device.name = name;
    device.serial = ReadAttribute(it->path() / "serial");
    device.productId = HexAttribute(it->path() / "idProduct");
    device.busNumber = DecimalAttribute(it->path() / "busnum");
    device.deviceNumber = DecimalAttribute(it->path() / "devnum");
    std::error_code innerError;
    for (fs::directory_iterator sub(it->path(), innerError), subEnd; !innerError && sub != subEnd;
         sub.increment(innerError)) {
      const std::string subName = sub->path().filename().string();
      if (subName.rfind(name + ":", 0) != 0) continue;
      UsbPort port;
      port.interfaceNumber = HexAttribute(sub->path() / "bInterfaceNumber");
      port.serial = device.serial;
      if (const char letter = PortLetter(device.productId, port.interfaceNumber); letter != '\0') {
        port.serial += letter;
      }
      port.heldBySerialDriver = DriverOf(sub->path()) == kSerialDriverName;
      device.heldBySerialDriver = device.heldBySerialDriver || port.heldBySerialDriver;
      device.ports.push_back(std::move(port));
    }
    std::sort(device.ports.begin(), device.ports.end(), [](const UsbPort& a, const UsbPort& b) {
      return a.interfaceNumber < b.interfaceNumber;
    });
    result.push_back(std::move(device));
  }
  std::sort(result.begin(), result.end(),
            [](const UsbDevice& a, const UsbDevice& b) { return NaturalLess(a.name, b.name); });
  return result;
}

FtdiSurvey SurveyFtdiDevices(const std::string& sysRoot) {
  FtdiSurvey survey;
  for (const UsbDevice& device : ListUsbDevices(sysRoot)) {
    ++(device.heldBySerialDriver ? survey.heldBySerialDriver : survey.free);
  }
  return survey;
}

const D2xxFunctions& SetUpSerialDriverBackend(const std::string& sysRoot,
                                              const std::string& devRoot) {
  return SetUpTtyLink(std::make_shared<SysfsPorts>(sysRoot), devRoot);
}

}  // namespace plat::tty

#include "pty_instrument.h"

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <chrono>
#include <deque>
#include <fstream>
#include <stdexcept>
#include <system_error>
#include <utility>

namespace ttytest {

namespace fs = std::filesystem;

PtyInstrument::PtyInstrument(zosim::InstrumentSpec spec) : instrument_(std::move(spec)) {
  termios raw{};
  cfmakeraw(&raw);
  std::array<char, 128> name{};
  if (openpty(&master_, &slave_, name.data(), &raw, nullptr) != 0) {
    throw std::system_error(errno, std::generic_category(), "openpty");
  }
  fcntl(master_, F_SETFD, FD_CLOEXEC);
  fcntl(slave_, F_SETFD, FD_CLOEXEC);
  slavePath_ = name.data();
  // Packet mode: the master hears of every flush of the port, which is how a program opening
  // or resetting the port reaches the chip and the instrument behind it.
  int packetMode = 1;
  if (ioctl(master_, TIOCPKT, &packetMode) != 0) {
    throw std::system_error(errno, std::generic_category(), "TIOCPKT");
  }
  instrument_.Open();
  thread_ = std::thread([this] { Serve(); });
}

PtyInstrument::~PtyInstrument() {
  stop_ = true;
  thread_.join();
  if (master_ >= 0) close(master_);
  close(slave_);
}

std::string PtyInstrument::ReceivedHex(std::size_t bytes) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(2);
  for (;;) {
    {
      const std::lock_guard<std::mutex> guard(mutex_);
      if (received_.size() >= bytes || std::chrono::steady_clock::now() >= deadline) break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  const std::lock_guard<std::mutex> guard(mutex_);
  return Hex(std::string(received_.begin(), received_.end()));
}

void PtyInstrument::Inject(const std::string& bytes) {
  const std::lock_guard<std::mutex> guard(mutex_);
  toSend_.insert(toSend_.end(), bytes.begin(), bytes.end());
}

void PtyInstrument::VanishAfter(std::size_t bytes) {
  const std::lock_guard<std::mutex> guard(mutex_);
  vanishAfter_ = bytes;
}

void PtyInstrument::WaitVanished() {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (!vanished_ && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  if (!vanished_) throw std::runtime_error("the pseudo-terminal did not close");
}

void PtyInstrument::Serve() {
  std::array<uint8_t, 4096> buffer{};
  std::deque<uint8_t> replies;
  while (!stop_) {
    {
      const std::lock_guard<std::mutex> guard(mutex_);
      if (master_ >= 0 && received_.size() >= vanishAfter_) {
        close(master_);
        master_ = -1;
        vanished_ = true;
      }
      replies.insert(replies.end(), toSend_.begin(), toSend_.end());
      toSend_.clear();
    }
    if (master_ < 0) {
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
      continue;
    }
    while (!replies.empty()) {
      std::vector<uint8_t> out(replies.begin(), replies.end());
      const ssize_t n = write(master_, out.data(), out.size());
      if (n <= 0) break;
      replies.erase(replies.begin(), replies.begin() + n);
    }
    pollfd wait{master_, POLLIN, 0};
    if (poll(&wait, 1, 2) <= 0 || (wait.revents & POLLIN) == 0) continue;
    const ssize_t n = read(master_, buffer.data(), buffer.size());
    if (n <= 0) continue;
    if (buffer[0] == TIOCPKT_DATA) {
      TakeIn(buffer.data() + 1, static_cast<std::size_t>(n - 1), replies);
    } else {
      PortFlushed(buffer[0], replies);
    }
  }
}

void PtyInstrument::TakeIn(const uint8_t* data, std::size_t size, std::deque<uint8_t>& replies) {
  // Byte by byte, so that a vanish can come in the middle of a command.
  for (std::size_t i = 0; i < size; ++i) {
    {
      const std::lock_guard<std::mutex> guard(mutex_);
      if (received_.size() >= vanishAfter_) return;
      received_.push_back(data[i]);
    }
    instrument_.Receive(&data[i], 1, replies);
  }
}

void PtyInstrument::PortFlushed(uint8_t status, std::deque<uint8_t>& replies) {
  // Both queues flushed: what the backend does at every open (and reset), standing for the reset
  // request that ftdi_sio sends the chip when the port is opened. Replies not yet sent are
  // dropped and the instrument starts afresh, awake, as after a new open of the chip. A flush of
  // one queue (a purge) stays in the kernel, as on a real port: it reaches neither the chip nor
  // the instrument.
  const uint8_t both = TIOCPKT_FLUSHREAD | TIOCPKT_FLUSHWRITE;
  if ((status & both) != both) return;
  replies.clear();
  instrument_.Reset();
}

// ---- The sysfs tree ----------------------------------------------------------------------------

namespace {

void WriteText(const fs::path& path, const std::string& text) {
  fs::create_directories(path.parent_path());
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << text << '\n';
  if (!out) throw std::runtime_error("cannot write " + path.string());
}

fs::path InterfaceDir(const fs::path& usbDir, const FakePort& port) {
  return usbDir / (port.usbName + ":1." + std::to_string(port.interfaceNumber));
}

}  // namespace

FakeSystem::FakeSystem(const fs::path& folder) : root_(folder) {
  fs::create_directories(root_ / "sys" / "bus" / "usb-serial" / "devices");
  fs::create_directories(root_ / "sys" / "bus" / "usb" / "devices");
  fs::create_directories(root_ / "dev");
}

fs::path FakeSystem::UsbDir(const FakePort& port) const {
  return root_ / "sys" / "devices" / "pci0000:00" / "usb1" / port.usbName;
}

fs::path FakeSystem::PortDir(const FakePort& port) const {
  return InterfaceDir(UsbDir(port), port) / port.node;
}

void FakeSystem::Add(const FakePort& port) {
  const fs::path usb = UsbDir(port);
  WriteText(usb / "idVendor", port.vendor);
  WriteText(usb / "idProduct", port.product);
  WriteText(usb / "bcdDevice", port.release);
  if (!port.serial.empty()) WriteText(usb / "serial", port.serial);
  if (!port.description.empty()) WriteText(usb / "product", port.description);
  WriteText(usb / "busnum", std::to_string(port.busNumber));
  WriteText(usb / "devnum", std::to_string(port.deviceNumber));
  const fs::path interface = InterfaceDir(usb, port);
  // Two lower-case hex digits, as sysfs shows the number.
  const std::string number = testbytes::Hex(
      std::string(1, static_cast<char>(port.interfaceNumber & 0xFF)), testbytes::HexCase::kLower);
  WriteText(interface / "bInterfaceNumber", number);
  WriteText(PortDir(port) / "latency_timer", "16");
  std::error_code ignored;
  if (port.boundToSerialDriver) {
    fs::create_symlink(root_ / "sys" / "bus" / "usb" / "drivers" / "ftdi_sio", interface / "driver",
                       ignored);
    fs::create_symlink(PortDir(port), root_ / "sys" / "bus" / "usb-serial" / "devices" / port.node);
    if (!port.target.empty()) fs::create_symlink(port.target, root_ / "dev" / port.node);
  }
  fs::create_symlink(usb, root_ / "sys" / "bus" / "usb" / "devices" / port.usbName, ignored);
}

void FakeSystem::Remove(const FakePort& port) {
  fs::remove(root_ / "sys" / "bus" / "usb-serial" / "devices" / port.node);
  fs::remove(root_ / "sys" / "bus" / "usb" / "devices" / port.usbName);
  fs::remove(root_ / "dev" / port.node);
  fs::remove_all(UsbDir(port));
}

}  // namespace ttytest

// The simulated instrument behind a pseudo-terminal, and a sysfs tree that presents the
// terminal as an FTDI serial port: the serial-driver backend then talks to the instrument model
// through the kernel's real tty layer.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "instrument.h"
#include "test_bytes.h"

namespace ttytest {

// Serves the instrument model on the master end of a new pseudo-terminal from a thread of its
// own. The slave end is what the backend opens.
class PtyInstrument {
 public:
  explicit PtyInstrument(zosim::InstrumentSpec spec = {});
  ~PtyInstrument();
  PtyInstrument(const PtyInstrument&) = delete;
  PtyInstrument& operator=(const PtyInstrument&) = delete;

  // The slave end's path (/dev/pts/N) and a descriptor of it that the server keeps open.
  const std::string& SlavePath() const { return slavePath_; }
  int SlaveFd() const { return slave_; }

  // Every byte that reached the instrument, as upper-case hex, once at least `bytes` of them
  // have arrived (or after two seconds).
  std::string ReceivedHex(std::size_t bytes = 0);
  // Bytes that arrive from the instrument unasked (stray input).
  void Inject(const std::string& bytes);
  // The device vanishes: the master end is closed once the instrument has received this many
  // bytes in all (at once when already reached), before it answers them.
  void VanishAfter(std::size_t bytes);
  // Waits until the master end is closed.
  void WaitVanished();

 private:
  void Serve();
  // What came from the program, and a control packet of the terminal (packet mode).
  void TakeIn(const uint8_t* data, std::size_t size, std::deque<uint8_t>& replies);
  void PortFlushed(uint8_t status, std::deque<uint8_t>& replies);

  zosim::Instrument instrument_;
  int master_ = -1;
  int slave_ = -1;
  std::string slavePath_;
  std::mutex mutex_;
  std::vector<uint8_t> received_;
  std::vector<uint8_t> toSend_;
  std::size_t vanishAfter_ = SIZE_MAX;
  std::atomic<bool> stop_{false};
  std::atomic<bool> vanished_{false};
  std::thread thread_;
};

// One FTDI port in a sysfs tree made for a test.
struct FakePort {
  std::string node = "ttyUSB0";
  std::string usbName = "1-1";  // the USB device's place on the bus
  int interfaceNumber = 0;
  std::string vendor = "0403";
  std::string product = "6001";
  std::string serial = "KR7N2P64";
  std::string description = "ZORadiradez";
  std::string release = "0600";  // bcdDevice: an FT232R
  std::string target;            // what <dev>/<node> points to (a pty's slave end)
  bool boundToSerialDriver = true;
  int busNumber = 1;  // with the device number, the USB device's node under <dev>/bus/usb
  int deviceNumber = 2;
};

// A sysfs root and a /dev root under a folder.
class FakeSystem {
 public:
  explicit FakeSystem(const std::filesystem::path& folder);
  void Add(const FakePort& port);
  // The USB device folder of a port; the port's own folder holds latency_timer.
  std::filesystem::path UsbDir(const FakePort& port) const;
  std::filesystem::path PortDir(const FakePort& port) const;
  // Unplugs the port: its sysfs entries and its node go.
  void Remove(const FakePort& port);
  std::string SysRoot() const { return (root_ / "sys").string(); }
  std::string DevRoot() const { return (root_ / "dev").string(); }

 private:
  std::filesystem::path root_;
};

// Upper-case hex of the bytes (tests/common/test_bytes.h).
using testbytes::Hex;

}  // namespace ttytest

// The serial-driver backend's D2XX functions through the kernel's tty layer: listing from sysfs,
// opening and locking, the line settings, reads and writes with their timeouts, purge and reset,
// a busy and a vanished device, the latency timer, and the choice between the backends.
#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "platform.h"
#include "services/session.h"
#include "tty_fixture.h"

namespace {

using ttytest::FakePort;
using ttytest::Hex;
using ttytest::TtyTest;

// Waits until the terminal's input queue holds at least n bytes (seen through any descriptor
// of the terminal); false after a second.
bool WaitQueued(int fd, int n) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(1);
  while (std::chrono::steady_clock::now() < deadline) {
    int queued = 0;
    if (ioctl(fd, FIONREAD, &queued) == 0 && queued >= n) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return false;
}

FT_STATUS OpenBySerial(const char* serial, FT_HANDLE* handle) {
  std::array<char, 64> name{};
  std::string(serial).copy(name.data(), name.size() - 1);
  return EntryPoints.FT_OpenEx(name.data(), kFtOpenBySerialNumber, handle);
}

// ---- Listing ---------------------------------------------------------------------------------

TEST_F(TtyTest, ListsFtdiPortsInBusOrderWithTheLibrarysNames) {
  // Added out of order; a second chip with two ports; a port of another vendor.
  FakePort a;
  a.node = "ttyUSB3";
  a.usbName = "1-1.10";
  a.serial = "LATER";
  a.description = "Ten";
  system_->Add(a);
  FakePort b;
  b.node = "ttyUSB7";
  b.usbName = "1-1.9";
  b.serial = "EARLY";
  b.description = "Nine";
  system_->Add(b);
  FakePort dual0;
  dual0.node = "ttyUSB1";
  dual0.usbName = "2-3";
  dual0.serial = "FT2X";
  dual0.description = "Dual RS232";
  dual0.product = "6010";  // an FT2232H
  dual0.release = "0700";
  system_->Add(dual0);
  FakePort dual1 = dual0;
  dual1.node = "ttyUSB2";
  dual1.interfaceNumber = 1;
  system_->Add(dual1);
  FakePort other;
  other.node = "ttyUSB0";
  other.usbName = "1-1.2";
  other.vendor = "067b";
  system_->Add(other);
  Bind();

  ASSERT_EQ(GetFTDeviceCount(), kFtOk);
  ASSERT_EQ(UsbDeviceCount, 4u);
  const std::vector<std::pair<std::string, std::string>> expected = {
      {"EARLY", "Nine"}, {"LATER", "Ten"}, {"FT2XA", "Dual RS232 A"}, {"FT2XB", "Dual RS232 B"}};
  for (uint32_t i = 0; i < 4; ++i) {
    ASSERT_EQ(GetFTDeviceSerialNo(i), kFtOk);
    EXPECT_EQ(UsbDeviceName, expected[i].first) << i;
    ASSERT_EQ(GetFTDeviceDescription(i), kFtOk);
    EXPECT_EQ(UsbDeviceName, expected[i].second) << i;
  }
  EXPECT_EQ(GetFTDeviceSerialNo(4), kFtDeviceNotFound);
  EXPECT_EQ(UsbDeviceName, "Dual RS232 B") << "a failed listing keeps the last name";
  // Where each is plugged in: the USB device's port path, and the port's letter on a chip with
  // several; each opens by its location.
  std::string failure;
  const std::vector<zo::ListedDevice> listed = zo::ListDevices(failure);
  ASSERT_EQ(listed.size(), 4u) << failure;
  const std::vector<std::string> locations = {"1-1.9", "1-1.10", "2-3:A", "2-3:B"};
  for (std::size_t i = 0; i < listed.size(); ++i) {
    EXPECT_EQ(listed[i].location, locations[i]) << i;
    EXPECT_EQ(zo::ParseLocation(locations[i]), listed[i].locationId) << i;
  }
  EXPECT_EQ(zo::ParseLocation("1-1.7"), std::nullopt) << "a path never listed";
  EXPECT_EQ(dialogs_, std::vector<std::string>{"Error|GetFTDeviceSerialNo - Device Not Found...."});
}

TEST_F(TtyTest, NothingListedWithoutSysfsOrWithStrangeNodeNames) {
  FakePort odd;
  odd.node = "ttyUSB0x";
  system_->Add(odd);
  Bind();
  ASSERT_EQ(GetFTDeviceCount(), kFtOk);
  EXPECT_EQ(UsbDeviceCount, 0u);
  UseD2xxFunctions(plat::tty::SetUpSerialDriverBackend(system_->SysRoot() + "/absent", "/dev"));
  ASSERT_EQ(GetFTDeviceCount(), kFtOk);
  EXPECT_EQ(UsbDeviceCount, 0u);
}

// ---- Open, line settings, lock ----------------------------------------------------------------

TEST_F(TtyTest, OpensBySerialDescriptionOrIndexAndSetsTheLibrarysLine) {
  ttytest::PtyInstrument& pty = Serve();
  // Whatever the line was, the open leaves it raw 9600 8N1 without flow control.
  termios before{};
  ASSERT_EQ(tcgetattr(pty.SlaveFd(), &before), 0);
  before.c_lflag |= ICANON | ECHO;
  before.c_cflag |= PARENB | CSTOPB | CRTSCTS;
  before.c_iflag |= IXON;
  cfsetspeed(&before, B115200);
  ASSERT_EQ(tcsetattr(pty.SlaveFd(), TCSANOW, &before), 0);

  const auto expectLibraryLine = [&](const char* when) {
    termios line{};
    ASSERT_EQ(tcgetattr(pty.SlaveFd(), &line), 0);
    EXPECT_EQ(cfgetispeed(&line), B9600) << when;
    EXPECT_EQ(cfgetospeed(&line), B9600) << when;
    EXPECT_EQ(line.c_cflag & CSIZE, static_cast<tcflag_t>(CS8)) << when;
    EXPECT_EQ(line.c_cflag & (PARENB | CSTOPB | CRTSCTS), 0u) << when;
    EXPECT_EQ(line.c_lflag & (ICANON | ECHO | ISIG), 0u) << when;
    EXPECT_EQ(line.c_iflag & (IXON | IXOFF | ICRNL), 0u) << when;
    EXPECT_EQ(line.c_oflag & OPOST, 0u) << when;
  };

  FT_HANDLE handle = nullptr;
  ASSERT_EQ(OpenBySerial("KR7N2P64", &handle), kFtOk);
  expectLibraryLine("after the open");
  int exclusive = 0;
  ASSERT_EQ(ioctl(pty.SlaveFd(), TIOCGEXCL, &exclusive), 0);
  EXPECT_EQ(exclusive, 1) << "the terminal is held exclusively";

  // A reset flushes and puts the line back after someone changed it.
  cfsetspeed(&before, B115200);
  ASSERT_EQ(tcsetattr(pty.SlaveFd(), TCSANOW, &before), 0);
  EXPECT_EQ(EntryPoints.FT_ResetDevice(handle), kFtOk);
  expectLibraryLine("after a reset");

  EXPECT_EQ(EntryPoints.FT_Close(handle), kFtOk);
  ASSERT_EQ(ioctl(pty.SlaveFd(), TIOCGEXCL, &exclusive), 0);
  EXPECT_EQ(exclusive, 0) << "the close lets go";
  EXPECT_EQ(EntryPoints.FT_Close(handle), kFtInvalidHandle) << "a closed handle is dead";
  EXPECT_EQ(EntryPoints.FT_Purge(handle, kFtPurgeRx), kFtInvalidHandle);

  std::array<char, 64> description{"ZORadiradez"};
  ASSERT_EQ(EntryPoints.FT_OpenEx(description.data(), kFtOpenByDescription, &handle), kFtOk);
  EXPECT_EQ(EntryPoints.FT_Close(handle), kFtOk);
  ASSERT_EQ(Open_USB_Device_By_Index(0), kFtOk);
  EXPECT_EQ(Close_USB_Device(), kFtOk);

  EXPECT_EQ(OpenBySerial("KR7N2P6", &handle), kFtDeviceNotFound) << "whole names only";
  EXPECT_EQ(Open_USB_Device_By_Index(1), kFtDeviceNotFound);
  EXPECT_EQ(EntryPoints.FT_OpenEx(description.data(), 8, &handle), kFtInvalidParameter);
  // By location: the id the link gives the port's path; a path with nothing in it is not found.
  // NOLINTBEGIN(performance-no-int-to-ptr): the interface passes the id in the pointer
  void* const here = reinterpret_cast<void*>(uintptr_t{plat::tty::LocationId("1-1")});
  void* const nowhere = reinterpret_cast<void*>(uintptr_t{plat::tty::LocationId("1-9")});
  // NOLINTEND(performance-no-int-to-ptr)
  ASSERT_EQ(EntryPoints.FT_OpenEx(here, kFtOpenByLocation, &handle), kFtOk);
  EXPECT_EQ(EntryPoints.FT_Close(handle), kFtOk);
  EXPECT_EQ(EntryPoints.FT_OpenEx(nowhere, kFtOpenByLocation, &handle), kFtDeviceNotFound);
}

TEST_F(TtyTest, DeviceInfoAndLatencyTimerComeFromSysfs) {
  Serve();
  ASSERT_EQ(Open_USB_Device_By_Serial_Number("KR7N2P64"), kFtOk);
  UsbDeviceInfo info;
  ASSERT_EQ(GetFTDeviceInfo(info), kFtOk);
  EXPECT_EQ(info.chipType, 5u);  // FT232R
  EXPECT_EQ(info.id, 0x04036001u);
  EXPECT_EQ(info.serial, "KR7N2P64");
  EXPECT_EQ(info.description, "ZORadiradez");

  uint8_t ms = 0;
  ASSERT_EQ(Get_USB_LatencyTimer(ms), kFtOk);
  EXPECT_EQ(ms, 16);
  ASSERT_EQ(Set_USB_LatencyTimer(2), kFtOk);
  ASSERT_EQ(Get_USB_LatencyTimer(ms), kFtOk);
  EXPECT_EQ(ms, 2);
  EXPECT_EQ(simfix::ReadFile(system_->PortDir(port_) / "latency_timer"), "2\n");

  // Where the attribute is missing, the timer is not supported, and no file is made for it.
  std::filesystem::remove(system_->PortDir(port_) / "latency_timer");
  ReportFtErrors = false;
  EXPECT_EQ(Set_USB_LatencyTimer(4), kFtNotSupported);
  EXPECT_EQ(Get_USB_LatencyTimer(ms), kFtNotSupported);
  EXPECT_FALSE(std::filesystem::exists(system_->PortDir(port_) / "latency_timer"));
  EXPECT_EQ(Close_USB_Device(), kFtOk);
}

TEST_F(TtyTest, ASecondOpenOfTheSameDeviceIsBusy) {
  Serve();
  ASSERT_EQ(Open_USB_Device_By_Serial_Number("KR7N2P64"), kFtOk);
  const FT_HANDLE first = UsbHandle;
  EXPECT_EQ(Open_USB_Device_By_Serial_Number("KR7N2P64"), kFtDeviceNotOpened);
  EXPECT_EQ(dialogs_, std::vector<std::string>{
                          "Error|Open_USB_Device_By_Serial_Number - Device Not Opened..."});
  // The first holder keeps working.
  EXPECT_EQ(EntryPoints.FT_Purge(first, kFtPurgeRx | kFtPurgeTx), kFtOk);
  EXPECT_EQ(EntryPoints.FT_Close(first), kFtOk);
  EXPECT_EQ(Open_USB_Device_By_Serial_Number("KR7N2P64"), kFtOk) << "free again after the close";
  EXPECT_EQ(Close_USB_Device(), kFtOk);
}

TEST_F(TtyTest, AnotherProgramsLockMakesTheDeviceBusy) {
  ttytest::PtyInstrument& pty = Serve();
  // Another program that opened the port through its own path and locked it.
  const int other = open(pty.SlavePath().c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
  const bool locked = other >= 0 && flock(other, LOCK_EX | LOCK_NB) == 0;
  const FT_STATUS whileLocked = Open_USB_Device_By_Serial_Number("KR7N2P64");
  if (other >= 0) close(other);
  ASSERT_TRUE(locked);
  EXPECT_EQ(whileLocked, kFtDeviceNotOpened);
  EXPECT_EQ(Open_USB_Device_By_Serial_Number("KR7N2P64"), kFtOk);
  // ... and the other way round: our lock keeps the other program off.
  const int again = open(pty.SlavePath().c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
  if (again >= 0) {  // root passes TIOCEXCL; the lock still says no
    EXPECT_NE(flock(again, LOCK_EX | LOCK_NB), 0);
    close(again);
  } else {
    EXPECT_EQ(errno, EBUSY);
  }
  EXPECT_EQ(Close_USB_Device(), kFtOk);
}

TEST_F(TtyTest, ANodeThatIsNoTerminalIsNotOpened) {
  FakePort port;
  port.target = (simfix::TestDir() / "plain-file").string();
  simfix::WriteFile(port.target, "not a tty");
  system_->Add(port);
  Bind();
  EXPECT_EQ(Open_USB_Device_By_Serial_Number("KR7N2P64"), kFtDeviceNotFound);
  EXPECT_EQ(simfix::ReadFile(port.target), "not a tty");
}

// ---- Reads, writes, purge --------------------------------------------------------------------

TEST_F(TtyTest, ReadReturnsWhatCameWhenTheTimeoutRunsOut) {
  ttytest::PtyInstrument& pty = Serve();
  ASSERT_EQ(Open_USB_Device_By_Serial_Number("KR7N2P64"), kFtOk);
  ASSERT_EQ(Set_USB_Timeouts(100, 100), kFtOk);
  pty.Inject("AB");
  EXPECT_EQ(Read_USB_Buffer(5), 2);
  EXPECT_EQ(UsbIoStatus, kFtOk);
  EXPECT_EQ(Hex(std::string(UsbInBuffer.begin(), UsbInBuffer.begin() + 2)), "4142");
  EXPECT_EQ(Read_USB_Buffer(1), 0);
  EXPECT_EQ(UsbIoStatus, kFtOk);
  EXPECT_EQ(Read_USB_Buffer(0), 0);
  EXPECT_EQ(Close_USB_Device(), kFtOk);
}

TEST_F(TtyTest, WriteSendsEveryByteAndPurgeDropsStrayInput) {
  ttytest::PtyInstrument& pty = Serve();
  ASSERT_EQ(Open_USB_Device_By_Serial_Number("KR7N2P64"), kFtOk);
  ASSERT_EQ(Set_USB_Timeouts(500, 500), kFtOk);
  // A full transmit buffer of a byte the instrument ignores: more than the terminal holds.
  UsbOutBuffer.fill(0x01);
  EXPECT_EQ(Write_USB_Buffer(static_cast<int32_t>(kUsbOutBufferSize)),
            static_cast<int32_t>(kUsbOutBufferSize));
  EXPECT_EQ(UsbIoStatus, kFtOk);

  std::string expected;
  for (std::size_t i = 0; i < kUsbOutBufferSize; ++i) expected += "01";
  EXPECT_EQ(pty.ReceivedHex(kUsbOutBufferSize), expected);

  pty.Inject("junk");
  ASSERT_TRUE(WaitQueued(pty.SlaveFd(), 4));
  EXPECT_EQ(Purge_USB_RX(), kFtOk);
  EXPECT_EQ(Purge_USB_TX(), kFtOk);
  ASSERT_EQ(Set_USB_Timeouts(50, 50), kFtOk);
  EXPECT_EQ(Read_USB_Buffer(4), 0);
  EXPECT_EQ(Close_USB_Device(), kFtOk);
}

// ---- A device that vanishes --------------------------------------------------------------------

TEST_F(TtyTest, AVanishedDeviceGivesIoErrorsAndStillCloses) {
  ttytest::PtyInstrument& pty = Serve();
  ASSERT_EQ(Open_USB_Device_By_Serial_Number("KR7N2P64"), kFtOk);
  ASSERT_EQ(Set_USB_Timeouts(500, 500), kFtOk);
  ReportFtErrors = true;
  pty.VanishAfter(1);
  UsbOutBuffer[0] = 0x00;
  Write_USB_Buffer(1);
  pty.WaitVanished();
  EXPECT_EQ(Read_USB_Buffer(7), 0);
  EXPECT_EQ(UsbIoStatus, kFtIoError);
  EXPECT_EQ(Write_USB_Buffer(1), 0);
  EXPECT_EQ(UsbIoStatus, kFtIoError);
  EXPECT_EQ(Purge_USB_RX(), kFtIoError);
  EXPECT_EQ(Reset_USB_Device(), kFtIoError);
  EXPECT_EQ(Set_USB_Timeouts(1, 1), kFtIoError);
  ASSERT_GE(dialogs_.size(), 2u);
  EXPECT_EQ(dialogs_[0], "Error|FT_Read - General IO Error...");
  EXPECT_EQ(dialogs_[1], "Error|FT_Write - General IO Error...");
  EXPECT_EQ(Close_USB_Device(), kFtOk);

  // Unplugged: no longer listed, and not found when opened.
  system_->Remove(port_);
  ASSERT_EQ(GetFTDeviceCount(), kFtOk);
  EXPECT_EQ(UsbDeviceCount, 0u);
  EXPECT_EQ(Open_USB_Device_By_Serial_Number("KR7N2P64"), kFtDeviceNotFound);
}

TEST_F(TtyTest, AReadWithoutTimeoutEndsWhenTheDeviceVanishes) {
  ttytest::PtyInstrument& pty = Serve();
  ASSERT_EQ(Open_USB_Device_By_Serial_Number("KR7N2P64"), kFtOk);
  // No timeouts set: the read waits without limit, as the library's does, until the hang-up.
  std::thread unplug([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    pty.VanishAfter(0);
  });
  ReportFtErrors = false;
  EXPECT_EQ(Read_USB_Buffer(7), 0);
  EXPECT_EQ(UsbIoStatus, kFtIoError);
  unplug.join();
  EXPECT_EQ(Close_USB_Device(), kFtOk);
}

// Sessions on several threads: a read that waits for its reply holds up no call on another
// device. The waiting read's timeout is long; the other device's whole exchange must be over
// before the waiting one's reply is even sent.
TEST_F(TtyTest, AReadWaitingOnOneDeviceHoldsUpNoOtherDevice) {
  ttytest::PtyInstrument& waitingPty = Serve();
  ttytest::PtyInstrument otherPty;
  FakePort other;
  other.node = "ttyUSB1";
  other.usbName = "1-2";
  other.serial = "OTHER2";
  other.target = otherPty.SlavePath();
  system_->Add(other);

  FT_HANDLE waiting = nullptr;
  ASSERT_EQ(OpenBySerial("KR7N2P64", &waiting), kFtOk);
  ASSERT_EQ(EntryPoints.FT_SetTimeouts(waiting, 20000, 1000), kFtOk);
  std::atomic<bool> readOver{false};
  std::array<uint8_t, 2> reply{};
  FT_DWORD got = 0;
  FT_STATUS readStatus = kFtOtherError;
  std::thread reader([&] {
    readStatus = EntryPoints.FT_Read(waiting, reply.data(), 2, &got);
    readOver = true;
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(100));  // let it start waiting

  FT_HANDLE second = nullptr;
  ASSERT_EQ(OpenBySerial("OTHER2", &second), kFtOk);
  ASSERT_EQ(EntryPoints.FT_SetTimeouts(second, 5000, 1000), kFtOk);
  uint8_t latency = 0;
  EXPECT_EQ(EntryPoints.FT_GetLatencyTimer(second, &latency), kFtOk);
  std::array<uint8_t, 1> signOn = {0x00};  // the sign-on request
  FT_DWORD count = 0;
  EXPECT_EQ(EntryPoints.FT_Write(second, signOn.data(), 1, &count), kFtOk);
  std::array<uint8_t, 7> answer{};
  EXPECT_EQ(EntryPoints.FT_Read(second, answer.data(), 7, &count), kFtOk);
  EXPECT_EQ(std::string(answer.begin(), answer.begin() + 6), "ZIVOZO");
  EXPECT_EQ(EntryPoints.FT_Close(second), kFtOk);
  EXPECT_FALSE(readOver.load()) << "the other device's calls waited for the read";

  waitingPty.Inject("AB");
  reader.join();
  EXPECT_EQ(readStatus, kFtOk);
  EXPECT_EQ(got, 2u);
  EXPECT_EQ(EntryPoints.FT_Close(waiting), kFtOk);
}

// ---- Which backend ---------------------------------------------------------------------------

TEST_F(TtyTest, SurveyCountsFtdiDevicesHeldByTheSerialDriverAndFreeOnes) {
  FakePort held;
  system_->Add(held);
  FakePort free;
  free.usbName = "1-2";
  free.node = "ttyUSB1";
  free.boundToSerialDriver = false;
  system_->Add(free);
  FakePort other;
  other.usbName = "1-3";
  other.node = "ttyUSB2";
  other.vendor = "10c4";
  system_->Add(other);
  const plat::tty::FtdiSurvey survey = plat::tty::SurveyFtdiDevices(system_->SysRoot());
  EXPECT_EQ(survey.heldBySerialDriver, 1);
  EXPECT_EQ(survey.free, 1);
  const plat::tty::FtdiSurvey none = plat::tty::SurveyFtdiDevices(system_->SysRoot() + "/absent");
  EXPECT_EQ(none.heldBySerialDriver + none.free, 0);
}

class BackendChoice : public TtyTest {
 protected:
  void TearDown() override {
    plat::SelectDriverBackend(plat::DriverBackend::kAuto);
    TtyTest::TearDown();
  }
};

TEST_F(BackendChoice, StartUpUsesTheSelectedBackendAndSaysWhich) {
  // The serial driver, asked for: no "library not found", an unknown device is simply not found.
  ASSERT_TRUE(plat::SelectDriverBackend(plat::DriverBackend::kSerialDriver));
  LoadDriverLibrary();
  EXPECT_EQ(plat::DriverBackendInUse(), plat::DriverBackend::kSerialDriver);
  EXPECT_STREQ(plat::DriverBackendName(), "tty");
  EXPECT_NE(plat::DriverBackendDescription().find("ttyUSB"), std::string::npos);
  EXPECT_EQ(DriverLibrary, nullptr);
  ReportFtErrors = false;
  EXPECT_EQ(Open_USB_Device_By_Serial_Number("zoconfig-test-no-such-serial"), kFtDeviceNotFound);

  // The library, asked for: the simulator beside the test program is it.
  ASSERT_TRUE(plat::SelectDriverBackend(plat::DriverBackend::kD2xxLibrary));
  LoadDriverLibrary();
  EXPECT_EQ(plat::DriverBackendInUse(), plat::DriverBackend::kD2xxLibrary);
  EXPECT_STREQ(plat::DriverBackendName(), "d2xx");
  EXPECT_NE(DriverLibrary, nullptr);

  // The rule: the library is here, so it wins unless every FTDI device present is held by the
  // serial driver.
  ASSERT_TRUE(plat::SelectDriverBackend(plat::DriverBackend::kAuto));
  LoadDriverLibrary();
  const plat::tty::FtdiSurvey survey = plat::tty::SurveyFtdiDevices("/sys");
  const bool serial = survey.heldBySerialDriver > 0 && survey.free == 0;
  EXPECT_STREQ(plat::DriverBackendName(), serial ? "tty" : "d2xx");
}

}  // namespace

// The serial-driver backend touches only a port that is free: a port another program holds keeps
// its line and its unread input, and the open says who holds it; a port the user may not open
// says so, with the fix.
#include <fcntl.h>
#include <pty.h>
#include <sys/ioctl.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <string>
#include <thread>

#include "cli.h"
#include "platform.h"
#include "tty_fixture.h"

namespace {

using ttytest::FakePort;
using ttytest::TtyTest;

// A pseudo-terminal of the test's own, with no instrument behind it.
class Pty {
 public:
  Pty() {
    std::array<char, 128> name{};
    if (openpty(&master_, &slave_, name.data(), nullptr, nullptr) == 0) slavePath_ = name.data();
  }
  ~Pty() {
    if (master_ >= 0) close(master_);
    if (slave_ >= 0) close(slave_);
  }
  Pty(const Pty&) = delete;
  Pty& operator=(const Pty&) = delete;
  bool ok() const { return !slavePath_.empty(); }
  int master() const { return master_; }
  int slave() const { return slave_; }
  const std::string& slavePath() const { return slavePath_; }

 private:
  int master_ = -1;
  int slave_ = -1;
  std::string slavePath_;
};

// A line set as another program would leave it: raw, 115200 baud.
bool SetRaw115200(int fd) {
  termios line{};
  if (tcgetattr(fd, &line) != 0) return false;
  cfmakeraw(&line);
  return cfsetspeed(&line, B115200) == 0 && tcsetattr(fd, TCSANOW, &line) == 0;
}

// Another program: a child process that opens the terminal by its path, without any lock, sets
// it to raw 115200 baud and keeps it open until the pipe closes. Its name is "zo-holder".
class Holder {
 public:
  explicit Holder(const std::string& path) {
    int ready[2];
    if (pipe(ready) != 0 || pipe(release_) != 0) return;
    pid_ = fork();
    if (pid_ == 0) {
      close(ready[0]);
      close(release_[1]);
      prctl(PR_SET_NAME, "zo-holder", 0, 0, 0);
      const int fd = open(path.c_str(), O_RDWR | O_NOCTTY);
      const bool set = fd >= 0 && SetRaw115200(fd);
      const char answer = set ? 'y' : 'n';
      if (write(ready[1], &answer, 1) != 1) _exit(1);
      char wait = 0;
      while (read(release_[0], &wait, 1) > 0) {
      }
      _exit(0);
    }
    close(ready[1]);
    close(release_[0]);
    char answer = 0;
    holding_ = read(ready[0], &answer, 1) == 1 && answer == 'y';
    close(ready[0]);
  }
  ~Holder() { Stop(); }
  Holder(const Holder&) = delete;
  Holder& operator=(const Holder&) = delete;

  bool holding() const { return holding_; }
  pid_t pid() const { return pid_; }
  void Stop() {
    if (pid_ <= 0) return;
    close(release_[1]);
    int status = 0;
    waitpid(pid_, &status, 0);
    pid_ = 0;
  }

 private:
  int release_[2] = {-1, -1};
  pid_t pid_ = 0;
  bool holding_ = false;
};

int Queued(int fd) {
  int queued = -1;
  return ioctl(fd, FIONREAD, &queued) == 0 ? queued : -1;
}

speed_t Speed(int fd) {
  termios line{};
  return tcgetattr(fd, &line) == 0 ? cfgetispeed(&line) : B0;
}

// Seven bytes sent by the device side, waiting unread at the terminal.
bool SevenBytesFromTheDevice(const Pty& pty) {
  if (write(pty.master(), "1234567", 7) != 7) return false;
  for (int i = 0; i < 1000 && Queued(pty.slave()) < 7; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return Queued(pty.slave()) == 7;
}

TEST_F(TtyTest, APortHeldByAnotherProgramKeepsItsLineAndInputAndTheOpenNamesTheHolder) {
  Pty pty;
  ASSERT_TRUE(pty.ok());
  FakePort port;
  port.target = pty.slavePath();
  system_->Add(port);
  Bind();

  Holder holder(pty.slavePath());
  ASSERT_TRUE(holder.holding());
  // Seven bytes from the device that the holder has not read yet.
  ASSERT_TRUE(SevenBytesFromTheDevice(pty));

  EXPECT_EQ(Open_USB_Device_By_Serial_Number("KR7N2P64"), kFtDeviceNotOpened);
  EXPECT_EQ(plat::LastDeviceOpenProblem().text,
            "busy: held by zo-holder (pid " + std::to_string(holder.pid()) + ")");
  EXPECT_EQ(Speed(pty.slave()), B115200) << "the holder's line is as it left it";
  EXPECT_EQ(Queued(pty.slave()), 7) << "its unread input is still there";

  // Once the holder has let go, the port is free and the open sets it up as the library does.
  holder.Stop();
  ASSERT_EQ(Open_USB_Device_By_Serial_Number("KR7N2P64"), kFtOk);
  EXPECT_EQ(plat::LastDeviceOpenProblem().text, "");
  EXPECT_EQ(Speed(pty.slave()), B9600);
  EXPECT_EQ(Queued(pty.slave()), 0);
  EXPECT_EQ(Close_USB_Device(), kFtOk);
}

// list opens no device that is not an instrument: its line and unread input stay as they are
// (an open would raise its modem lines, set 9600 baud and flush it).
TEST_F(TtyTest, ListLeavesADeviceThatIsNotAnInstrumentUntouched) {
  Pty pty;
  ASSERT_TRUE(pty.ok());
  ASSERT_TRUE(SetRaw115200(pty.slave()));
  FakePort port;
  port.serial = "OTHER1";
  port.description = "Cable";
  port.target = pty.slavePath();
  system_->Add(port);
  Bind();
  ASSERT_TRUE(SevenBytesFromTheDevice(pty));

  cli::Options list;
  list.command = "list";
  list.json = true;
  cli::Output listed(list);
  EXPECT_EQ(cli::RunList(list, listed), cli::kExitOk);
  ASSERT_EQ(listed.document["devices"].size(), 1u);
  EXPECT_EQ(listed.document["devices"][0]["instrument"], false);
  EXPECT_EQ(listed.document["devices"][0]["state"], "not probed");
  EXPECT_EQ(Speed(pty.slave()), B115200);
  EXPECT_EQ(Queued(pty.slave()), 7);
}

TEST_F(TtyTest, APortOfThisProgramIsNoOtherHolderButItsLockStillSaysBusy) {
  Pty pty;
  ASSERT_TRUE(pty.ok());
  FakePort port;
  port.target = pty.slavePath();
  system_->Add(port);
  Bind();
  // Our own descriptors of the terminal (pty.slave()) are not another program's.
  ASSERT_EQ(Open_USB_Device_By_Serial_Number("KR7N2P64"), kFtOk);
  const FT_HANDLE first = UsbHandle;
  EXPECT_EQ(Open_USB_Device_By_Serial_Number("KR7N2P64"), kFtDeviceNotOpened);
  EXPECT_EQ(plat::LastDeviceOpenProblem().text,
            "busy: locked by another program, or by another session of this one");
  EXPECT_EQ(EntryPoints.FT_Close(first), kFtOk);
}

TEST_F(TtyTest, APortTheUserMayNotOpenSaysSoWithTheFix) {
  Pty pty;
  ASSERT_TRUE(pty.ok());
  ASSERT_EQ(chmod(pty.slavePath().c_str(), 0), 0);
  FakePort port;
  port.target = pty.slavePath();
  system_->Add(port);
  const std::string sysRoot = system_->SysRoot();
  const std::string devRoot = system_->DevRoot();
  const std::string problem = ttytest::AsOrdinaryUser([&] {
    const D2xxFunctions& functions = plat::tty::SetUpSerialDriverBackend(sysRoot, devRoot);
    std::array<char, 64> serial{"KR7N2P64"};
    FT_HANDLE handle = nullptr;
    const FT_STATUS status = functions.FT_OpenEx(serial.data(), kFtOpenBySerialNumber, &handle);
    return std::to_string(status) + " " + plat::LastDeviceOpenProblem().text;
  });
  EXPECT_EQ(problem, std::to_string(kFtDeviceNotOpened) + " permission denied on " + devRoot +
                         "/ttyUSB0: install the udev rule 60-zoconfig.rules and plug the "
                         "instrument in again, or join the dialout group (sudo usermod -aG "
                         "dialout $USER, then log in again)");
}

// zoconfig-cli tells why it cannot have the port: who holds it, or that this user may not open
// it and what to do, not "busy" or "USB Device not detected!".
TEST_F(TtyTest, TheCommandLineSaysWhoHoldsThePortAndThatItIsNotPermitted) {
  Pty pty;
  ASSERT_TRUE(pty.ok());
  FakePort port;
  port.target = pty.slavePath();
  system_->Add(port);
  Bind();
  const auto command = [](const char* name) {
    cli::Options o;
    o.command = name;
    o.json = true;
    return o;
  };
  const cli::Options info = command("info");
  const cli::Options list = command("list");
  {
    Holder holder(pty.slavePath());
    ASSERT_TRUE(holder.holding());
    const std::string held = "busy: held by zo-holder (pid " + std::to_string(holder.pid()) + ")";
    cli::Output opened(info);
    EXPECT_EQ(cli::RunInfo(info, opened), cli::kExitNoDevice);
    EXPECT_EQ(opened.document["devices"][0]["outcome"], "no_device");
    EXPECT_EQ(opened.document["devices"][0]["message"], held);
    cli::Output listed(list);
    EXPECT_EQ(cli::RunList(list, listed), cli::kExitOk);
    EXPECT_EQ(listed.document["devices"][0]["state"], "busy");
    EXPECT_EQ(listed.document["devices"][0]["problem"], held);
  }

  ASSERT_EQ(chmod(pty.slavePath().c_str(), 0), 0);
  const std::string message = ttytest::AsOrdinaryUser([&] {
    cli::Output opened(info);
    const int code = cli::RunInfo(info, opened);
    const auto& device = opened.document["devices"][0];
    return std::to_string(code) + " " +
           (device.contains("message") ? device["message"].get<std::string>() : "");
  });
  EXPECT_EQ(message.rfind(std::to_string(cli::kExitNoDevice) + " permission denied on " +
                              system_->DevRoot() + "/ttyUSB0: install the udev rule",
                          0),
            0u)
      << message;
}

}  // namespace

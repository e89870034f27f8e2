// What the rows inside the test machine share: the line to the host side (which plays the
// instrument on the emulated FTDI chip and keeps the record of what reached it), running
// zoconfig-cli and other programs as root or as "nobody" with a deadline, and waiting for the
// instrument's port to come and go.
#pragma once

#include <sys/types.h>

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

namespace vmrow {

// The serial port that reaches the host side, and the paths the machine's /init sets up.
inline constexpr const char* kHostLine = "/dev/ttyS1";
inline constexpr const char* kCli = "/bin/zoconfig-cli";
inline constexpr const char* kScratch = "/tmp/rows";
inline constexpr uid_t kNobody = 65534;
// On the test machine's kernel command line, and nowhere else.
inline constexpr const char* kMachineMark = "zoconfig.vm_rows=1";

// A port node opened for a row (read and write, non-blocking), closed with the row.
class OpenNode {
 public:
  explicit OpenNode(const std::string& path);
  ~OpenNode();
  OpenNode(const OpenNode&) = delete;
  OpenNode& operator=(const OpenNode&) = delete;
  int fd() const { return fd_; }

 private:
  int fd_;
};

// Sends one order to the host side and returns its answer without the leading "ok " (an
// "error ..." answer or no answer within 30 s fails the row that asked).
std::string Host(const std::string& order);

// The board data the host side serves (first 128 bytes, upper-case hex), and the commands the
// instrument carried out since the last Host("mark"), as "00 19 25 ...".
std::string HostBoard();
std::string HostCommands();

struct Ran {
  int code = -1;      // exit code; -1 when it did not end normally
  bool hung = false;  // killed at the deadline
  std::string out;
  std::string err;
};

struct RunAs {
  bool nobody = false;        // as uid/gid 65534 instead of root
  std::vector<gid_t> groups;  // supplementary groups (for "nobody")
  int timeoutSeconds = 60;
};

// Runs a program, its output captured; killed after the deadline.
Ran Run(const std::vector<std::string>& argv, const RunAs& as = {});

// zoconfig-cli --backend tty ARGS..., after the host side reset the chip (an open of the port
// resets the chip, which the socket between QEMU and the host side does not carry).
Ran Cli(const std::vector<std::string>& args, const RunAs& as = {});

// The JSON document of a --json run (a row fails when it is not one).
nlohmann::json Document(const Ran& ran);

// The instrument's tty node ("ttyUSB0") once sysfs shows it, or "" after the deadline; and
// waiting until no instrument port is left.
std::string WaitForPort(int seconds = 30);
bool WaitForNoPort(int seconds = 30);

// A sysfs attribute's text without the line end.
std::string ReadText(const std::string& path);
void WriteText(const std::string& path, const std::string& text);

// Every order and answer, and every finding about the kernel, is also printed with this prefix,
// so the console log tells the story of a failed row.
void Note(const std::string& text);

}  // namespace vmrow

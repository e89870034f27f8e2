// The rows that run inside the test machine: Debian's own kernel, its ftdi_sio driver bound to
// QEMU's emulated FTDI chip, and the instrument model on the host end of the chip's socket.
// Each row is checked from inside (exit codes, JSON, what the backend returns) and from outside
// (the host side's record of what reached the instrument, and its board data file). The rows run
// in the order written here: the last ones change the port's owner and rights.
//
// No row skips: a row whose behaviour breaks fails.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "guest_support.h"
#include "instrument/D2XXUnit.h"
#include "test_bytes.h"
#include "tty_backend.h"

namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using vmrow::Cli;
using vmrow::Host;
using vmrow::HostBoard;
using vmrow::HostCommands;
using vmrow::Note;
using vmrow::Ran;
using vmrow::RunAs;

// A configuration file that decodes to "ZORadiradez." and the flags Y N Y N: bytes 8 to 11 of
// the board data become 02 00 01 00.
constexpr const char* kConfYNYN = "Wk9SYWRpcmFkZXouWU5ZTg==\r\n";
constexpr const char* kWanted8To11 = "02000100";

std::string Scratch(const std::string& name) { return std::string(vmrow::kScratch) + "/" + name; }

std::string Upper(std::string text) {
  for (char& c : text) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return text;
}

// The number of times a command byte appears in the host's list of carried-out commands.
int CountCommand(const std::string& commands, const std::string& command) {
  std::istringstream words(commands);
  int n = 0;
  for (std::string w; words >> w;) n += w == command ? 1 : 0;
  return n;
}

bool Contains(const std::string& text, const std::string& part) {
  return text.find(part) != std::string::npos;
}

json CheckNamed(const json& doc, const std::string& name) {
  if (doc.contains("checks")) {
    for (const json& c : doc["checks"]) {
      if (c.value("check", "") == name) return c;
    }
  }
  ADD_FAILURE() << "the doctor has no check \"" << name << "\": " << doc.dump();
  return json::object();
}

// A row that hangs ends the rows program (its last "[ RUN ]" line names it) instead of the
// machine's time.
constexpr unsigned kRowDeadlineSeconds = 90;

void RowTimedOut(int /*signal*/) {
  static constexpr char kText[] = "\n[ vm note ] the row did not end within its deadline\n";
  static_cast<void>(write(1, kText, sizeof kText - 1));
  _exit(124);
}

class RowDeadline : public testing::EmptyTestEventListener {
 public:
  void OnTestStart(const testing::TestInfo& /*info*/) override { alarm(kRowDeadlineSeconds); }
  void OnTestEnd(const testing::TestInfo& /*info*/) override { alarm(0); }
};

// ---- What the rows share -----------------------------------------------------------------------

// Once, before the first row: the rows order the host side about on the machine's second serial
// port, so they never run on another machine; and each row gets its deadline.
void PrepareOnce() {
  static bool prepared = false;
  if (prepared) return;
  prepared = true;
  if (vmrow::ReadText("/proc/cmdline").find(vmrow::kMachineMark) == std::string::npos) {
    static_cast<void>(
        std::fprintf(stderr, "vm_guest_rows runs only in the kernel test machine (tests/vm)\n"));
    std::exit(2);
  }
  static_cast<void>(signal(SIGALRM, RowTimedOut));
  testing::UnitTest::GetInstance()->listeners().Append(new RowDeadline);
  alarm(kRowDeadlineSeconds);  // the row that is starting now
}

class VmRow : public testing::Test {
 protected:
  static void SetUpTestSuite() {
    PrepareOnce();
    fs::create_directories(vmrow::kScratch);
    vmrow::WriteText(Scratch("Tolvane.conf"), kConfYNYN);
  }

  void SetUp() override {
    Host("use 1");  // the orders are for the first instrument unless a row says otherwise
    node_ = vmrow::WaitForPort();
    ASSERT_FALSE(node_.empty()) << "the instrument's port is not there";
    Host("faults");
    Host("board-reset");
    Host("mark");
    original_ = HostBoard();
    ASSERT_EQ(original_.size(), 256u) << "the host side's board data";
    wanted_ = original_;
    wanted_.replace(16, 8, kWanted8To11);
    for (const char* name : {"a.json", "b.json", "c.json"}) fs::remove(Scratch(name));
  }

  // After a row that unplugged the instrument: it is plugged in again and its port is back.
  static void PlugBackIn() {
    Host("plug");
    EXPECT_FALSE(vmrow::WaitForPort().empty()) << "the instrument did not come back";
  }

  static std::vector<std::string> Apply(const std::string& backup) {
    return {"apply", "--conf", Scratch("Tolvane.conf"), "--backup", backup, "--json"};
  }

  std::string node_;
  std::string original_;  // the board's first 128 bytes, upper-case hex
  std::string wanted_;    // the same with bytes 8 to 11 as the configuration file wants them
};

// ---- The port as the kernel makes it (first: no program has set its line yet) -------------------

class Kernel : public VmRow {};

std::set<std::string> SttyWords(const std::string& node) {
  const Ran ran = vmrow::Run({"/bin/stty", "-F", "/dev/" + node, "-a"});
  Note("stty -a of " + node + ": " + ran.out);
  std::set<std::string> words;
  std::string text = ran.out;
  for (char& c : text) c = c == ';' ? ' ' : c;
  std::istringstream in(text);
  for (std::string w; in >> w;) words.insert(w);
  // "min = 1" and "time = 0" as one word each
  const std::regex setting(R"((min|time) = (\d+))");
  for (std::sregex_iterator it(ran.out.begin(), ran.out.end(), setting), end; it != end; ++it) {
    words.insert((*it)[1].str() + "=" + (*it)[2].str());
  }
  return words;
}

TEST_F(Kernel, FreshPortAsTheDriverMakesIt) {
  // What a port of the serial driver looks like before anyone set it: the driver's defaults.
  const std::set<std::string> words = SttyWords(node_);
  const std::string dir = "/sys/bus/usb-serial/devices/" + node_;
  const std::string usb = fs::canonical(dir).parent_path().parent_path().string();
  Note("sysfs: " + fs::canonical(dir).string() + "; idVendor " +
       vmrow::ReadText(usb + "/idVendor") + ", idProduct " + vmrow::ReadText(usb + "/idProduct") +
       ", bcdDevice " + vmrow::ReadText(usb + "/bcdDevice") + ", serial " +
       vmrow::ReadText(usb + "/serial") + ", product " + vmrow::ReadText(usb + "/product") +
       ", latency_timer " + vmrow::ReadText(dir + "/latency_timer"));
  struct stat node {};
  ASSERT_EQ(stat(("/dev/" + node_).c_str(), &node), 0);
  Note("node mode " + std::to_string(node.st_mode & 07777) + " uid " + std::to_string(node.st_uid) +
       " gid " + std::to_string(node.st_gid));
  // The serial driver's own defaults: 9600 baud, a cooked line with echo.
  for (const char* w : {"9600", "cs8", "icanon", "echo", "icrnl", "ixon", "opost", "hupcl"}) {
    EXPECT_EQ(words.count(w), 1u) << w;
  }
  // The attribute shows what the chip answered at the probe (QEMU's chip: 0 until it is set).
  const std::string latency = vmrow::ReadText(dir + "/latency_timer");
  EXPECT_TRUE(!latency.empty() && latency.size() <= 3 &&
              latency.find_first_not_of("0123456789") == std::string::npos)
      << latency;
  EXPECT_EQ(vmrow::ReadText(usb + "/serial"), "KR7N2P64");
}

// ---- The command-line program's commands ----------------------------------------------------

class Commands : public VmRow {};

TEST_F(Commands, ListShowsTheInstrumentAndWritesNothing) {
  const Ran ran = Cli({"list", "--json"});
  ASSERT_EQ(ran.code, 0) << ran.err;
  const json doc = vmrow::Document(ran);
  ASSERT_EQ(doc["devices"].size(), 1u) << doc.dump();
  const json& d = doc["devices"][0];
  EXPECT_EQ(d["serial"], "KR7N2P64");
  EXPECT_EQ(d["description"], "QEMU USB SERIAL");
  EXPECT_EQ(d["instrument"], true);
  EXPECT_EQ(d["state"], "free");
  // A free instrument is read in a short session of its own for its fingerprint: reads only.
  EXPECT_TRUE(d["fingerprint"].is_string()) << doc.dump();
  const std::string commands = HostCommands();
  EXPECT_EQ(CountCommand(commands, "26"), 0) << commands << ": listing writes nothing";
}

TEST_F(Commands, InfoSignsOnAndShowsTheChipTheKernelReports) {
  const Ran ran = Cli({"info", "--json"});
  ASSERT_EQ(ran.code, 0) << ran.err;
  const json d = vmrow::Document(ran)["devices"][0];
  EXPECT_EQ(d["firmware"], "2.05");
  EXPECT_EQ(d["chip_type"], 0) << "bcdDevice 0400: a BM chip";
  EXPECT_EQ(d["usb_id"], 0x04036001);
  EXPECT_EQ(d["device"]["description"], "QEMU USB SERIAL");
  const std::string commands = HostCommands();
  EXPECT_EQ(commands.substr(0, 2), "00") << commands << ": the sign-on first";
  EXPECT_EQ(CountCommand(commands, "19"), 1) << commands;
  EXPECT_EQ(commands.substr(commands.size() - 2), "2D") << commands << ": low power last";
  EXPECT_EQ(CountCommand(commands, "26"), 0) << commands;
}

TEST_F(Commands, DumpShowsWhatTheInstrumentHolds) {
  const Ran ran = Cli({"dump", "-o", Scratch("a.json"), "--json"});
  ASSERT_EQ(ran.code, 0) << ran.err;
  const json d = vmrow::Document(ran)["devices"][0];
  EXPECT_EQ(Upper(d.value("bytes", "")), original_);
  const json saved = json::parse(vmrow::ReadText(Scratch("a.json")));
  EXPECT_EQ(Upper(saved.value("bytes", "")), original_);
  EXPECT_EQ(saved["serial"], "KR7N2P64");
  const std::string commands = HostCommands();
  EXPECT_EQ(CountCommand(commands, "25"), 4) << commands;
  EXPECT_EQ(CountCommand(commands, "26"), 0) << commands;
  EXPECT_EQ(HostBoard(), original_);
}

TEST_F(Commands, PlanWritesNothing) {
  const Ran ran = Cli({"plan", "--conf", Scratch("Tolvane.conf"), "--json"});
  EXPECT_EQ(ran.code, 10) << ran.err;
  const json d = vmrow::Document(ran)["devices"][0];
  EXPECT_EQ(d["outcome"], "changes_pending");
  EXPECT_EQ(d["after_8_11"], "02000100");
  EXPECT_EQ(CountCommand(HostCommands(), "26"), 0);
  EXPECT_EQ(HostBoard(), original_);
}

TEST_F(Commands, ApplyBacksUpWritesTheChangedPieceAndVerifies) {
  const Ran ran = Cli(Apply(Scratch("a.json")));
  ASSERT_EQ(ran.code, 0) << ran.err;
  const json d = vmrow::Document(ran)["devices"][0];
  EXPECT_EQ(d["outcome"], "applied");
  EXPECT_EQ(d["verified"], true);
  EXPECT_EQ(d["written_pieces"], json::array({0}));
  EXPECT_EQ(d["backup"], Scratch("a.json"));
  EXPECT_EQ(HostBoard(), wanted_) << "bytes 8 to 11 changed, nothing else";
  const std::string commands = HostCommands();
  EXPECT_EQ(CountCommand(commands, "26"), 1) << commands << ": the one piece that changes";
  EXPECT_EQ(CountCommand(commands, "25"), 8) << commands << ": read, then read back";
  const json backup = json::parse(vmrow::ReadText(Scratch("a.json")));
  EXPECT_EQ(Upper(backup.value("bytes", "")), original_);
}

TEST_F(Commands, ASecondApplyWritesNothing) {
  ASSERT_EQ(Cli(Apply(Scratch("a.json"))).code, 0);
  Host("mark");
  const Ran ran = Cli(Apply(Scratch("b.json")));
  ASSERT_EQ(ran.code, 0) << ran.err;
  const json d = vmrow::Document(ran)["devices"][0];
  EXPECT_EQ(d["outcome"], "unchanged");
  EXPECT_EQ(CountCommand(HostCommands(), "26"), 0) << HostCommands();
  EXPECT_FALSE(fs::exists(Scratch("b.json"))) << "no backup when nothing is written";
  EXPECT_EQ(HostBoard(), wanted_);
}

TEST_F(Commands, RestorePutsTheBackupBack) {
  ASSERT_EQ(Cli(Apply(Scratch("a.json"))).code, 0);
  ASSERT_EQ(HostBoard(), wanted_);
  Host("mark");
  const Ran ran = Cli({"restore", Scratch("a.json"), "--backup", Scratch("b.json"), "--json"});
  ASSERT_EQ(ran.code, 0) << ran.err;
  EXPECT_EQ(vmrow::Document(ran)["devices"][0]["outcome"], "restored");
  EXPECT_EQ(HostBoard(), original_);
  EXPECT_EQ(CountCommand(HostCommands(), "26"), 1) << HostCommands();
}

// ---- Unplugged in the middle -------------------------------------------------------------------

TEST_F(Commands, UnpluggedDuringAReadNothingIsWritten) {
  Host("unplug-at 25 2 4");  // the second read request has arrived; its answer never comes
  const Ran ran = Cli(Apply(Scratch("a.json")));
  EXPECT_FALSE(ran.hung);
  EXPECT_EQ(ran.code, 5) << ran.err;
  const json d = vmrow::Document(ran)["devices"][0];
  EXPECT_EQ(d["outcome"], "read_failed");
  EXPECT_EQ(Host("state"), "unplugged");
  EXPECT_EQ(CountCommand(HostCommands(), "26"), 0);
  EXPECT_EQ(HostBoard(), original_);
  EXPECT_FALSE(fs::exists(Scratch("a.json"))) << "no backup of a block that was not read whole";
  EXPECT_TRUE(vmrow::WaitForNoPort());
  PlugBackIn();
}

TEST_F(Commands, UnpluggedDuringAWriteTheReportNamesTheBackup) {
  Host("unplug-at 26 1 20");  // 16 of the piece's 32 data bytes have arrived
  const Ran ran = Cli(Apply(Scratch("a.json")));
  EXPECT_FALSE(ran.hung);
  EXPECT_EQ(ran.code, 7) << ran.err;
  const json d = vmrow::Document(ran)["devices"][0];
  EXPECT_EQ(d["outcome"], "partly_written");
  EXPECT_EQ(d["backup"], Scratch("a.json"));
  EXPECT_TRUE(Contains(ran.err, Scratch("a.json"))) << "the message names the backup: " << ran.err;
  const json backup = json::parse(vmrow::ReadText(Scratch("a.json")));
  EXPECT_EQ(Upper(backup.value("bytes", "")), original_);
  // The write never arrived whole: the instrument holds what it held. The program cannot know
  // that (the piece was sent, its acknowledgement never came, nothing could be read back), and
  // it says so: nothing verified, the differing pieces unknown, the attempted piece named.
  EXPECT_EQ(HostBoard(), original_);
  EXPECT_EQ(d["verified"], false) << d.dump();
  EXPECT_EQ(d["differing_known"], false) << d.dump();
  EXPECT_EQ(d["written_pieces"], json::array({0})) << d.dump();
  EXPECT_EQ(d["after"], nullptr) << d.dump();
  EXPECT_TRUE(vmrow::WaitForNoPort());
  PlugBackIn();
}

TEST_F(Commands, UnpluggedDuringTheCloseTheApplyStands) {
  Host("unplug-at 2D 1 1");  // the low-power request, the last thing before the close
  const Ran ran = Cli(Apply(Scratch("a.json")));
  EXPECT_FALSE(ran.hung);
  EXPECT_EQ(ran.code, 0) << ran.err;
  const json d = vmrow::Document(ran)["devices"][0];
  EXPECT_EQ(d["outcome"], "applied");
  EXPECT_EQ(d["verified"], true);
  EXPECT_EQ(HostBoard(), wanted_);
  EXPECT_EQ(Host("state"), "unplugged");
  EXPECT_TRUE(vmrow::WaitForNoPort());
  PlugBackIn();
}

TEST_F(Commands, ReplugFindsTheInstrumentUnderItsNewNodeAndTheBackupPutsItBack) {
  ASSERT_EQ(Cli(Apply(Scratch("a.json"))).code, 0);
  // A program that still holds the old node keeps its number taken: the instrument comes back
  // under another one.
  const vmrow::OpenNode stale("/dev/" + node_);
  ASSERT_GE(stale.fd(), 0);
  Host("unplug");
  EXPECT_TRUE(vmrow::WaitForNoPort());
  const Ran none = Cli({"list", "--json"});
  EXPECT_EQ(vmrow::Document(none)["devices"].size(), 0u) << none.out;
  Host("plug");
  const std::string again = vmrow::WaitForPort();
  Note("unplugged as " + node_ + " with the node held open, back as " + again);
  EXPECT_NE(again, node_);
  const Ran ran = Cli({"restore", Scratch("a.json"), "--backup", Scratch("b.json"), "--json"});
  EXPECT_EQ(ran.code, 0) << ran.err;
  EXPECT_EQ(HostBoard(), original_);
}

TEST_F(Commands, RestoreLastAfterReplug) {
  ASSERT_EQ(Cli({"apply", "--conf", Scratch("Tolvane.conf"), "--json"}).code, 0);
  Host("unplug");
  EXPECT_TRUE(vmrow::WaitForNoPort());
  PlugBackIn();
  const Ran ran = Cli({"restore", "--last", "--json"});
  EXPECT_EQ(ran.code, 0) << ran.err;
  EXPECT_EQ(HostBoard(), original_);
}

// ---- Two instruments of one serial number in two ports
// -------------------------------------------

// The second emulated chip, KR7N2P64 too, plugged into another port of the same controller for
// these rows only: its board data has the first one's identity and other bytes 8 to 11, so that
// only its place on the bus tells it apart.
class Rack : public VmRow {
 protected:
  void SetUp() override {
    VmRow::SetUp();
    if (HasFatalFailure()) return;
    second_ = original_;
    second_.replace(16, 8, "01000000");
    Host("use 2");
    Host("faults");
    Host("board-reset");
    Host("board-set " + second_.substr(0, 24));
    Host("plug");
    Host("mark");
    Host("use 1");
    ASSERT_TRUE(WaitForInstruments(2)) << "the second instrument's port did not come";
  }
  void TearDown() override {
    Host("use 2");
    Host("unplug");
    Host("use 1");
    EXPECT_TRUE(WaitForInstruments(1));
  }

  // The instrument ports sysfs shows, once there are `count` of them (false after 30 s).
  static bool WaitForInstruments(std::size_t count) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (std::chrono::steady_clock::now() < deadline) {
      std::size_t present = 0;
      for (const plat::tty::Port& port : plat::tty::ListPorts("/sys")) {
        if (port.serial == "KR7N2P64" && access(("/dev/" + port.node).c_str(), F_OK) == 0) {
          ++present;
        }
      }
      if (present == count) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return false;
  }

  // A command with both instruments awake (a session's end puts an instrument to sleep, and the
  // chip's reset at an open does not cross the socket).
  static Ran RackCli(const std::vector<std::string>& args) {
    Host("use 2");
    Host("reset");
    Host("use 1");
    return Cli(args);
  }

  static std::string BoardOf(int chip) {
    Host("use " + std::to_string(chip));
    std::string board = HostBoard();
    Host("use 1");
    return board;
  }

  // The locations list gives the two instruments, in list order.
  static std::vector<std::string> Locations() {
    const json doc = vmrow::Document(RackCli({"list", "--json"}));
    std::vector<std::string> locations;
    for (const json& d : doc["devices"]) {
      if (d["location"].is_string()) locations.push_back(d["location"].get<std::string>());
    }
    return locations;
  }

  std::string second_;  // the second instrument's first 128 bytes, upper-case hex
};

TEST_F(Rack, ListShowsBothWithTheirLocationsAndFingerprints) {
  const Ran ran = RackCli({"list", "--json"});
  ASSERT_EQ(ran.code, 0) << ran.err;
  const json doc = vmrow::Document(ran);
  ASSERT_EQ(doc["devices"].size(), 2u) << doc.dump();
  const json& a = doc["devices"][0];
  const json& b = doc["devices"][1];
  Note("locations: " + a["location"].dump() + " and " + b["location"].dump());
  for (const json* d : {&a, &b}) {
    EXPECT_EQ((*d)["serial"], "KR7N2P64");
    EXPECT_TRUE((*d)["location"].is_string()) << d->dump();
    EXPECT_TRUE((*d)["fingerprint"].is_string()) << d->dump();
    EXPECT_EQ((*d)["shared_fingerprint"], true) << d->dump();
  }
  EXPECT_NE(a["location"], b["location"]);
  // The kernel's port path of each chip's USB device, as sysfs names it.
  const std::regex path(R"(\d+-\d+(\.\d+)*)");
  EXPECT_TRUE(std::regex_match(a["location"].get<std::string>(), path)) << a["location"];
  const std::string commands = HostCommands();
  EXPECT_EQ(CountCommand(commands, "26"), 0) << commands << ": listing writes nothing";
}

TEST_F(Rack, ApplyAtOneLocationChangesThatOneOnlyAndRestoreLastBringsItsBlockBack) {
  const std::vector<std::string> locations = Locations();
  ASSERT_EQ(locations.size(), 2u);
  // The second port's instrument: which of the two that is, only the host's boards tell.
  const Ran applied =
      RackCli({"--location", locations[1], "apply", "--conf", Scratch("Tolvane.conf"), "--json"});
  ASSERT_EQ(applied.code, 0) << applied.err;
  const json device = vmrow::Document(applied)["devices"][0];
  EXPECT_EQ(device["device"]["location"], locations[1]);
  const std::string first = BoardOf(1);
  const std::string secondNow = BoardOf(2);
  const bool secondChanged = first == original_;
  EXPECT_TRUE(secondChanged ? secondNow.substr(16, 8) == kWanted8To11 && first == original_
                            : secondNow == second_ && first == wanted_)
      << "exactly one instrument changed: " << first << " / " << secondNow;

  const Ran restored = RackCli({"--location", locations[1], "restore", "--last", "--json"});
  ASSERT_EQ(restored.code, 0) << restored.err;
  EXPECT_EQ(BoardOf(1), original_);
  EXPECT_EQ(BoardOf(2), second_);
}

TEST_F(Rack, UnpluggingOneLeavesTheOtherUsableAndAReplugKeepsItsLocation) {
  const std::vector<std::string> before = Locations();
  ASSERT_EQ(before.size(), 2u);
  Host("use 2");
  Host("unplug");
  Host("use 1");
  ASSERT_TRUE(WaitForInstruments(1));
  const std::vector<std::string> one = Locations();
  ASSERT_EQ(one.size(), 1u);
  const std::string gone = one[0] == before[0] ? before[1] : before[0];
  const Ran info = RackCli({"--location", one[0], "info", "--json"});
  EXPECT_EQ(info.code, 0) << info.err;
  const Ran none = RackCli({"--location", gone, "info"});
  EXPECT_EQ(none.code, 4) << none.err;
  EXPECT_NE(none.err.find("no device is attached at location " + gone), std::string::npos)
      << none.err;

  Host("use 2");
  Host("plug");
  Host("use 1");
  ASSERT_TRUE(WaitForInstruments(2));
  EXPECT_EQ(Locations(), before) << "the same port, the same location";
}

// ---- The backend's D2XX functions on the real port ---------------------------------------------

class RealPort : public VmRow {
 protected:
  void SetUp() override {
    VmRow::SetUp();
    ASSERT_TRUE(UseD2xxFunctions(plat::tty::SetUpSerialDriverBackend("/sys", "/dev")));
    ReportFtErrors = false;
    Host("reset");
  }
  void TearDown() override { UnloadDriverLibrary(); }

  // A second descriptor of the port (root passes the exclusive mode), to look at the terminal.
  int Peek() const {
    return open(("/dev/" + node_).c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
  }

  // Waits until the terminal's input queue holds at least n bytes; false after five seconds.
  static bool WaitQueued(int fd, int n) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (std::chrono::steady_clock::now() < deadline) {
      int queued = 0;
      if (ioctl(fd, FIONREAD, &queued) == 0 && queued >= n) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return false;
  }
};

TEST_F(RealPort, OpensBySerialDescriptionOrIndexAndSetsTheLibrarysLine) {
  std::array<char, 64> serial{"KR7N2P64"};
  FT_HANDLE handle = nullptr;
  ASSERT_EQ(EntryPoints.FT_OpenEx(serial.data(), kFtOpenBySerialNumber, &handle), kFtOk);
  // The line as the kernel reports it to stty: raw, 9600 8N1, no flow control.
  const std::set<std::string> words = SttyWords(node_);
  for (const char* w : {"9600", "cs8", "-parenb", "-cstopb", "-crtscts", "-icanon", "-echo",
                        "-isig", "-ixon", "-ixoff", "-icrnl", "-opost", "min=1", "time=0"}) {
    EXPECT_EQ(words.count(w), 1u) << w;
  }
  const int peek = Peek();
  ASSERT_GE(peek, 0);
  int exclusive = 0;
  EXPECT_EQ(ioctl(peek, TIOCGEXCL, &exclusive), 0);
  EXPECT_EQ(exclusive, 1) << "held exclusively";
  EXPECT_EQ(EntryPoints.FT_Close(handle), kFtOk);
  EXPECT_EQ(ioctl(peek, TIOCGEXCL, &exclusive), 0);
  EXPECT_EQ(exclusive, 0) << "the close lets go";
  close(peek);

  std::array<char, 64> description{"QEMU USB SERIAL"};
  ASSERT_EQ(EntryPoints.FT_OpenEx(description.data(), kFtOpenByDescription, &handle), kFtOk);
  EXPECT_EQ(EntryPoints.FT_Close(handle), kFtOk);
  ASSERT_EQ(Open_USB_Device_By_Index(0), kFtOk);
  UsbDeviceInfo info;
  ASSERT_EQ(GetFTDeviceInfo(info), kFtOk);
  EXPECT_EQ(info.chipType, 0u);
  EXPECT_EQ(info.id, 0x04036001u);
  EXPECT_EQ(info.serial, "KR7N2P64");
  EXPECT_EQ(info.description, "QEMU USB SERIAL");
  EXPECT_EQ(Close_USB_Device(), kFtOk);
  std::array<char, 64> partial{"KR7N2P6"};
  EXPECT_EQ(EntryPoints.FT_OpenEx(partial.data(), kFtOpenBySerialNumber, &handle),
            kFtDeviceNotFound);
  EXPECT_EQ(Open_USB_Device_By_Index(1), kFtDeviceNotFound);
}

TEST_F(RealPort, ReadReturnsWhatCameWhenTheTimeoutRunsOut) {
  ASSERT_EQ(Open_USB_Device_By_Serial_Number("KR7N2P64"), kFtOk);
  ASSERT_EQ(Set_USB_Timeouts(100, 100), kFtOk);
  const int peek = Peek();
  Host("inject 4142");
  EXPECT_TRUE(WaitQueued(peek, 2));
  close(peek);
  EXPECT_EQ(Read_USB_Buffer(5), 2);
  EXPECT_EQ(UsbIoStatus, kFtOk);
  EXPECT_EQ(testbytes::Hex(std::string(UsbInBuffer.begin(), UsbInBuffer.begin() + 2)), "4142");
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(Read_USB_Buffer(1), 0);
  EXPECT_EQ(UsbIoStatus, kFtOk);
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(90));
  EXPECT_EQ(Close_USB_Device(), kFtOk);
}

TEST_F(RealPort, WritesAFullTransmitBufferAndPurgeDropsStrayInput) {
  ASSERT_EQ(Open_USB_Device_By_Serial_Number("KR7N2P64"), kFtOk);
  ASSERT_EQ(Set_USB_Timeouts(5000, 5000), kFtOk);
  Host("mark");
  UsbOutBuffer.fill(0x01);  // a byte the instrument ignores
  EXPECT_EQ(Write_USB_Buffer(static_cast<int32_t>(kUsbOutBufferSize)),
            static_cast<int32_t>(kUsbOutBufferSize));
  EXPECT_EQ(UsbIoStatus, kFtOk);
  EXPECT_EQ(Host("wait-bytes " + std::to_string(kUsbOutBufferSize)),
            std::to_string(kUsbOutBufferSize) + " 01");

  const int peek = Peek();
  Host("inject 6A756E6B");
  EXPECT_TRUE(WaitQueued(peek, 4));
  close(peek);
  EXPECT_EQ(Purge_USB_RX(), kFtOk);
  EXPECT_EQ(Purge_USB_TX(), kFtOk);
  ASSERT_EQ(Set_USB_Timeouts(50, 50), kFtOk);
  EXPECT_EQ(Read_USB_Buffer(4), 0);
  EXPECT_EQ(Close_USB_Device(), kFtOk);
}

TEST_F(RealPort, ExclusiveOpenAgainstASecondProcess) {
  // We hold the port: another program sees it busy.
  ASSERT_EQ(Open_USB_Device_By_Serial_Number("KR7N2P64"), kFtOk);
  const Ran listed = Cli({"list", "--json"});
  EXPECT_EQ(vmrow::Document(listed)["devices"][0]["state"], "busy") << listed.out;
  const Ran info = Cli({"info", "--json"});
  EXPECT_EQ(info.code, 4) << info.err;
  EXPECT_EQ(Close_USB_Device(), kFtOk);

  // Another program holds it (opened and locked through the node): we get "not opened".
  std::array<int, 2> ready{};
  std::array<int, 2> release{};
  ASSERT_EQ(pipe(ready.data()), 0);
  ASSERT_EQ(pipe(release.data()), 0);
  const std::string path = "/dev/" + node_;
  const pid_t holder = fork();
  if (holder == 0) {
    close(ready[0]);
    close(release[1]);
    const int fd = open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK);
    const char ok = fd >= 0 && flock(fd, LOCK_EX | LOCK_NB) == 0 ? 'y' : 'n';
    static_cast<void>(write(ready[1], &ok, 1));
    char c = 0;
    static_cast<void>(read(release[0], &c, 1));
    _exit(0);
  }
  close(ready[1]);
  close(release[0]);
  char ok = 0;
  ASSERT_EQ(read(ready[0], &ok, 1), 1);
  EXPECT_EQ(ok, 'y');
  EXPECT_EQ(Open_USB_Device_By_Serial_Number("KR7N2P64"), kFtDeviceNotOpened);
  close(release[1]);
  close(ready[0]);
  waitpid(holder, nullptr, 0);
  EXPECT_EQ(Open_USB_Device_By_Serial_Number("KR7N2P64"), kFtOk) << "free once it is let go";
  EXPECT_EQ(Close_USB_Device(), kFtOk);
}

TEST_F(RealPort, ABusySessionNamesTheHolder) {
  ASSERT_EQ(Open_USB_Device_By_Serial_Number("KR7N2P64"), kFtOk);
  const Ran info = Cli({"info", "--json"});
  EXPECT_EQ(Close_USB_Device(), kFtOk);
  EXPECT_EQ(info.code, 4) << info.err;
  const std::string said = info.err + info.out;
  EXPECT_TRUE(Contains(said, "held by")) << said;
  EXPECT_TRUE(Contains(said, std::to_string(getpid())) || Contains(said, "vm_guest_rows"))
      << "names this process: " << said;
}

TEST_F(RealPort, AVanishedPortEndsAWaitingReadAndStillCloses) {
  ASSERT_EQ(Open_USB_Device_By_Serial_Number("KR7N2P64"), kFtOk);
  ASSERT_EQ(Set_USB_Timeouts(20000, 20000), kFtOk);
  std::thread unplug([] {
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    Host("unplug");
  });
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(Read_USB_Buffer(7), 0);
  const auto waited = std::chrono::steady_clock::now() - start;
  unplug.join();
  EXPECT_EQ(UsbIoStatus, kFtIoError);
  EXPECT_LT(waited, std::chrono::seconds(10)) << "the read ended with the unplug";
  UsbOutBuffer[0] = 0x00;
  EXPECT_EQ(Write_USB_Buffer(1), 0);
  EXPECT_EQ(UsbIoStatus, kFtIoError);
  EXPECT_EQ(Purge_USB_RX(), kFtIoError);
  EXPECT_EQ(Close_USB_Device(), kFtOk);
  EXPECT_TRUE(vmrow::WaitForNoPort());
  ASSERT_EQ(GetFTDeviceCount(), kFtOk);
  EXPECT_EQ(UsbDeviceCount, 0u);
  EXPECT_EQ(Open_USB_Device_By_Serial_Number("KR7N2P64"), kFtDeviceNotFound);
  PlugBackIn();
}

std::string ErrnoText(ssize_t result, int error) {
  return result < 0 ? std::string(strerrorname_np(error)) : std::to_string(result);
}

TEST_F(RealPort, WhatTheKernelDoesOnUnplug) {
  // The plain system calls on a port whose device went away, as the backend meets them.
  const std::string path = "/dev/" + node_;
  {  // the node is closed before the replug, so the port comes back under its number
    const vmrow::OpenNode node(path);
    const int fd = node.fd();
    ASSERT_GE(fd, 0);
    Host("unplug");
    pollfd wait{fd, POLLIN | POLLOUT, 0};
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (std::chrono::steady_clock::now() < deadline) {
      wait.revents = 0;
      if (poll(&wait, 1, 100) > 0 && (wait.revents & (POLLHUP | POLLERR)) != 0) break;
    }
    std::array<char, 8> buffer{};
    const ssize_t r = read(fd, buffer.data(), buffer.size());
    const int readError = errno;
    const ssize_t w = write(fd, "x", 1);
    const int writeError = errno;
    const int f = tcflush(fd, TCIOFLUSH);
    const int flushError = errno;
    termios line{};
    const int g = tcgetattr(fd, &line);
    const int getError = errno;
    Note("after the unplug: poll revents 0x" +
         testbytes::Hex(std::string(1, static_cast<char>(wait.revents & 0xFF))) + ", read " +
         ErrnoText(r, readError) + ", write " + ErrnoText(w, writeError) + ", tcflush " +
         ErrnoText(f, flushError) + ", tcgetattr " + ErrnoText(g, getError) + ", node " +
         (access(path.c_str(), F_OK) == 0 ? "still there" : "gone"));
    EXPECT_NE(wait.revents & POLLHUP, 0);
    EXPECT_TRUE(r == 0 || (r < 0 && readError == EIO)) << "end of file or EIO: both mean gone";
    EXPECT_TRUE(w < 0 && writeError == EIO);
  }
  EXPECT_TRUE(vmrow::WaitForNoPort());
  PlugBackIn();
}

// ---- The latency timer -------------------------------------------------------------------------

TEST_F(RealPort, LatencyTimerLoweredThroughSysfsAndPutBack) {
  const std::string attribute = "/sys/bus/usb-serial/devices/" + node_ + "/latency_timer";
  // A real chip starts at 16 ms; QEMU's answers 0 until it is set. Root sets 16 through sysfs
  // for this row and puts the first value back at its end.
  const std::string first = vmrow::ReadText(attribute);
  vmrow::WriteText(attribute, "16");
  ASSERT_EQ(vmrow::ReadText(attribute), "16");
  ASSERT_EQ(Open_USB_Device_By_Serial_Number("KR7N2P64"), kFtOk);
  uint8_t ms = 0;
  ASSERT_EQ(Get_USB_LatencyTimer(ms), kFtOk);
  EXPECT_EQ(ms, 16);
  ASSERT_EQ(Set_USB_LatencyTimer(2), kFtOk);
  EXPECT_EQ(vmrow::ReadText(attribute), "2");
  ASSERT_EQ(Get_USB_LatencyTimer(ms), kFtOk);
  EXPECT_EQ(ms, 2);
  EXPECT_EQ(Set_USB_LatencyTimer(0), kFtInvalidParameter) << "never written";
  EXPECT_EQ(vmrow::ReadText(attribute), "2");
  ASSERT_EQ(Set_USB_LatencyTimer(16), kFtOk);
  EXPECT_EQ(Close_USB_Device(), kFtOk);
  EXPECT_EQ(vmrow::ReadText(attribute), "16");

  // A session lowers it and puts it back before the close.
  const Ran ran = Cli({"info", "--trace", Scratch("trace.txt"), "--json"});
  EXPECT_EQ(ran.code, 0) << ran.err;
  EXPECT_EQ(vmrow::ReadText(attribute), "16") << "put back";
  const std::string trace = vmrow::ReadText(Scratch("trace.txt"));
  EXPECT_TRUE(Contains(trace, "latency")) << trace;

  // The attribute is root's to write.
  struct stat info {};
  ASSERT_EQ(stat(attribute.c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0644u);
  const Ran nobody = vmrow::Run({"/bin/sh", "-c", "echo 4 > " + attribute}, RunAs{true, {}, 30});
  EXPECT_NE(nobody.code, 0) << "nobody may not set it";
  EXPECT_EQ(vmrow::ReadText(attribute), "16");

  vmrow::WriteText(attribute, first);
  EXPECT_EQ(vmrow::ReadText(attribute), first) << "put back as it was";
}

// ---- Rights, the doctor, the driver ------------------------------------------------------------
// Last: these take the driver away and let udev change the port's owner and rights.

class Access : public VmRow {};

TEST_F(Access, DoctorSaysTheKernelDriverIsFtdiSio) {
  const Ran ran = Cli({"doctor", "--json"});
  const json doc = vmrow::Document(ran);
  const json driver = CheckNamed(doc, "kernel driver");
  EXPECT_EQ(driver["verdict"], "ok") << driver.dump();
  EXPECT_TRUE(Contains(driver.value("detail", ""), "ftdi_sio offers KR7N2P64 as /dev/" + node_))
      << driver.dump();
  EXPECT_EQ(CheckNamed(doc, "device permission")["verdict"], "ok");
  EXPECT_EQ(CheckNamed(doc, "udev rule")["verdict"], "warn") << "not installed yet";
}

TEST_F(Access, WithoutAccessTheDoctorGivesThePermissionFix) {
  ASSERT_FALSE(fs::exists("/etc/udev/rules.d/60-zoconfig.rules"));
  const Ran ran = Cli({"doctor", "--json"}, RunAs{true, {}, 60});
  EXPECT_EQ(ran.code, 1);
  const json permission = CheckNamed(vmrow::Document(ran), "device permission");
  EXPECT_EQ(permission["verdict"], "fail") << permission.dump();
  const std::string fix = permission.value("fix", "");
  EXPECT_TRUE(Contains(fix, "60-zoconfig.rules") && Contains(fix, "dialout")) << fix;
}

TEST_F(Access, ASessionWithoutAccessSaysPermission) {
  const Ran ran = Cli({"info", "--json"}, RunAs{true, {}, 60});
  EXPECT_EQ(ran.code, 4) << ran.err;
  const std::string said = ran.err + vmrow::Document(ran).dump();
  EXPECT_EQ(HostCommands(), "") << "nothing reached the instrument";
  EXPECT_TRUE(Contains(said, "permission")) << said;
  EXPECT_FALSE(Contains(said, "busy")) << said;
}

TEST_F(Access, DoctorWithoutTheDriverGivesTheFix) {
  const Ran removed = vmrow::Run({"/bin/rmmod", "ftdi_sio"});
  ASSERT_EQ(removed.code, 0) << removed.err;
  EXPECT_TRUE(vmrow::WaitForNoPort());
  const Ran ran = Cli({"doctor", "--json"});
  EXPECT_EQ(ran.code, 1);
  const json driver = CheckNamed(vmrow::Document(ran), "kernel driver");
  EXPECT_EQ(driver["verdict"], "fail") << driver.dump();
  EXPECT_TRUE(Contains(driver.value("fix", ""), "modprobe ftdi_sio")) << driver.dump();
  const Ran loaded = vmrow::Run({"/bin/insmod", "/lib/modules/ftdi_sio.ko"});
  ASSERT_EQ(loaded.code, 0) << loaded.err;
  EXPECT_FALSE(vmrow::WaitForPort().empty()) << "bound again";
}

// ---- The shipped udev rule, applied by udev ----------------------------------------------------

gid_t GroupId(const std::string& name) {
  std::istringstream groups(vmrow::ReadText("/etc/group"));
  for (std::string line; std::getline(groups, line);) {
    const std::size_t colon = line.find(':');
    if (line.substr(0, colon) != name) continue;
    const std::size_t second = line.find(':', colon + 1);
    const std::size_t third = line.find(':', second + 1);
    return static_cast<gid_t>(std::stoul(line.substr(second + 1, third - second - 1)));
  }
  return static_cast<gid_t>(-1);
}

TEST_F(Access, TheShippedRuleGivesTheNodeItsGroupAndMode) {
  const std::string udevd = "/lib/systemd/systemd-udevd";
  ASSERT_TRUE(fs::exists(udevd) && fs::exists("/bin/udevadm")) << "udev is not in the machine";
  const std::string rule = vmrow::ReadText("/usr/share/zoconfig/udev/60-zoconfig.rules");
  std::smatch mode;
  std::smatch group;
  ASSERT_TRUE(std::regex_search(rule, mode, std::regex(R"re(MODE="(0[0-7]+)")re")));
  ASSERT_TRUE(std::regex_search(rule, group, std::regex(R"re(GROUP="([a-z]+)")re")));
  const auto wantedMode = static_cast<mode_t>(std::stoul(mode[1].str(), nullptr, 8));
  const gid_t wantedGroup = GroupId(group[1].str());
  ASSERT_NE(wantedGroup, static_cast<gid_t>(-1)) << group[1].str() << " is not in /etc/group";
  fs::create_directories("/etc/udev/rules.d");
  fs::copy_file("/usr/share/zoconfig/udev/60-zoconfig.rules", "/etc/udev/rules.d/60-zoconfig.rules",
                fs::copy_options::overwrite_existing);

  const pid_t daemon = fork();
  if (daemon == 0) {
    const int quiet = open("/dev/null", O_WRONLY);
    dup2(quiet, 1);
    dup2(quiet, 2);
    execl(udevd.c_str(), udevd.c_str(), static_cast<char*>(nullptr));
    _exit(127);
  }
  struct Ender {
    explicit Ender(pid_t p) : pid(p) {}
    pid_t pid;
    Ender(const Ender&) = delete;
    Ender& operator=(const Ender&) = delete;
    ~Ender() {
      kill(pid, SIGTERM);
      waitpid(pid, nullptr, 0);
    }
  } const ender(daemon);
  // Events sent before the daemon listens are lost: wait until it answers.
  bool listening = false;
  for (int i = 0; i < 60 && !listening; ++i) {
    listening = vmrow::Run({"/bin/udevadm", "control", "--ping", "--timeout=5"}).code == 0;
    if (!listening) std::this_thread::sleep_for(std::chrono::milliseconds(250));
  }
  ASSERT_TRUE(listening) << "systemd-udevd does not answer";
  const auto nodeAsUdevLeftIt = [&](const char* when) {
    const Ran trigger = vmrow::Run({"/bin/udevadm", "trigger", "--action=add",
                                    "--subsystem-match=tty", "--sysname-match=ttyUSB*"});
    EXPECT_EQ(trigger.code, 0) << trigger.err;
    const Ran settle = vmrow::Run({"/bin/udevadm", "settle", "--timeout=60"}, RunAs{false, {}, 90});
    EXPECT_EQ(settle.code, 0) << settle.err;
    const std::string node = vmrow::WaitForPort();
    struct stat info {};
    EXPECT_EQ(stat(("/dev/" + node).c_str(), &info), 0);
    Note(std::string(when) + ": /dev/" + node + " mode " + std::to_string(info.st_mode & 07777) +
         " gid " + std::to_string(info.st_gid));
    EXPECT_EQ(info.st_mode & 07777, wantedMode) << when;
    EXPECT_EQ(info.st_gid, wantedGroup) << when;
  };
  nodeAsUdevLeftIt("the port present when udev started");

  // A member of the group, without root: the doctor is content and a session works.
  const RunAs member{true, {wantedGroup}, 60};
  const Ran doctor = Cli({"doctor", "--json"}, member);
  const json doc = vmrow::Document(doctor);
  EXPECT_EQ(CheckNamed(doc, "device permission")["verdict"], "ok");
  EXPECT_EQ(CheckNamed(doc, "udev rule")["verdict"], "ok");
  const Ran info = Cli({"info", "--json"}, member);
  EXPECT_EQ(info.code, 0) << info.err;

  // Plugged in again: udev gives the new node the same.
  Host("unplug");
  EXPECT_TRUE(vmrow::WaitForNoPort());
  PlugBackIn();
  nodeAsUdevLeftIt("the port after a replug");
}

}  // namespace

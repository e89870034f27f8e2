// The host side of the kernel test kit: plays the instrument on each emulated FTDI chip's
// character device (a UNIX socket that QEMU serves) with the simulator's instrument model, and
// takes the guest's orders on another socket (the guest's second serial port), one line each.
// The first chip is plugged in at the start, any further one (a second instrument of the same
// serial number in another port) once it is ordered to; its board data starts as a copy of the
// first one's. Orders are for the chip chosen last with "use" (the first at the start):
//
//   use N                         the orders that follow are for chip N (1, 2, ...)
//   plug | unplug                 connect to the chip's socket (QEMU attaches the USB device) or
//                                 close it (QEMU detaches it: a real unplug)
//   reset                         what the chip's reset does to the instrument: awake, nothing
//                                 half-received, no reply pending
//   faults [CMD:OCC:KIND ...]     a fresh instrument with these protocol faults (kinds no_reply,
//                                 short_reply, bad_ack, no_ack, store_corrupt)
//   unplug-at CMD OCC N           unplug once N bytes of the OCC-th command CMD (hex) counted
//                                 from now have reached the instrument, before it answers
//   inject HEX                    bytes from the instrument, unasked
//   mark                          starts a new record
//   record                        "ok COUNT HEX": the bytes that reached the instrument since the
//                                 mark (HEX "-" above 2048 bytes)
//   commands                      "ok C C ...": the command bytes the awake instrument took
//   wait-bytes N                  "ok COUNT DISTINCT": once N bytes arrived (or after 20 s), their
//                                 count and the distinct byte values
//   board                         "ok HEX": the first 128 bytes of the board data file
//   board-reset                   the board data file as it was at the start
//   board-set HEX                 the board data file's first bytes set to HEX
//   state                         "ok plugged" or "ok unplugged"
//
// Every answer is one line, "ok ..." or "error ...". The program ends when the guest's socket
// closes (the machine is off). A log of every order and event goes to --log.
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <deque>
#include <fstream>
#include <iostream>
#include <iterator>
#include <map>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "instrument.h"
#include "test_bytes.h"

namespace {

using Clock = std::chrono::steady_clock;

constexpr std::size_t kRecordHexLimit = 2048;
constexpr std::size_t kBoardShown = 128;

// The common hex helpers (tests/common/test_bytes.h) over the byte vectors used here.
std::string Hex(const uint8_t* data, std::size_t size) {
  return testbytes::Hex(std::string_view(reinterpret_cast<const char*>(data), size));
}

bool FromHex(const std::string& text, std::vector<uint8_t>& out) {
  const std::optional<std::string> bytes = testbytes::ParseHex(text);
  if (!bytes) return false;
  out.assign(bytes->begin(), bytes->end());
  return true;
}

std::string ReadWhole(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Connects to a UNIX socket that QEMU serves, trying for up to `seconds`; -1 when it never
// answers.
int ConnectTo(const std::string& path, int seconds) {
  const auto deadline = Clock::now() + std::chrono::seconds(seconds);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  if (path.size() >= sizeof address.sun_path) return -1;
  std::copy(path.begin(), path.end(), std::begin(address.sun_path));
  for (;;) {
    const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    // NOLINTNEXTLINE(cppcoreguidelines-pro-type-reinterpret-cast): the socket API's own shape
    if (connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0) {
      fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);
      return fd;
    }
    close(fd);
    if (Clock::now() >= deadline) return -1;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
}

bool ParseFault(const std::string& text, zosim::ProtocolFault& fault) {
  const std::size_t first = text.find(':');
  const std::size_t second = text.find(':', first == std::string::npos ? first : first + 1);
  if (first == std::string::npos || second == std::string::npos) return false;
  try {
    fault.command = static_cast<uint8_t>(std::stoul(text.substr(0, first), nullptr, 16));
    fault.occurrence = std::stoull(text.substr(first + 1, second - first - 1));
  } catch (const std::exception&) {
    return false;
  }
  const std::string kind = text.substr(second + 1);
  using Kind = zosim::ProtocolFault::Kind;
  if (kind == "no_reply") {
    fault.kind = Kind::kNoReply;
  } else if (kind == "short_reply") {
    fault.kind = Kind::kShortReply;
  } else if (kind == "bad_ack") {
    fault.kind = Kind::kBadAck;
  } else if (kind == "no_ack") {
    fault.kind = Kind::kNoAck;
  } else if (kind == "store_corrupt") {
    fault.kind = Kind::kStoreCorrupt;
  } else {
    return false;
  }
  return fault.occurrence > 0;
}

// One emulated chip and the instrument behind it.
struct Chip {
  std::string socket;
  std::string boardPath;
  std::string initialBoard;
  zosim::InstrumentSpec spec;
  std::unique_ptr<zosim::Instrument> instrument;
  std::deque<uint8_t> replies;
  int fd = -1;
  std::vector<uint8_t> received;
  std::vector<uint8_t> commands;
  uint8_t inCommand = 0;
  std::size_t bytesOfCommand = 0;
  bool armed = false;
  uint8_t unplugCommand = 0;
  uint64_t unplugOccurrence = 0;
  std::size_t unplugBytes = 0;
  uint64_t seen = 0;
};

class Host {
 public:
  // chips[i]: the socket and board data file of chip i + 1. A later chip's board data starts as
  // a copy of the first chip's.
  Host(const std::vector<std::pair<std::string, std::string>>& chips, std::ostream& log)
      : log_(log) {
    for (const auto& [socket, board] : chips) {
      auto chip = std::make_unique<Chip>();
      chip->socket = socket;
      chip->boardPath = board;
      if (chips_.empty()) {
        chip->initialBoard = ReadWhole(board);
      } else {
        chip->initialBoard = chips_.front()->initialBoard;
        std::ofstream out(board, std::ios::binary | std::ios::trunc);
        out << chip->initialBoard;
      }
      chip->spec.boardDataPath = board;
      chips_.push_back(std::move(chip));
      current_ = chips_.back().get();
      NewInstrument();
    }
    current_ = chips_.front().get();
  }

  // Serves the sockets until the guest's closes.
  int Run(int control) {
    control_ = control;
    if (!Plug()) {
      log_ << "cannot connect to the chip's socket " << current_->socket << '\n' << std::flush;
      return 1;
    }
    for (;;) {
      std::vector<pollfd> wait{pollfd{control_, POLLIN, 0}};
      std::vector<Chip*> connected;
      for (const auto& chip : chips_) {
        SendReplies(*chip);
        if (chip->fd < 0) continue;
        wait.push_back(pollfd{chip->fd, POLLIN, 0});
        if (!chip->replies.empty()) wait.back().events |= POLLOUT;
        connected.push_back(chip.get());
      }
      if (poll(wait.data(), wait.size(), 20) < 0 && errno != EINTR) return 1;
      constexpr short kReadable = POLLIN | POLLHUP | POLLERR;
      if ((wait[0].revents & kReadable) != 0 && !ReadOrders()) return 0;
      for (std::size_t i = 0; i < connected.size(); ++i) {
        Chip& ready = *connected[i];
        if (ready.fd >= 0 && (wait[i + 1].revents & kReadable) != 0) ReadChip(ready);
      }
    }
  }

 private:
  void NewInstrument() {
    current_->instrument = std::make_unique<zosim::Instrument>(current_->spec);
    current_->instrument->Open();
    current_->replies.clear();
  }

  bool Plug() {
    Chip& chip = *current_;
    if (chip.fd >= 0) return true;
    chip.fd = ConnectTo(chip.socket, 30);
    if (chip.fd < 0) return false;
    chip.instrument->Open();
    chip.replies.clear();
    log_ << "plugged " << chip.socket << '\n' << std::flush;
    return true;
  }

  void Unplug(Chip& chip) {
    if (chip.fd < 0) return;
    close(chip.fd);
    chip.fd = -1;
    chip.replies.clear();
    log_ << "unplugged " << chip.socket << '\n' << std::flush;
  }

  // The guest's orders, each answered once its line is whole; false when the line closed.
  bool ReadOrders() {
    std::array<char, 4096> buffer{};
    const ssize_t n = read(control_, buffer.data(), buffer.size());
    if (n == 0 || (n < 0 && errno != EAGAIN && errno != EINTR)) {
      log_ << "the guest's line closed" << '\n' << std::flush;
      return false;
    }
    for (ssize_t i = 0; i < n; ++i) {
      const char c = buffer[static_cast<std::size_t>(i)];
      if (c != '\n') {
        if (order_.size() < 65536) order_ += c;
        continue;
      }
      if (!order_.empty() && order_.back() == '\r') order_.pop_back();
      Answer(order_);
      order_.clear();
    }
    return true;
  }

  // What the guest's program wrote to the chip; its end is an unplug.
  void ReadChip(Chip& chip) {
    std::array<uint8_t, 4096> buffer{};
    const ssize_t n = read(chip.fd, buffer.data(), buffer.size());
    if (n == 0 || (n < 0 && errno != EAGAIN && errno != EINTR)) {
      log_ << "the chip's socket closed" << '\n' << std::flush;
      Unplug(chip);
    } else if (n > 0) {
      TakeIn(chip, buffer.data(), static_cast<std::size_t>(n));
    }
  }

  static void SendReplies(Chip& chip) {
    while (chip.fd >= 0 && !chip.replies.empty()) {
      std::array<uint8_t, 512> out{};
      const std::size_t n = std::min(out.size(), chip.replies.size());
      std::copy_n(chip.replies.begin(), n, out.begin());
      const ssize_t sent = write(chip.fd, out.data(), n);
      if (sent <= 0) return;  // full: later
      chip.replies.erase(chip.replies.begin(), chip.replies.begin() + sent);
    }
  }

  // Bytes from the guest's program, one at a time, so that an unplug can come between any two.
  void TakeIn(Chip& chip, const uint8_t* data, std::size_t size) {
    for (std::size_t i = 0; i < size && chip.fd >= 0; ++i) {
      chip.received.push_back(data[i]);
      const bool awake = !chip.instrument->LowPower();
      if (awake && chip.instrument->AtCommandStart()) {
        chip.commands.push_back(data[i]);
        if (chip.armed && data[i] == chip.unplugCommand) ++chip.seen;
        chip.inCommand = data[i];
        chip.bytesOfCommand = 0;
      }
      ++chip.bytesOfCommand;
      chip.instrument->Receive(&data[i], 1, chip.replies);
      if (chip.armed && chip.seen == chip.unplugOccurrence &&
          chip.inCommand == chip.unplugCommand && chip.bytesOfCommand == chip.unplugBytes) {
        chip.armed = false;
        log_ << "unplug at " << chip.bytesOfCommand << " bytes of command "
             << Hex(&chip.inCommand, 1) << '\n'
             << std::flush;
        Unplug(chip);
      }
    }
  }

  void Say(const std::string& answer) {
    log_ << "  -> " << answer << '\n' << std::flush;
    const std::string text = answer + "\n";
    std::size_t done = 0;
    while (done < text.size()) {
      const ssize_t n = write(control_, text.data() + done, text.size() - done);
      if (n > 0) {
        done += static_cast<std::size_t>(n);
      } else if (n < 0 && errno != EAGAIN && errno != EINTR) {
        return;
      } else {
        pollfd wait{control_, POLLOUT, 0};
        poll(&wait, 1, 100);
      }
    }
  }

  // One order, and its answer (without the "ok " or with "error ").
  using Order = std::string (Host::*)(std::istringstream& words);

  void Answer(const std::string& line) {
    static const std::map<std::string, Order> kOrders = {{"use", &Host::OrderUse},
                                                         {"plug", &Host::OrderPlug},
                                                         {"unplug", &Host::OrderUnplug},
                                                         {"reset", &Host::OrderReset},
                                                         {"faults", &Host::OrderFaults},
                                                         {"unplug-at", &Host::OrderUnplugAt},
                                                         {"inject", &Host::OrderInject},
                                                         {"mark", &Host::OrderMark},
                                                         {"record", &Host::OrderRecord},
                                                         {"commands", &Host::OrderCommands},
                                                         {"wait-bytes", &Host::OrderWaitBytes},
                                                         {"board", &Host::OrderBoard},
                                                         {"board-reset", &Host::OrderBoardReset},
                                                         {"board-set", &Host::OrderBoardSet},
                                                         {"state", &Host::OrderState}};
    log_ << "<- " << line << '\n' << std::flush;
    std::istringstream words(line);
    std::string name;
    words >> name;
    const auto order = kOrders.find(name);
    Say(order == kOrders.end() ? "error unknown order " + name : (this->*order->second)(words));
  }

  std::string OrderUse(std::istringstream& words) {
    std::size_t n = 0;
    if (!(words >> n) || n == 0 || n > chips_.size()) return "error no such chip";
    current_ = chips_[n - 1].get();
    return "ok";
  }
  std::string OrderPlug(std::istringstream& /*words*/) {
    return Plug() ? "ok" : "error cannot connect";
  }
  std::string OrderUnplug(std::istringstream& /*words*/) {
    Unplug(*current_);
    return "ok";
  }
  std::string OrderReset(std::istringstream& /*words*/) {
    current_->instrument->Reset();
    current_->replies.clear();
    return "ok";
  }
  std::string OrderFaults(std::istringstream& words) {
    current_->spec.protocolFaults.clear();
    for (std::string f; words >> f;) {
      zosim::ProtocolFault fault;
      if (!ParseFault(f, fault)) return "error bad fault " + f;
      current_->spec.protocolFaults.push_back(fault);
    }
    NewInstrument();
    return "ok";
  }
  std::string OrderUnplugAt(std::istringstream& words) {
    Chip& chip = *current_;
    std::string command;
    if (!(words >> command >> chip.unplugOccurrence >> chip.unplugBytes)) return "error usage";
    std::vector<uint8_t> byte;
    if (!FromHex(command, byte) || byte.size() != 1) return "error bad command byte";
    chip.unplugCommand = byte[0];
    chip.seen = 0;
    chip.armed = true;
    return "ok";
  }
  std::string OrderInject(std::istringstream& words) {
    std::string hex;
    words >> hex;
    std::vector<uint8_t> bytes;
    if (!FromHex(hex, bytes)) return "error bad hex";
    current_->replies.insert(current_->replies.end(), bytes.begin(), bytes.end());
    return "ok";
  }
  std::string OrderMark(std::istringstream& /*words*/) {
    current_->received.clear();
    current_->commands.clear();
    return "ok";
  }
  std::string OrderRecord(std::istringstream& /*words*/) {
    const std::vector<uint8_t>& received = current_->received;
    return "ok " + std::to_string(received.size()) + " " +
           (received.size() > kRecordHexLimit ? std::string("-")
                                              : Hex(received.data(), received.size()));
  }
  std::string OrderCommands(std::istringstream& /*words*/) {
    std::string text = "ok";
    for (const uint8_t c : current_->commands) text += " " + Hex(&c, 1);
    return text;
  }
  std::string OrderWaitBytes(std::istringstream& words) {
    std::size_t wanted = 0;
    words >> wanted;
    WaitForBytes(wanted);
    std::array<bool, 256> present{};
    for (const uint8_t b : current_->received) present[b] = true;
    std::string distinct;
    for (std::size_t b = 0; b < present.size(); ++b) {
      if (!present[b]) continue;
      const auto value = static_cast<uint8_t>(b);
      distinct += (distinct.empty() ? "" : ",") + Hex(&value, 1);
    }
    return "ok " + std::to_string(current_->received.size()) + " " +
           (distinct.empty() ? "-" : distinct);
  }
  std::string OrderBoard(std::istringstream& /*words*/) {
    const std::string board = ReadWhole(current_->boardPath);
    const std::size_t n = std::min(board.size(), kBoardShown);
    // NOLINTNEXTLINE(cppcoreguidelines-pro-type-reinterpret-cast): bytes of a string
    return "ok " + Hex(reinterpret_cast<const uint8_t*>(board.data()), n);
  }
  std::string OrderBoardReset(std::istringstream& /*words*/) {
    std::ofstream out(current_->boardPath, std::ios::binary | std::ios::trunc);
    out << current_->initialBoard;
    out.close();
    current_->instrument->Open();
    return out ? "ok" : "error cannot write the board data file";
  }
  std::string OrderBoardSet(std::istringstream& words) {
    std::string hex;
    words >> hex;
    std::vector<uint8_t> bytes;
    if (!FromHex(hex, bytes)) return "error bad hex";
    std::string board = ReadWhole(current_->boardPath);
    if (board.size() < bytes.size()) board.resize(bytes.size());
    std::copy(bytes.begin(), bytes.end(), board.begin());
    std::ofstream out(current_->boardPath, std::ios::binary | std::ios::trunc);
    out << board;
    out.close();
    current_->instrument->Open();
    return out ? "ok" : "error cannot write the board data file";
  }
  std::string OrderState(std::istringstream& /*words*/) {
    return current_->fd >= 0 ? "ok plugged" : "ok unplugged";
  }

  // Serves the chip's socket until `wanted` bytes have arrived since the mark, or 20 s passed.
  void WaitForBytes(std::size_t wanted) {
    Chip& chip = *current_;
    const auto deadline = Clock::now() + std::chrono::seconds(20);
    while (chip.fd >= 0 && chip.received.size() < wanted && Clock::now() < deadline) {
      pollfd wait{chip.fd, POLLIN, 0};
      if (poll(&wait, 1, 20) > 0) ReadChip(chip);
    }
  }

  std::ostream& log_;
  std::vector<std::unique_ptr<Chip>> chips_;
  Chip* current_ = nullptr;
  int control_ = -1;
  std::string order_;  // the guest's order line so far
};

}  // namespace

int main(int argc, char** argv) {
  // --chip SOCKET --board FILE, once per chip, in the order "use" counts them.
  std::vector<std::pair<std::string, std::string>> chips;
  std::string control;
  std::string logPath = "/dev/null";
  std::size_t boards = 0;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string option = argv[i];
    const std::string value = argv[i + 1];
    if (option == "--chip") chips.emplace_back(value, "");
    if (option == "--control") control = value;
    if (option == "--board" && boards < chips.size()) chips[boards++].second = value;
    if (option == "--log") logPath = value;
  }
  if (chips.empty() || control.empty() || boards != chips.size()) {
    std::cerr << "usage: zo_vm_host --chip SOCKET --board FILE [--chip SOCKET --board FILE ...] "
                 "--control SOCKET [--log FILE]\n";
    return 2;
  }
  std::ofstream log(logPath, std::ios::app);
  try {
    const int line = ConnectTo(control, 60);
    if (line < 0) {
      std::cerr << "zo_vm_host: cannot connect to " << control << '\n';
      return 1;
    }
    Host host(chips, log);
    const int code = host.Run(line);
    close(line);
    return code;
  } catch (const std::exception& e) {
    std::cerr << "zo_vm_host: " << e.what() << '\n';
    return 1;
  }
}

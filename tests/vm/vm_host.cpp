// The host side of the kernel test kit: plays the instrument on the emulated FTDI chip's
// character device (a UNIX socket that QEMU serves) with the simulator's instrument model, and
// takes the guest's orders on a second socket (the guest's second serial port), one line each:
//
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
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "instrument.h"

namespace {

using Clock = std::chrono::steady_clock;

constexpr std::size_t kRecordHexLimit = 2048;
constexpr std::size_t kBoardShown = 128;

std::string Hex(const uint8_t* data, std::size_t size) {
  static constexpr char kDigits[] = "0123456789ABCDEF";
  std::string text;
  text.reserve(size * 2);
  for (std::size_t i = 0; i < size; ++i) {
    text += kDigits[data[i] >> 4];
    text += kDigits[data[i] & 15];
  }
  return text;
}

bool FromHex(const std::string& text, std::vector<uint8_t>& out) {
  if (text.size() % 2 != 0) return false;
  const auto digit = [](char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  out.clear();
  for (std::size_t i = 0; i < text.size(); i += 2) {
    const int high = digit(text[i]);
    const int low = digit(text[i + 1]);
    if (high < 0 || low < 0) return false;
    out.push_back(static_cast<uint8_t>(high * 16 + low));
  }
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

class Host {
 public:
  Host(std::string chipSocket, std::string boardPath, std::ostream& log)
      : chipSocket_(std::move(chipSocket)), boardPath_(std::move(boardPath)), log_(log) {
    initialBoard_ = ReadWhole(boardPath_);
    spec_.boardDataPath = boardPath_;
    NewInstrument();
  }

  // Serves both sockets until the guest's closes.
  int Run(int control) {
    control_ = control;
    if (!Plug()) {
      log_ << "cannot connect to the chip's socket " << chipSocket_ << std::endl;
      return 1;
    }
    for (;;) {
      SendReplies();
      std::array<pollfd, 2> wait{pollfd{control_, POLLIN, 0}, pollfd{chip_, POLLIN, 0}};
      if (!replies_.empty()) wait[1].events |= POLLOUT;
      const nfds_t count = chip_ >= 0 ? 2 : 1;
      if (poll(wait.data(), count, 20) < 0 && errno != EINTR) return 1;
      constexpr short kReadable = POLLIN | POLLHUP | POLLERR;
      if ((wait[0].revents & kReadable) != 0 && !ReadOrders()) return 0;
      if (chip_ >= 0 && (wait[1].revents & kReadable) != 0) ReadChip();
    }
  }

 private:
  void NewInstrument() {
    instrument_ = std::make_unique<zosim::Instrument>(spec_);
    instrument_->Open();
    replies_.clear();
  }

  bool Plug() {
    if (chip_ >= 0) return true;
    chip_ = ConnectTo(chipSocket_, 30);
    if (chip_ < 0) return false;
    instrument_->Open();
    replies_.clear();
    log_ << "plugged" << std::endl;
    return true;
  }

  void Unplug() {
    if (chip_ < 0) return;
    close(chip_);
    chip_ = -1;
    replies_.clear();
    log_ << "unplugged" << std::endl;
  }

  // The guest's orders, each answered once its line is whole; false when the line closed.
  bool ReadOrders() {
    std::array<char, 4096> buffer{};
    const ssize_t n = read(control_, buffer.data(), buffer.size());
    if (n == 0 || (n < 0 && errno != EAGAIN && errno != EINTR)) {
      log_ << "the guest's line closed" << std::endl;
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
  void ReadChip() {
    std::array<uint8_t, 4096> buffer{};
    const ssize_t n = read(chip_, buffer.data(), buffer.size());
    if (n == 0 || (n < 0 && errno != EAGAIN && errno != EINTR)) {
      log_ << "the chip's socket closed" << std::endl;
      Unplug();
    } else if (n > 0) {
      TakeIn(buffer.data(), static_cast<std::size_t>(n));
    }
  }

  void SendReplies() {
    while (chip_ >= 0 && !replies_.empty()) {
      std::array<uint8_t, 512> out{};
      const std::size_t n = std::min(out.size(), replies_.size());
      std::copy_n(replies_.begin(), n, out.begin());
      const ssize_t sent = write(chip_, out.data(), n);
      if (sent <= 0) return;  // full: later
      replies_.erase(replies_.begin(), replies_.begin() + sent);
    }
  }

  // Bytes from the guest's program, one at a time, so that an unplug can come between any two.
  void TakeIn(const uint8_t* data, std::size_t size) {
    for (std::size_t i = 0; i < size && chip_ >= 0; ++i) {
      received_.push_back(data[i]);
      const bool awake = !instrument_->LowPower();
      if (awake && instrument_->AtCommandStart()) {
        commands_.push_back(data[i]);
        if (armed_ && data[i] == unplugCommand_) ++seen_;
        inCommand_ = data[i];
        bytesOfCommand_ = 0;
      }
      ++bytesOfCommand_;
      instrument_->Receive(&data[i], 1, replies_);
      if (armed_ && seen_ == unplugOccurrence_ && inCommand_ == unplugCommand_ &&
          bytesOfCommand_ == unplugBytes_) {
        armed_ = false;
        log_ << "unplug at " << bytesOfCommand_ << " bytes of command " << Hex(&inCommand_, 1)
             << std::endl;
        Unplug();
      }
    }
  }

  void Say(const std::string& answer) {
    log_ << "  -> " << answer << std::endl;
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
    static const std::map<std::string, Order> kOrders = {
        {"plug", &Host::OrderPlug},          {"unplug", &Host::OrderUnplug},
        {"reset", &Host::OrderReset},        {"faults", &Host::OrderFaults},
        {"unplug-at", &Host::OrderUnplugAt}, {"inject", &Host::OrderInject},
        {"mark", &Host::OrderMark},          {"record", &Host::OrderRecord},
        {"commands", &Host::OrderCommands},  {"wait-bytes", &Host::OrderWaitBytes},
        {"board", &Host::OrderBoard},        {"board-reset", &Host::OrderBoardReset},
        {"state", &Host::OrderState}};
    log_ << "<- " << line << std::endl;
    std::istringstream words(line);
    std::string name;
    words >> name;
    const auto order = kOrders.find(name);
    Say(order == kOrders.end() ? "error unknown order " + name : (this->*order->second)(words));
  }

  std::string OrderPlug(std::istringstream& /*words*/) {
    return Plug() ? "ok" : "error cannot connect";
  }
  std::string OrderUnplug(std::istringstream& /*words*/) {
    Unplug();
    return "ok";
  }
  std::string OrderReset(std::istringstream& /*words*/) {
    instrument_->Reset();
    replies_.clear();
    return "ok";
  }
  std::string OrderFaults(std::istringstream& words) {
    spec_.protocolFaults.clear();
    for (std::string f; words >> f;) {
      zosim::ProtocolFault fault;
      if (!ParseFault(f, fault)) return "error bad fault " + f;
      spec_.protocolFaults.push_back(fault);
    }
    NewInstrument();
    return "ok";
  }
  std::string OrderUnplugAt(std::istringstream& words) {
    std::string command;
    if (!(words >> command >> unplugOccurrence_ >> unplugBytes_)) return "error usage";
    std::vector<uint8_t> byte;
    if (!FromHex(command, byte) || byte.size() != 1) return "error bad command byte";
    unplugCommand_ = byte[0];
    seen_ = 0;
    armed_ = true;
    return "ok";
  }
  std::string OrderInject(std::istringstream& words) {
    std::string hex;
    words >> hex;
    std::vector<uint8_t> bytes;
    if (!FromHex(hex, bytes)) return "error bad hex";
    replies_.insert(replies_.end(), bytes.begin(), bytes.end());
    return "ok";
  }
  std::string OrderMark(std::istringstream& /*words*/) {
    received_.clear();
    commands_.clear();
    return "ok";
  }
  std::string OrderRecord(std::istringstream& /*words*/) {
    return "ok " + std::to_string(received_.size()) + " " +
           (received_.size() > kRecordHexLimit ? std::string("-")
                                               : Hex(received_.data(), received_.size()));
  }
  std::string OrderCommands(std::istringstream& /*words*/) {
    std::string text = "ok";
    for (const uint8_t c : commands_) text += " " + Hex(&c, 1);
    return text;
  }
  std::string OrderWaitBytes(std::istringstream& words) {
    std::size_t wanted = 0;
    words >> wanted;
    WaitForBytes(wanted);
    std::array<bool, 256> present{};
    for (const uint8_t b : received_) present[b] = true;
    std::string distinct;
    for (std::size_t b = 0; b < present.size(); ++b) {
      if (!present[b]) continue;
      const auto value = static_cast<uint8_t>(b);
      distinct += (distinct.empty() ? "" : ",") + Hex(&value, 1);
    }
    return "ok " + std::to_string(received_.size()) + " " + (distinct.empty() ? "-" : distinct);
  }
  std::string OrderBoard(std::istringstream& /*words*/) {
    const std::string board = ReadWhole(boardPath_);
    const std::size_t n = std::min(board.size(), kBoardShown);
    // NOLINTNEXTLINE(cppcoreguidelines-pro-type-reinterpret-cast): bytes of a string
    return "ok " + Hex(reinterpret_cast<const uint8_t*>(board.data()), n);
  }
  std::string OrderBoardReset(std::istringstream& /*words*/) {
    std::ofstream out(boardPath_, std::ios::binary | std::ios::trunc);
    out << initialBoard_;
    out.close();
    instrument_->Open();
    return out ? "ok" : "error cannot write the board data file";
  }
  std::string OrderState(std::istringstream& /*words*/) {
    return chip_ >= 0 ? "ok plugged" : "ok unplugged";
  }

  // Serves the chip's socket until `wanted` bytes have arrived since the mark, or 20 s passed.
  void WaitForBytes(std::size_t wanted) {
    const auto deadline = Clock::now() + std::chrono::seconds(20);
    while (chip_ >= 0 && received_.size() < wanted && Clock::now() < deadline) {
      pollfd wait{chip_, POLLIN, 0};
      if (poll(&wait, 1, 20) > 0) ReadChip();
    }
  }

  std::string chipSocket_;
  std::string boardPath_;
  std::ostream& log_;
  std::string initialBoard_;
  zosim::InstrumentSpec spec_;
  std::unique_ptr<zosim::Instrument> instrument_;
  std::deque<uint8_t> replies_;
  int control_ = -1;
  int chip_ = -1;
  std::string order_;  // the guest's order line so far
  std::vector<uint8_t> received_;
  std::vector<uint8_t> commands_;
  uint8_t inCommand_ = 0;
  std::size_t bytesOfCommand_ = 0;
  bool armed_ = false;
  uint8_t unplugCommand_ = 0;
  uint64_t unplugOccurrence_ = 0;
  std::size_t unplugBytes_ = 0;
  uint64_t seen_ = 0;
};

}  // namespace

int main(int argc, char** argv) {
  std::string chip;
  std::string control;
  std::string board;
  std::string logPath = "/dev/null";
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string option = argv[i];
    const std::string value = argv[i + 1];
    if (option == "--chip") chip = value;
    if (option == "--control") control = value;
    if (option == "--board") board = value;
    if (option == "--log") logPath = value;
  }
  if (chip.empty() || control.empty() || board.empty()) {
    std::cerr << "usage: zo_vm_host --chip SOCKET --control SOCKET --board FILE [--log FILE]\n";
    return 2;
  }
  std::ofstream log(logPath, std::ios::app);
  try {
    const int line = ConnectTo(control, 60);
    if (line < 0) {
      std::cerr << "zo_vm_host: cannot connect to " << control << '\n';
      return 1;
    }
    Host host(chip, board, log);
    const int code = host.Run(line);
    close(line);
    return code;
  } catch (const std::exception& e) {
    std::cerr << "zo_vm_host: " << e.what() << '\n';
    return 1;
  }
}

#include "instrument.h"

#ifdef _WIN32
#include <windows.h>
#endif

#include <algorithm>
#include <csignal>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <iterator>
#include <optional>
#include <utility>

namespace zosim {
namespace {

constexpr uint8_t kSignOn = 0x00;
constexpr uint8_t kVersion = 0x19;
constexpr uint8_t kLowPowerOld = 0x16;
constexpr uint8_t kLowPowerNew = 0x2D;
constexpr uint8_t kLeaveProgramming = 0x63;
constexpr uint8_t kReadBoard = 0x25;
constexpr uint8_t kWriteBoard = 0x26;

constexpr std::size_t kSignOnLength = 7;
constexpr std::size_t kVersionLength = 5;
constexpr std::size_t kBoardHeaderLength = 4;

// A text reply: the text padded with NULs to the reply's length; a longer text goes whole.
// The empty text is no reply at all.
std::vector<uint8_t> TextReply(const std::string& text, std::size_t length) {
  std::vector<uint8_t> reply(text.begin(), text.end());
  if (!reply.empty() && reply.size() < length) reply.resize(length, 0);
  return reply;
}

}  // namespace

uint8_t BoardPattern(std::size_t address) {
  return static_cast<uint8_t>((address * 7 + 0x31) & 0xFF);
}

Instrument::Instrument(InstrumentSpec spec) : spec_(std::move(spec)), board_(kBoardDataSize) {
  for (std::size_t i = 0; i < kBoardDataSize; ++i) board_[i] = BoardPattern(i);
}

void Instrument::Open() {
  Reset();
  if (!spec_.boardDataPath.empty()) LoadBoardFile();
}

void Instrument::Reset() {
  pending_.clear();
  lowPower_ = false;
  lowPowerCommand_ = 0;
}

void Instrument::Receive(const uint8_t* data, std::size_t size, std::deque<uint8_t>& replies) {
  for (std::size_t i = 0; i < size; ++i) {
    if (lowPower_) return;  // asleep: everything is dropped until a reset or a new open
    pending_.push_back(data[i]);
    std::size_t needed = 1;
    if (pending_[0] == kReadBoard) {
      needed = kBoardHeaderLength;
    } else if (pending_[0] == kWriteBoard) {
      needed = pending_.size() < kBoardHeaderLength ? kBoardHeaderLength
                                                    : kBoardHeaderLength + pending_[3];
    }
    if (pending_.size() == needed) {
      Execute(replies);
      pending_.clear();
    }
  }
}

namespace {

// Ends the program at once, as a kill would: nothing is flushed and no handler runs.
[[noreturn]] void KillProgram() {
#ifdef _WIN32
  TerminateProcess(GetCurrentProcess(), 137);
#else
  static_cast<void>(raise(SIGKILL));
#endif
  std::_Exit(137);
}

}  // namespace

void Instrument::Execute(std::deque<uint8_t>& replies) {
  const uint8_t command = pending_[0];
  const uint64_t occurrence = ++sent_[command];
  ++executed_;
  lastCommand_ = command;
  // A store_corrupt fault: the instrument stores every data byte of this write inverted.
  const bool corrupt = std::any_of(spec_.protocolFaults.begin(), spec_.protocolFaults.end(),
                                   [&](const ProtocolFault& f) {
                                     return f.kind == ProtocolFault::Kind::kStoreCorrupt &&
                                            f.command == command && f.occurrence == occurrence;
                                   });
  if (std::any_of(spec_.protocolFaults.begin(), spec_.protocolFaults.end(),
                  [&](const ProtocolFault& f) {
                    return f.kind == ProtocolFault::Kind::kKillProgram && f.command == command &&
                           f.occurrence == occurrence;
                  })) {
    KillProgram();
  }
  if (corrupt) {
    for (std::size_t i = kBoardHeaderLength; i < pending_.size(); ++i) pending_[i] ^= 0xFF;
  }
  Queue(command, occurrence, CarryOut(command), replies);
}

Instrument::Reply Instrument::CarryOut(uint8_t command) {
  Reply reply;
  switch (command) {
    case kSignOn:
      if (!spec_.signon.empty()) {
        const std::size_t entry = std::min(signonIndex_, spec_.signon.size() - 1);
        ++signonIndex_;
        reply.data = TextReply(spec_.signon[entry], kSignOnLength);
      }
      break;
    case kVersion:
      if (spec_.firmware) reply.data = TextReply(*spec_.firmware, kVersionLength);
      break;
    case kLowPowerOld:
    case kLowPowerNew:
      reply.hasAck = true;
      lowPower_ = true;
      lowPowerCommand_ = command;
      break;
    case kLeaveProgramming:
      break;  // the PIC leaves programming mode; it sends nothing back
    case kReadBoard:
      reply.data = ReadBoard();
      reply.hasAck = true;
      break;
    case kWriteBoard:
      WriteBoard();
      reply.hasAck = true;
      break;
    default:
      break;  // unknown command byte: ignored
  }
  return reply;
}

std::vector<uint8_t> Instrument::ReadBoard() const {
  const std::size_t address = pending_[1] | (std::size_t{pending_[2]} << 8);
  const std::size_t count = pending_[3];
  std::vector<uint8_t> data;
  data.reserve(count);
  for (std::size_t i = 0; i < count; ++i) data.push_back(board_[(address + i) % kBoardDataSize]);
  return data;
}

void Instrument::WriteBoard() {
  const std::size_t address = pending_[1] | (std::size_t{pending_[2]} << 8);
  const std::size_t count = pending_[3];
  for (std::size_t i = 0; i < count; ++i) {
    board_[(address + i) % kBoardDataSize] = pending_[kBoardHeaderLength + i];
  }
  if (!spec_.boardDataPath.empty()) SaveBoardFile(std::min(address + count, kBoardDataSize));
}

void Instrument::Queue(uint8_t command, uint64_t occurrence, Reply reply,
                       std::deque<uint8_t>& replies) const {
  bool noReply = false;
  bool badAck = false;
  bool noAck = false;
  std::optional<std::size_t> shortBytes;
  for (const ProtocolFault& f : spec_.protocolFaults) {
    if (f.command != command || f.occurrence != occurrence) continue;
    switch (f.kind) {
      case ProtocolFault::Kind::kNoReply:
        noReply = true;
        break;
      case ProtocolFault::Kind::kShortReply:
        if (!shortBytes) shortBytes = f.bytes.value_or(reply.data.size() / 2);
        break;
      case ProtocolFault::Kind::kBadAck:
        badAck = true;
        break;
      case ProtocolFault::Kind::kNoAck:
        noAck = true;
        break;
      case ProtocolFault::Kind::kStoreCorrupt:
      case ProtocolFault::Kind::kKillProgram:
        break;  // they act before the command is carried out
    }
  }
  if (noReply) return;
  if (shortBytes) reply.data.resize(std::min(*shortBytes, reply.data.size()));
  replies.insert(replies.end(), reply.data.begin(), reply.data.end());
  if (reply.hasAck && !noAck) replies.push_back(badAck ? kBadAck : kAck);
}

void Instrument::LoadBoardFile() {
  for (std::size_t i = 0; i < kBoardDataSize; ++i) board_[i] = BoardPattern(i);
  fileLength_ = 0;
  fileTail_.clear();
  std::ifstream in(spec_.boardDataPath, std::ios::binary);
  if (!in) return;  // missing: all pattern; the first write creates the file
  const std::vector<uint8_t> content{std::istreambuf_iterator<char>(in),
                                     std::istreambuf_iterator<char>()};
  fileLength_ = content.size();
  const std::size_t inBlock = std::min(content.size(), kBoardDataSize);
  std::copy_n(content.begin(), inBlock, board_.begin());
  fileTail_.assign(content.begin() + static_cast<std::ptrdiff_t>(inBlock), content.end());
}

void Instrument::SaveBoardFile(std::size_t writeEnd) {
  fileLength_ = std::max(fileLength_, writeEnd);
  std::ofstream out(spec_.boardDataPath, std::ios::binary | std::ios::trunc);
  const std::size_t inBlock = std::min(fileLength_, kBoardDataSize);
  out.write(reinterpret_cast<const char*>(board_.data()), static_cast<std::streamsize>(inBlock));
  out.write(reinterpret_cast<const char*>(fileTail_.data()),
            static_cast<std::streamsize>(fileTail_.size()));
  out.close();
  if (!out) {
    std::cerr << "zosim: cannot write the board data file \"" << spec_.boardDataPath << "\"\n";
  }
}

}  // namespace zosim

// The instrument behind the USB chip: the PIC's command parser, its board data block and the
// protocol faults that a scenario injects into its replies.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <vector>

#include "scenario.h"

namespace zosim {

inline constexpr std::size_t kBoardDataSize = 65536;
inline constexpr uint8_t kAck = 0xAA;
inline constexpr uint8_t kBadAck = 0x55;

// Content of board data that no file provides.
uint8_t BoardPattern(std::size_t address);

class Instrument {
 public:
  explicit Instrument(InstrumentSpec spec);

  // The device was opened: board data is read from its file (if any), the PIC is awake and
  // nothing is half-received.
  void Open();
  // The chip was reset: the PIC is awake and nothing is half-received.
  void Reset();
  // Bytes from the host, in order; each complete command's reply is appended to `replies`.
  // Commands may span calls.
  void Receive(const uint8_t* data, std::size_t size, std::deque<uint8_t>& replies);

  bool LowPower() const { return lowPower_; }
  // How many commands were carried out so far, and the last one's command byte.
  uint64_t CommandsExecuted() const { return executed_; }
  uint8_t LastCommand() const { return lastCommand_; }
  uint8_t LowPowerCommand() const { return lowPowerCommand_; }
  // Whether the next byte received starts a command (nothing of one is half-received).
  bool AtCommandStart() const { return pending_.empty(); }

 private:
  struct Reply {
    std::vector<uint8_t> data;  // data or text
    bool hasAck = false;
  };
  // A complete command is in pending_: carry it out and queue its reply.
  void Execute(std::deque<uint8_t>& replies);
  Reply CarryOut(uint8_t command);
  std::vector<uint8_t> ReadBoard() const;
  void WriteBoard();
  // Queues the reply as the protocol faults for this sending of the command leave it.
  void Queue(uint8_t command, uint64_t occurrence, Reply reply, std::deque<uint8_t>& replies) const;
  void LoadBoardFile();
  void SaveBoardFile(std::size_t writeEnd);

  InstrumentSpec spec_;
  std::vector<uint8_t> pending_;      // the command received so far
  std::array<uint64_t, 256> sent_{};  // how often each command byte was received
  std::size_t signonIndex_ = 0;       // next entry of the sign-on list
  std::vector<uint8_t> board_;        // kBoardDataSize bytes
  std::size_t fileLength_ = 0;        // length of the board data file, as it will be written
  std::vector<uint8_t> fileTail_;     // file bytes beyond kBoardDataSize, kept as they were
  bool lowPower_ = false;
  uint64_t executed_ = 0;
  uint8_t lastCommand_ = 0;
  uint8_t lowPowerCommand_ = 0;
};

}  // namespace zosim

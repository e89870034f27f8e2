// The operations on an instrument's board data, over the instrument connection: reading the
// first 128 bytes, planning the configuration flags into them, writing pieces, reading back and
// comparing, and putting a saved block back. The window's apply (read, plan, write all four
// pieces) and a command-line session's are both made of them. The protocol itself stays in the
// connection.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "files/block.h"
#include "files/conf_file.h"
#include "instrument/usb_base.h"

namespace zo {

static_assert(kPieceSize == kMaxPcbPiece, "a piece of the block is what one exchange carries");

// The flags as bytes 8 to 11 of a block give them.
ConfFlags FlagsOfBlock(const Block& block);
// The block with bytes 8 to 11 replaced by the flags' two words (the option word: flag 2 to 4
// in bits 0 to 2; the flag word: flag 1 in bit 0), everything else as it was. The one place
// where the flags are packed.
Block PlanBlock(const Block& current, const ConfFlags& flags);

// How an operation's exchanges went, judged by what they returned: whether it worked and, if not,
// why.
struct ExchangeOutcome {
  bool ok = true;
  std::string detail;  // the step that failed and its cause: "reading piece 2: No ACK byte ..."
  std::string cause;   // the cause alone: the connection's status text, or the error's message
};

// Reads the block in its four pieces after dropping unread input. Stops at the first failure.
ExchangeOutcome ReadBlock(tUSBbase& device, Block& block);
// Writes the chosen pieces in order, stopping at the first failure (a request not sent whole
// included); `written` receives the pieces whose write was attempted (the failed one included).
// Reads nothing back.
ExchangeOutcome WritePieces(tUSBbase& device, const Block& block, const PieceSet& pieces,
                            PieceSet& written);

// What a write means to put on the instrument, given the block read first: a block, or a refusal
// with its reason (and the offsets it is about, where it has any). Nothing is written then.
struct WritePlan {
  // cppcheck-suppress noExplicitConstructor ; a plan is a block, unless it is a refusal
  WritePlan(const Block& wanted) : block(wanted) {}  // NOLINT(google-explicit-constructor)
  static WritePlan Refused(std::string reason, std::vector<std::size_t> offsets = {}) {
    WritePlan plan(Block{});
    plan.refused = true;
    plan.reason = std::move(reason);
    plan.offsets = std::move(offsets);
    return plan;
  }
  Block block;
  bool refused = false;
  std::string reason;
  std::vector<std::size_t> offsets;
};

// How a write session ended, from the safest to the worst.
enum class WriteResult {
  kUnchanged,      // nothing to write; nothing written
  kRefused,        // the plan refused the block read: nothing written
  kWritten,        // written and read back equal (or written without a read-back when asked)
  kReadFailed,     // the block could not be read: nothing written
  kBackupFailed,   // the backup could not be saved: nothing written
  kRolledBack,     // a write or the read-back failed; the block reads again as it was first
  kPartlyWritten,  // a write or the read-back failed and the old block could not be put back
  kOutOfStep,      // a request did not go out whole and the link could not be put back in step:
                   // nothing more was sent, the block could not be read again
};

struct WriteOptions {
  bool writeAll = false;  // all four pieces, not only those that change
  bool verify = true;     // read back and compare
};

struct WriteReport {
  WriteResult result = WriteResult::kUnchanged;
  Block before{};  // as read first
  Block wanted{};  // what was meant
  Block after{};   // as read last (when afterKnown)
  bool afterKnown = false;
  bool verified = false;        // `after` was read back and equals `wanted`
  PieceSet planned{};           // pieces to be written
  PieceSet written{};           // pieces whose write was attempted
  PieceSet differing{};         // kPartlyWritten: the pieces that differ from `before` (or may)
  bool differingKnown = false;  // false: the block could not be read, `differing` is a guess
  std::string detail;           // what failed, or why the plan refused
  std::string cause;            // the window's Apply: the failure's cause alone, for its box
  std::vector<std::size_t> refusedOffsets;  // kRefused: the offsets the refusal is about
};

// Reads the block, plans it with `makeWanted` (a refusal ends the session there), saves the block
// read through `saveBackup` (it may be empty: no backup), writes, verifies and, on a failure after
// the first write, puts the block read back. `saveBackup` returns an empty text or the reason it
// failed (one that raises counts as failed with its message). After a request
// that did not go out whole nothing more is sent until the link is back in step
// (tUSBbase::Resynchronise); a rollback is judged by the block read again: as it was first, it
// is rolled back, whatever the rollback's own exchanges answered.
WriteReport WriteBlock(tUSBbase& device, const std::function<WritePlan(const Block&)>& makeWanted,
                       const WriteOptions& options,
                       const std::function<std::string(const Block&)>& saveBackup);

// The session's end, as the window's: the low-power request, then the close. Raises nothing.
// A link left out of step gets no low-power request (its byte would be taken as the rest of a
// half-received request) unless it can be put back in step first; the close happens either way.
void EndSession(tUSBbase& device);

}  // namespace zo

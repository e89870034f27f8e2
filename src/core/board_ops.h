// The operations a command-line session is made of, over the instrument connection: reading the
// first 128 bytes of board data, planning the configuration flags into them, writing changed
// pieces, reading back and comparing, and putting a saved block back. The protocol itself stays
// in the connection.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "main.h"
#include "usb_base.h"

namespace zo {

inline constexpr int kBlockPieces = 4;
inline constexpr std::size_t kPieceSize = kMaxPcbPiece;
inline constexpr std::size_t kBlockSize = kBlockPieces * kPieceSize;
using Block = std::array<uint8_t, kBlockSize>;
using PieceSet = std::array<bool, kBlockPieces>;

// The flags as bytes 8 to 11 of a block give them.
ConfFlags FlagsOfBlock(const Block& block);
// The block as the window's apply leaves it: bytes 8 to 11 replaced by the flags' two words,
// everything else as it was.
Block PlanBlock(const Block& current, const ConfFlags& flags);
// The pieces in which two blocks differ.
PieceSet DifferingPieces(const Block& a, const Block& b);
bool AnyPiece(const PieceSet& pieces);
std::vector<int> PieceList(const PieceSet& pieces);

// One exchange's outcome: whether it worked and, if not, why.
struct Exchange {
  bool ok = true;
  std::string detail;
};

// Reads the block in its four pieces after dropping unread input. Stops at the first failed piece.
Exchange ReadBlock(tUSBbase& device, Block& block);
// Writes the chosen pieces in order, stopping at the first failure; `written` receives the
// pieces whose write was attempted (the failed one included).
Exchange WritePieces(tUSBbase& device, const Block& block, const PieceSet& pieces,
                     PieceSet& written);

// How a write session ended, from the safest to the worst.
enum class WriteResult {
  kUnchanged,      // nothing to write; nothing written
  kWritten,        // written and read back equal (or written without a read-back when asked)
  kReadFailed,     // the block could not be read: nothing written
  kBackupFailed,   // the backup could not be saved: nothing written
  kRolledBack,     // a write or the read-back failed; the old block is back and verified
  kPartlyWritten,  // a write or the read-back failed and the old block could not be put back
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
  std::string detail;           // what failed
};

// Reads the block, plans it with `makeWanted`, saves the block read through `saveBackup` (it
// may be empty: no backup), writes, verifies and, on a failure after the first write, puts the
// block read back. `saveBackup` returns an empty text or the reason it failed.
WriteReport WriteBlock(tUSBbase& device, const std::function<Block(const Block&)>& makeWanted,
                       const WriteOptions& options,
                       const std::function<std::string(const Block&)>& saveBackup);

// The session's end, as the window's: the low-power request, then the close. Raises nothing.
void EndSession(tUSBbase& device);

std::string HexBytes(const uint8_t* data, std::size_t n);

}  // namespace zo

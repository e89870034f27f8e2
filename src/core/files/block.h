// The instrument's board data as bytes: the first 128 bytes, in the four pieces of 32 bytes that
// the protocol reads and writes one at a time, and the texts that show them. Nothing here knows
// the connection, so that a backup file and an audit line are read without one.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace zo {

inline constexpr int kBlockPieces = 4;
inline constexpr std::size_t kPieceSize = 32;
inline constexpr std::size_t kBlockSize = kBlockPieces * kPieceSize;
using Block = std::array<uint8_t, kBlockSize>;
using PieceSet = std::array<bool, kBlockPieces>;
inline constexpr PieceSet kAllPieces{true, true, true, true};

// The pieces in which two blocks differ.
PieceSet DifferingPieces(const Block& a, const Block& b);
bool AnyPiece(const PieceSet& pieces);
std::vector<int> PieceList(const PieceSet& pieces);
// The pieces for people: "0 (bytes 0<between>31), 2 (bytes 64<between>95)", or "none".
std::string PieceText(const PieceSet& pieces, const char* between);

// Bytes as lower-case hex digits, two a byte.
std::string HexBytes(const uint8_t* data, std::size_t n);
// Bytes 8 to 11 of a block (the only ones a configuration changes) as hex: "06000100".
std::string Bytes8To11(const Block& block);

}  // namespace zo

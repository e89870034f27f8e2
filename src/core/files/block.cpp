/*
 * Compares two blocks piece by piece and turns the resulting flags, or raw bytes, into text.
 * PieceText takes its indexes from PieceList, so pieces are listed in ascending order.
 */
#include "files/block.h"

#include <algorithm>
#include <span>

namespace zo {
namespace {

// The view borrows the block's bytes, so the block must outlive it; i must be 0 to 3, since
// subspan does not report a range error.
std::span<const uint8_t> Piece(const Block& block, int i) {
  return std::span<const uint8_t>(block).subspan(static_cast<std::size_t>(i) * kPieceSize,
                                                 kPieceSize);
}

}  // namespace

PieceSet DifferingPieces(const Block& a, const Block& b) {
  PieceSet differing{};
  for (int i = 0; i < kBlockPieces; ++i) {
    const auto pa = Piece(a, i);
    const auto pb = Piece(b, i);
    // This form of std::equal takes no end for the second range, so it relies on both views being
    // kPieceSize long.
    differing[static_cast<std::size_t>(i)] = !std::equal(pa.begin(), pa.end(), pb.begin());
  }
  return differing;
}

bool AnyPiece(const PieceSet& pieces) {
  // The iterator form: the page's C++ library (emscripten's) has no range algorithms.
  return std::any_of(pieces.begin(), pieces.end(), [](bool p) { return p; });
}

std::vector<int> PieceList(const PieceSet& pieces) {
  std::vector<int> list;
  for (int i = 0; i < kBlockPieces; ++i) {
    if (pieces[static_cast<std::size_t>(i)]) list.push_back(i);
  }
  return list;
}

std::string PieceText(const PieceSet& pieces, const char* between) {
  std::string text;
  for (const int p : PieceList(pieces)) {
    if (!text.empty()) text += ", ";
    const std::size_t first = static_cast<std::size_t>(p) * kPieceSize;
    // Both ends are inclusive: piece 2 runs from 2 * 32 = 64 to 64 + 32 - 1 = 95.
    text += std::to_string(p) + " (bytes " + std::to_string(first) + between +
            std::to_string(first + kPieceSize - 1) + ")";
  }
  return text.empty() ? "none" : text;
}

std::string HexBytes(const uint8_t* data, std::size_t n) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(n * 2);
  for (std::size_t i = 0; i < n; ++i) {
    // The high half goes first, so 0x1f becomes "1f".
    out.push_back(kDigits[data[i] >> 4]);
    out.push_back(kDigits[data[i] & 0xF]);
  }
  return out;
}

std::string Bytes8To11(const Block& block) { return HexBytes(block.data() + 8, 4); }

}  // namespace zo

// A text file's lines from its last to its first, read from the end in pieces: finding the last
// line of some kind in a long log costs the lines after it, not the whole file.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "platform.h"

namespace zo {

class LinesFromTheEnd {
 public:
  // Opens the file as plat::SharedReadFile does (raising as it does); the lines are those of the
  // file as long as it was then.
  explicit LinesFromTheEnd(const std::string& path);
  // The next line back, without its line end ('\n'; a '\r' before it stays); false once the
  // first line was handed out. A line longer than kLongestLine is passed over whole: no line of
  // ours is that long, and reading it back would cost its length again and again.
  bool Next(std::string& line);

  static constexpr std::size_t kPiece = std::size_t{64} * 1024;
  static constexpr std::size_t kLongestLine = std::size_t{1024} * 1024;

 private:
  // Reads the piece before what was read into the front of the buffer; false at the start.
  bool ReadPieceBefore();

  plat::SharedReadFile file_;
  uint64_t before_;        // the bytes of the file before the buffer's
  std::string buffer_;     // read and not yet handed out: the file's bytes from before_ on
  bool overlong_ = false;  // the buffer's start is the end of a line too long to keep
  bool done_ = false;
};

}  // namespace zo

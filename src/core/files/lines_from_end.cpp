#include "files/lines_from_end.h"

#include <algorithm>
#include <array>

namespace zo {

LinesFromTheEnd::LinesFromTheEnd(const std::string& path) : file_(path), before_(file_.Size()) {}

bool LinesFromTheEnd::ReadPieceBefore() {
  if (before_ == 0) return false;
  const auto size = static_cast<std::size_t>(std::min<uint64_t>(before_, kPiece));
  before_ -= size;
  file_.Seek(before_);
  std::string piece(size, '\0');
  for (std::size_t got = 0; got < size;) {
    const std::size_t n = file_.Read(piece.data() + got, size - got);
    if (n == 0) {  // the file was cut meanwhile: what is gone is no line any more
      piece.resize(got);
      break;
    }
    got += n;
  }
  buffer_.insert(0, piece);
  return true;
}

bool LinesFromTheEnd::Next(std::string& line) {
  while (!done_) {
    const std::size_t end = buffer_.rfind('\n');
    if (end != std::string::npos) {
      const bool wasOverlong = overlong_;
      overlong_ = false;
      if (wasOverlong) {  // the start of the long line: dropped with the rest of it
        buffer_.resize(end);
        continue;
      }
      line.assign(buffer_, end + 1);
      buffer_.resize(end);
      return true;
    }
    if (buffer_.size() > kLongestLine) {
      buffer_.clear();
      overlong_ = true;
    }
    if (!ReadPieceBefore()) {
      done_ = true;
      if (overlong_) return false;
      line = std::move(buffer_);
      buffer_.clear();
      return true;
    }
  }
  return false;
}

}  // namespace zo

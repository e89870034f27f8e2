// The configuration file: the first line read a chunk at a time and decoded as it arrives, and
// the flags of the decoded text.
#include "files/conf_file.h"

#include <array>
#include <cstdint>
#include <cstring>
#include <exception>
#include <memory>

#include "files/base64.h"
#include "platform.h"

namespace {

constexpr uint8_t kCarriageReturn = 13;
constexpr uint8_t kCtrlZ = 26;
// The configuration file is read and decoded this many bytes at a time.
constexpr std::size_t kConfChunkSize = std::size_t{64} * 1024;

// ConfFlag1 to ConfFlag4 stand at these positions (counted from 1) of the decoded text.
constexpr std::size_t kFirstFlagPosition = 13;

// Where the first line ends within a chunk of the file: at the first carriage return, or at a
// Ctrl-Z before it (the end of the file); without either it goes on in the next chunk.
struct LineEnd {
  std::size_t lineBytes = 0;       // bytes of the chunk that belong to the line
  bool found = false;              // the line ends in this chunk
  bool lastByteWasReturn = false;  // ended by a carriage return that was the chunk's last byte
};

LineEnd FindLineEnd(const uint8_t* chunk, std::size_t got) {
  LineEnd end;
  end.lineBytes = got;
  if (const void* cr = std::memchr(chunk, kCarriageReturn, got); cr != nullptr) {
    end.lineBytes = static_cast<std::size_t>(static_cast<const uint8_t*>(cr) - chunk);
    end.found = true;
    end.lastByteWasReturn = end.lineBytes + 1 == got;
  }
  if (const void* eof = std::memchr(chunk, kCtrlZ, end.lineBytes); eof != nullptr) {
    end.lineBytes = static_cast<std::size_t>(static_cast<const uint8_t*>(eof) - chunk);
    end.found = true;
    end.lastByteWasReturn = false;
  }
  return end;
}

// Decodes a line that arrives chunk by chunk, so that a long line is never held whole; the
// decoder's state carries the sextets of an unfinished group from one chunk to the next.
class LineDecoder {
 public:
  // A line longer than one chunk is decoded into a text sized from the file's length where that
  // is known, so that the text never moves while it grows; without the room it simply grows.
  void SizeFor(uint64_t fileSize) {
    if (fileSize <= kConfChunkSize || fileSize / 4 * 3 >= decoded_.max_size() - 3) return;
    try {
      decoded_.reserve(static_cast<std::size_t>(fileSize / 4 * 3 + 3));
    } catch (const std::exception&) {
      // Not enough address space for the whole of it at once: grow as the line is read.
    }
  }

  void Add(const uint8_t* bytes, std::size_t n) {
    // Room for the whole groups of these bytes plus the one completed from the carried sextets.
    const std::size_t before = decoded_.size();
    decoded_.resize(before + n / 4 * 3 + 3);
    const std::size_t written = DecodeBase64Part(
        bytes, n, reinterpret_cast<uint8_t*>(decoded_.data()) + before, accumulator_, needed_);
    decoded_.resize(before + written);
  }

  std::string Finish() {
    std::array<uint8_t, 2> tail{};
    const std::size_t tailBytes = DecodeBase64End(tail.data(), accumulator_, needed_);
    decoded_.append(reinterpret_cast<const char*>(tail.data()), tailBytes);
    // A first line much shorter than the file leaves most of the room unused: give it back.
    if (decoded_.capacity() - decoded_.size() > kConfChunkSize) decoded_.shrink_to_fit();
    return std::move(decoded_);
  }

 private:
  std::string decoded_;
  uint32_t accumulator_ = 0;
  uint32_t needed_ = 4;
};

}  // namespace

std::string DecodeConfFile(const std::string& path) {
  plat::SharedReadFile file(path);

  // The first line ends at the first carriage return, at a Ctrl-Z or at the end of the file.
  LineDecoder line;
  // Left uninitialised, as make_unique_for_overwrite would (which the page's C++ library lacks).
  const std::unique_ptr<uint8_t[]> chunk(new uint8_t[kConfChunkSize]);
  LineEnd end;
  for (bool first = true; !end.found; first = false) {
    const std::size_t got = file.Read(chunk.get(), kConfChunkSize);
    if (got == 0) break;
    end = FindLineEnd(chunk.get(), got);
    if (first && !end.found && got == kConfChunkSize) line.SizeFor(file.Size());
    line.Add(chunk.get(), end.lineBytes);
  }

  // The line is read whole, its end included, while the file is open, so that a read that
  // fails anywhere in it is reported as the file's error: the carriage return came with its
  // chunk, and a line feed right after it is read too when that chunk did not hold it.
  if (end.lastByteWasReturn) {
    uint8_t lineFeed = 0;
    file.Read(&lineFeed, 1);
  }
  file.Close();
  return line.Finish();
}

ConfFlags ConfFlagsOf(std::string_view decoded) {
  ConfFlags flags;
  const std::array<bool*, 4> fields = {&flags.flag1, &flags.flag2, &flags.flag3, &flags.flag4};
  for (std::size_t k = 0; k < fields.size(); ++k) {
    const std::size_t index = kFirstFlagPosition - 1 + k;
    *fields[k] = index < decoded.size() && decoded[index] == 'Y';
  }
  return flags;
}

std::string ConfProblem(std::string_view decoded) {
  const std::size_t needed = kFirstFlagPosition - 1 + 4;
  if (decoded.size() < needed) {
    return "the decoded text is " + std::to_string(decoded.size()) + " byte(s) long; the four " +
           "flags need " + std::to_string(needed) + " (bytes " +
           std::to_string(kFirstFlagPosition) + " to " + std::to_string(needed) + ")";
  }
  std::string found;
  bool wrong = false;
  for (std::size_t k = 0; k < 4; ++k) {
    const auto c = static_cast<unsigned char>(decoded[kFirstFlagPosition - 1 + k]);
    wrong = wrong || (c != 'Y' && c != 'N');
    static constexpr char kDigits[] = "0123456789abcdef";
    if (c >= 0x20 && c < 0x7f && c != '\\') {
      found += static_cast<char>(c);
    } else {
      found += std::string("\\x") + kDigits[c >> 4] + kDigits[c & 15];
    }
  }
  if (!wrong) return {};
  return "the flag bytes " + std::to_string(kFirstFlagPosition) + " to " + std::to_string(needed) +
         " of the decoded text are \"" + found + "\"; each must be Y or N";
}

std::string ExeFolderOf(std::string_view exePath, char separator) {
  const std::size_t last = exePath.rfind(separator);
  std::string folder(last == std::string_view::npos ? std::string_view{}
                                                    : exePath.substr(0, last + 1));
  if (folder.empty() || folder.back() != separator) {
    folder += separator;
  }
  return folder;
}

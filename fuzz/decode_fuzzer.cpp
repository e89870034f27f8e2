// The lenient decoder against the reference model, with the input cut into up to eight pieces
// that go through separate DecodeBase64Part calls. Each call gets an output buffer of exactly
// the size the decoder promises to stay within, so a write past it is an AddressSanitizer
// finding; any difference from the reference is a finding too.
//
// Input: byte 0 picks the number of pieces (1 to 8), the next pieces - 1 bytes place the cuts,
// the rest is the text.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <iostream>
#include <string>
#include <string_view>
#include <vector>

#include "files/base64.h"
#include "reference_decoder.h"

namespace {

[[noreturn]] void Finding(const char* what, std::string_view text) {
  std::cerr << "decode finding: " << what << " (text of " << text.size() << " bytes)\n";
  std::abort();
}

// The decoder's state between calls: 1 to 4 sextets needed, and no more bits held than the
// sextets already taken.
bool StateValid(uint32_t accumulator, uint32_t needed) {
  if (needed < 1 || needed > 4) return false;
  const uint32_t heldBits = 6 * (4 - needed);
  return (accumulator >> heldBits) == 0;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::size_t pieces = data[0] % 8 + 1;
  const std::size_t header = std::min(size, pieces);
  const std::string_view text(reinterpret_cast<const char*>(data + header), size - header);

  std::vector<std::size_t> cuts = {0, text.size()};
  for (std::size_t k = 1; k < header; ++k) cuts.push_back(data[k] * text.size() / 255);
  std::sort(cuts.begin(), cuts.end());

  const std::string expected = reference::Decode(text);

  std::string chunked;
  uint32_t accumulator = 0;
  uint32_t needed = 4;
  for (std::size_t k = 0; k + 1 < cuts.size(); ++k) {
    const std::size_t count = cuts[k + 1] - cuts[k];
    std::vector<uint8_t> input(text.begin() + static_cast<std::ptrdiff_t>(cuts[k]),
                               text.begin() + static_cast<std::ptrdiff_t>(cuts[k + 1]));
    std::vector<uint8_t> output(count / 4 * 3 + 3);
    const std::size_t written =
        DecodeBase64Part(input.data(), count, output.data(), accumulator, needed);
    if (written > output.size())
      Finding("DecodeBase64Part reports more bytes than it may write", text);
    if (!StateValid(accumulator, needed)) Finding("decoder state out of range", text);
    chunked.append(reinterpret_cast<const char*>(output.data()), written);
  }
  std::vector<uint8_t> tail(2);
  const std::size_t tailBytes = DecodeBase64End(tail.data(), accumulator, needed);
  if (tailBytes > 2) Finding("DecodeBase64End reports more than two bytes", text);
  chunked.append(reinterpret_cast<const char*>(tail.data()), tailBytes);

  if (chunked != expected) Finding("pieces decode differently from the reference", text);
  if (DecodeBase64Text(text) != expected)
    Finding("DecodeBase64Text differs from the reference", text);
  return 0;
}

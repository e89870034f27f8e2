// The lenient base64 decoder: whole texts, texts fed in pieces, and the output bound.
#include "files/base64.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "front_helpers.h"

namespace {

using fronttest::Hex;

struct DecodeCase {
  const char* name;
  std::string text;
  const char* expectedHex;
};

std::vector<DecodeCase> DecodeCases() {
  return {
      {"Empty", "", ""},
      {"OneGroup", "QUJD", "414243"},
      {"ThreeSextets", "QUI", "4142"},
      {"TwoSextets", "QQ", "41"},
      {"OneSextetIsDropped", "Q", ""},
      {"FiveSextets", "QUJDR", "414243"},
      // The low bits of a short group are dropped without being looked at.
      {"ThreeSextetsLowBitsSet", "QUJ", "4142"},
      {"TwoSextetsLowBitsSet", "QR", "41"},
      // Padding is skipped, not obeyed: it neither ends the data nor restarts a group.
      {"PaddingInTheMiddle", "QQ==QUJD", "41041424"},
      {"LineFeedInside", "QUJD\nREVG", "414243444546"},
      {"ByteOrderMarkAndBlanks", "\xEF\xBB\xBF QU\tJ D ", "414243"},
      {"BytesAboveAscii",
       "\x80"
       "Q\xFF"
       "UJ\xC3"
       "D",
       "414243"},
      {"ZeroByteInside", std::string("QU\0JD", 5), "414243"},
      {"DecodesToZeroBytes", "AAAA", "000000"},
      {"AllByteValues",
       "AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8gISIjJCUmJygpKissLS4vMDEyMzQ1Njc4OTo7PD0+P0BBQk"
       "NERUZHSElKS0xNTk9QUVJTVFVWV1hZWltcXV5fYGFiY2RlZmdoaWprbG1ub3BxcnN0dXZ3eHl6e3x9fn+"
       "AgYKDhIWGh4iJiouMjY6PkJGSk5SVlpeYmZqbnJ2en6ChoqOkpaanqKmqq6ytrq+"
       "wsbKztLW2t7i5uru8vb6/wMHCw8TFxsfIycrLzM3Oz9DR0tPU1dbX2Nna29zd3t/g4eLj5OXm5+jp6uvs7e7v8PHy8/"
       "T19vf4+fr7/P3+/w==",
       nullptr},  // the bytes 0 to 255, checked below
  };
}

std::string ExpectedHex(const DecodeCase& c) {
  if (c.expectedHex != nullptr) {
    return c.expectedHex;
  }
  std::string all;
  for (int i = 0; i < 256; ++i) {
    all += static_cast<char>(i);
  }
  return Hex(all);
}

class DecodeTable : public ::testing::TestWithParam<DecodeCase> {};

TEST_P(DecodeTable, WholeText) {
  const DecodeCase& c = GetParam();
  EXPECT_EQ(Hex(DecodeBase64Text(c.text)), ExpectedHex(c));
}

// Decoding in pieces, split at every place, must give what decoding in one piece gives: the
// accumulator and the sextets still needed carry across the calls.
TEST_P(DecodeTable, SplitAtEveryPlace) {
  const DecodeCase& c = GetParam();
  const auto* bytes = reinterpret_cast<const uint8_t*>(c.text.data());
  for (std::size_t split = 0; split <= c.text.size(); ++split) {
    std::vector<uint8_t> out(c.text.size() + 8);
    uint32_t accumulator = 0;
    uint32_t needed = 4;
    std::size_t written = DecodeBase64Part(bytes, split, out.data(), accumulator, needed);
    written += DecodeBase64Part(bytes + split, c.text.size() - split, out.data() + written,
                                accumulator, needed);
    written += DecodeBase64End(out.data() + written, accumulator, needed);
    EXPECT_EQ(Hex(std::string(out.begin(), out.begin() + static_cast<std::ptrdiff_t>(written))),
              ExpectedHex(c))
        << "split at " << split;
  }
}

TEST_P(DecodeTable, OneByteAtATime) {
  const DecodeCase& c = GetParam();
  std::vector<uint8_t> out(c.text.size() + 8);
  uint32_t accumulator = 0;
  uint32_t needed = 4;
  std::size_t written = 0;
  for (char ch : c.text) {
    const auto byte = static_cast<uint8_t>(ch);
    written += DecodeBase64Part(&byte, 1, out.data() + written, accumulator, needed);
    // An empty piece leaves the state as it was.
    const uint32_t accumulatorBefore = accumulator;
    const uint32_t neededBefore = needed;
    EXPECT_EQ(DecodeBase64Part(&byte, 0, out.data() + written, accumulator, needed), 0u);
    EXPECT_EQ(accumulator, accumulatorBefore);
    EXPECT_EQ(needed, neededBefore);
  }
  written += DecodeBase64End(out.data() + written, accumulator, needed);
  EXPECT_EQ(Hex(std::string(out.begin(), out.begin() + static_cast<std::ptrdiff_t>(written))),
            ExpectedHex(c));
}

INSTANTIATE_TEST_SUITE_P(Base64, DecodeTable, ::testing::ValuesIn(DecodeCases()),
                         [](const ::testing::TestParamInfo<DecodeCase>& param) {
                           return std::string(param.param.name);
                         });

TEST(Base64, EveryByteOutsideTheAlphabetIsSkipped) {
  const std::string alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string others;
  for (int i = 0; i < 256; ++i) {
    if (alphabet.find(static_cast<char>(i)) == std::string::npos) {
      others += static_cast<char>(i);
    }
  }
  ASSERT_EQ(others.size(), 192u);
  EXPECT_EQ(Hex(DecodeBase64Text("Q" + others + "UJ" + others + "D" + others)), "414243");
}

// A piece writes at most count / 4 * 3 + 3 bytes, even when it completes a group from three
// carried sextets; an output buffer of exactly that size must suffice.
TEST(Base64, PieceStaysWithinItsOutputBound) {
  for (std::size_t count : {std::size_t{1}, std::size_t{4}, std::size_t{5}, std::size_t{401}}) {
    uint32_t accumulator = 0;
    uint32_t needed = 4;
    const std::string carried = "QUJ";
    std::vector<uint8_t> scratch(3);
    ASSERT_EQ(DecodeBase64Part(reinterpret_cast<const uint8_t*>(carried.data()), carried.size(),
                               scratch.data(), accumulator, needed),
              0u);
    ASSERT_EQ(needed, 1u);

    const std::string input(count, 'Q');
    const std::size_t bound = count / 4 * 3 + 3;
    std::vector<uint8_t> out(bound);
    const std::size_t written = DecodeBase64Part(reinterpret_cast<const uint8_t*>(input.data()),
                                                 count, out.data(), accumulator, needed);
    EXPECT_LE(written, bound) << count;
    EXPECT_EQ(written, (count + 3) / 4 * 3) << count;
  }
}

}  // namespace

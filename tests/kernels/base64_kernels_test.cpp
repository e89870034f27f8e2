// Every decoding kernel that this processor can run must decode exactly as the byte-by-byte
// rule does: the same bytes, the same carried state between pieces, and not a byte written
// beyond the bytes it reports. The texts are long enough to cross the kernels' blocks and
// staging batches, with bytes to skip at every density.
#include <algorithm>
#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "files/base64.h"
#include "files/base64_kernel.h"

namespace {

constexpr std::string_view kAlphabet =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// The decoding rule, one byte at a time, with the state carried as DecodeBase64Part carries it.
struct Rule {
  uint32_t accumulator = 0;
  uint32_t needed = 4;
  std::string out;

  void Feed(std::string_view text) {
    for (const char c : text) {
      const uint8_t value = Base64DecodeTable[static_cast<uint8_t>(c)];
      if (value == kBase64Skip) continue;
      accumulator = accumulator << 6 | value;
      if (--needed == 0) {
        out += static_cast<char>(accumulator >> 16 & 0xFF);
        out += static_cast<char>(accumulator >> 8 & 0xFF);
        out += static_cast<char>(accumulator & 0xFF);
        accumulator = 0;
        needed = 4;
      }
    }
  }
};

// Text of the given length in which each byte is outside the alphabet with probability
// `noise` (any byte value but the alphabet's).
std::string MakeText(std::size_t length, double noise, std::mt19937& random) {
  std::string outside;
  for (int c = 0; c < 256; ++c) {
    if (Base64DecodeTable[static_cast<uint8_t>(c)] == kBase64Skip) outside += static_cast<char>(c);
  }
  std::bernoulli_distribution skip(noise);
  std::string text(length, '\0');
  for (char& c : text) {
    c = skip(random) ? outside[random() % outside.size()] : kAlphabet[random() % kAlphabet.size()];
  }
  return text;
}

constexpr uint8_t kGuard = 0xEE;

// Decodes the text in the given pieces, each into a buffer of exactly the size the decoder may
// fill followed by guard bytes, checking the state and the guard after every piece.
void ExpectDecodesLikeTheRule(const std::string& text, const std::vector<std::size_t>& cuts) {
  Rule rule;
  std::string decoded;
  uint32_t accumulator = 0;
  uint32_t needed = 4;
  std::size_t start = 0;
  for (const std::size_t end : cuts) {
    const std::size_t count = end - start;
    const std::vector<uint8_t> input(text.begin() + static_cast<std::ptrdiff_t>(start),
                                     text.begin() + static_cast<std::ptrdiff_t>(end));
    const std::size_t room = count / 4 * 3 + 3;
    std::vector<uint8_t> output(room + 64, kGuard);
    const std::size_t written =
        DecodeBase64Part(input.data(), count, output.data(), accumulator, needed);
    ASSERT_LE(written, room);
    ASSERT_TRUE(std::all_of(output.begin() + static_cast<std::ptrdiff_t>(written), output.end(),
                            [](uint8_t b) { return b == kGuard; }))
        << "bytes written beyond the " << written << " reported, piece " << start << ".." << end;
    decoded.append(reinterpret_cast<const char*>(output.data()), written);
    rule.Feed(std::string_view(text).substr(start, count));
    ASSERT_EQ(accumulator, rule.accumulator) << "after piece " << start << ".." << end;
    ASSERT_EQ(needed, rule.needed) << "after piece " << start << ".." << end;
    start = end;
  }
  ASSERT_EQ(decoded, rule.out);
  // The whole text at once, with the last group of two or three sextets flushed.
  std::string whole = rule.out;
  if (rule.needed == 1) {
    whole += static_cast<char>(rule.accumulator >> 10 & 0xFF);
    whole += static_cast<char>(rule.accumulator >> 2 & 0xFF);
  } else if (rule.needed == 2) {
    whole += static_cast<char>(rule.accumulator >> 4 & 0xFF);
  }
  EXPECT_EQ(DecodeBase64Text(text), whole);
}

std::string KernelName(const ::testing::TestParamInfo<Base64Kernel>& param) {
  return Base64KernelName(param.param);
}

class KernelTest : public ::testing::TestWithParam<Base64Kernel> {
 protected:
  void SetUp() override {
    if (!Base64KernelAvailable(GetParam())) {
      GTEST_SKIP() << "this processor cannot run the " << Base64KernelName(GetParam()) << " kernel";
    }
    ASSERT_TRUE(UseBase64Kernel(GetParam()));
  }
  void TearDown() override { UseBase64Kernel(before_); }

 private:
  Base64Kernel before_ = ActiveBase64Kernel();
};

// Each byte value in turn, at places that fall at the start, inside and at the end of blocks,
// in otherwise clean text: alphabet characters must decode to their values, every other byte
// must be skipped, and the groups after it must still line up.
TEST_P(KernelTest, EveryByteValueAtBlockEdges) {
  // The same text on every run.
  // NOLINTNEXTLINE(cert-msc32-c,cert-msc51-cpp,bugprone-random-generator-seed)
  std::mt19937 random(1);
  std::string text = MakeText(300, 0.0, random);
  for (int byte = 0; byte < 256; ++byte) {
    for (const std::size_t place : {0, 1, 31, 32, 63, 64, 65, 127, 200, 299}) {
      std::string noisy = text;
      noisy[place] = static_cast<char>(byte);
      ASSERT_NO_FATAL_FAILURE(ExpectDecodesLikeTheRule(noisy, {noisy.size()}))
          << "byte " << byte << " at " << place;
    }
  }
}

// Whole texts and texts cut into pieces at random places, from no noise to nearly all noise.
TEST_P(KernelTest, NoiseDensitiesAndPieces) {
  // The same text on every run.
  // NOLINTNEXTLINE(cert-msc32-c,cert-msc51-cpp,bugprone-random-generator-seed)
  std::mt19937 random(2);
  for (const double noise : {0.0, 0.001, 0.02, 0.1, 0.5, 0.97}) {
    for (int round = 0; round < 40; ++round) {
      const std::size_t length = round % 8 == 0 ? 2000 + random() % 3000 : random() % 700;
      const std::string text = MakeText(length, noise, random);
      std::vector<std::size_t> cuts;
      const std::size_t pieces = 1 + random() % 6;
      for (std::size_t k = 1; k < pieces; ++k) cuts.push_back(length == 0 ? 0 : random() % length);
      cuts.push_back(length);
      std::sort(cuts.begin(), cuts.end());
      ASSERT_NO_FATAL_FAILURE(ExpectDecodesLikeTheRule(text, cuts))
          << "noise " << noise << ", length " << length << ", round " << round;
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Kernels, KernelTest,
                         ::testing::Values(Base64Kernel::kPortable, Base64Kernel::kAvx2,
                                           Base64Kernel::kAvx512),
                         KernelName);

TEST(KernelChoice, StartsWithTheFastestAndRefusesWhatTheProcessorLacks) {
  const Base64Kernel active = ActiveBase64Kernel();
  EXPECT_TRUE(Base64KernelAvailable(active));
  EXPECT_TRUE(Base64KernelAvailable(Base64Kernel::kPortable));
  for (const Base64Kernel k : {Base64Kernel::kAvx512, Base64Kernel::kAvx2}) {
    if (!Base64KernelAvailable(k)) {
      EXPECT_FALSE(UseBase64Kernel(k));
      EXPECT_EQ(ActiveBase64Kernel(), active);
    }
  }
  // The fastest available one is in use unless a test pinned another.
  if (Base64KernelAvailable(Base64Kernel::kAvx512)) {
    EXPECT_EQ(active, Base64Kernel::kAvx512);
  } else if (Base64KernelAvailable(Base64Kernel::kAvx2)) {
    EXPECT_EQ(active, Base64Kernel::kAvx2);
  }
}

}  // namespace

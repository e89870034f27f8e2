/*
 * Builds repeatable benchmark input from fixed seeds and handles scratch files. MakeText starts
 * from base64 of seeded random bytes, then returns it as it is, mixes in bytes that the decoder's
 * own table marks as skipped, or breaks it into lines. The only state kept is the path in
 * TempFolder, whose lifetime bounds that of the files written below it.
 */
#include "bench_data.h"

#include <unistd.h>

#include <array>
#include <cstdint>
#include <fstream>
#include <random>
#include <stdexcept>

#include "files/base64.h"

namespace bench {

namespace {

constexpr std::string_view kAlphabet =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr std::size_t kColumns = 76;

// The C++ standard fixes this generator's sequence, and shifting takes each word's low byte first,
// so the result doesn't depend on the machine's byte order. The last word may be used in part: 10
// bytes take 8 from the first and 2 from the second.
std::string RandomBytes(std::size_t size, uint64_t seed) {
  std::mt19937_64 random(seed);
  std::string bytes(size, '\0');
  for (std::size_t i = 0; i < size; i += 8) {
    const uint64_t word = random();
    for (std::size_t k = 0; k < 8 && i + k < size; ++k) {
      bytes[i + k] = static_cast<char>(word >> (8 * k));
    }
  }
  return bytes;
}

// Base64 of random bytes, cut or padded to exactly `size` characters, without "=".
std::string RandomBase64(std::size_t size, uint64_t seed) {
  // A multiple of three bytes encodes without "=", and always to more than `size` characters: for
  // 10, 9 bytes give 12 characters, cut to 10.
  std::string text = EncodeBase64(RandomBytes(size / 4 * 3 + 3, seed));
  text.resize(size, 'A');
  return text;
}

// The bytes that noisy text sprinkles in.
std::string NoiseBytes() {
  std::string noise;
  for (int c = 0; c < 256; ++c) {
    const auto byte = static_cast<uint8_t>(c);
    if (Base64DecodeTable[byte] == kBase64Skip && c != '=' && c != 13 && c != 26) {
      noise.push_back(static_cast<char>(byte));
    }
  }
  return noise;
}

}  // namespace

const char* TextName(Text kind) {
  switch (kind) {
    case Text::kNoisy:
      return "noisy";
    case Text::kWrapped:
      return "wrapped76";
    case Text::kClean:
      break;
  }
  return "clean";
}

std::string EncodeBase64(const std::string& bytes) {
  std::string text;
  text.reserve((bytes.size() + 2) / 3 * 4);
  std::size_t i = 0;
  const auto at = [&bytes](std::size_t k) {
    // Without the cast to uint8_t, a negative char would sign-extend and spoil the other bytes of
    // the group.
    return static_cast<uint32_t>(static_cast<uint8_t>(bytes[k]));
  };
  for (; i + 3 <= bytes.size(); i += 3) {
    const uint32_t group = at(i) << 16 | at(i + 1) << 8 | at(i + 2);
    for (int shift = 18; shift >= 0; shift -= 6) text.push_back(kAlphabet[group >> shift & 63]);
  }
  // A single byte left over fills two characters, the second with four zero bits: "M" (0x4D) gives
  // indexes 19 and 16, so "TQ==".
  if (i + 1 == bytes.size()) {
    const uint32_t group = at(i) << 16;
    text.push_back(kAlphabet[group >> 18 & 63]);
    text.push_back(kAlphabet[group >> 12 & 63]);
    text += "==";
  } else if (i + 2 == bytes.size()) {
    const uint32_t group = at(i) << 16 | at(i + 1) << 8;
    text.push_back(kAlphabet[group >> 18 & 63]);
    text.push_back(kAlphabet[group >> 12 & 63]);
    text.push_back(kAlphabet[group >> 6 & 63]);
    text += "=";
  }
  return text;
}

std::string MakeText(Text kind, std::size_t size) {
  switch (kind) {
    case Text::kClean:
      return RandomBase64(size, 1);
    case Text::kNoisy: {
      // Clean text with noise put in between its characters, so that it still decodes to
      // whole groups.
      const std::string clean = RandomBase64((size - size / 10) / 4 * 4, 2);
      const std::string noise = NoiseBytes();
      // NOLINTNEXTLINE(cert-msc32-c,cert-msc51-cpp): the same text on every run
      std::mt19937_64 random(3);
      std::string text;
      text.reserve(size);
      std::size_t next = 0;
      while (text.size() < size) {
        // Once the clean text is used up, only noise follows, and `next` never runs past its end.
        if (next == clean.size() || random() % 10 == 0) {
          text.push_back(noise[random() % noise.size()]);
        } else {
          text.push_back(clean[next++]);
        }
      }
      return text;
    }
    case Text::kWrapped: {
      const std::string base = RandomBase64(size, 4);
      std::string text;
      text.reserve(size + size / kColumns + 1);
      for (std::size_t i = 0; i < base.size(); i += kColumns) {
        if (i != 0) text.push_back('\n');
        text.append(base, i, kColumns);
      }
      // The line feeds made the text longer: 200 characters gain two, and the last two are cut.
      text.resize(size);
      return text;
    }
  }
  return {};
}

TempFolder::TempFolder() {
  std::string pattern = (std::filesystem::temp_directory_path() / "zo-bench-XXXXXX").string();
  // mkdtemp overwrites the X's in place, so afterwards pattern holds the real folder name.
  if (mkdtemp(pattern.data()) == nullptr)
    throw std::runtime_error("cannot make a temporary folder");
  path_ = pattern;
}

TempFolder::~TempFolder() {
  // The overload with an error code keeps a failed removal from throwing out of the destructor.
  std::error_code ignored;
  std::filesystem::remove_all(path_, ignored);
}

void WriteFile(const std::filesystem::path& file, const std::string& bytes) {
  std::ofstream out(file, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  // A failed open also leaves the stream in a failed state, so this check covers it; a missing
  // parent folder ends here.
  if (!out) throw std::runtime_error("cannot write " + file.string());
}

}  // namespace bench

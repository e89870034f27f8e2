// The lenient base64 decoder. It keeps no state between calls: the caller carries the bit
// accumulator and the number of sextets still needed from one DecodeBase64Part to the next and
// hands them to DecodeBase64End at the end.
//
// Long inputs go through a bulk loop that takes a block of characters at a time. A block of
// alphabet characters only is decoded straight into the output. A block with bytes to skip has
// its sextets packed together into a small staging area, which is decoded whenever it holds a
// whole block; so a skipped byte costs a little of its block's time instead of a mispredicted
// branch, and noisy text is still decoded in wide steps. What the bulk loop leaves over (the
// last few characters and the sextets still staged) goes through the byte-by-byte step, which
// is the decoding rule itself.
#include "files/base64.h"

#include <bit>
#include <cstring>

#include "files/base64_kernel.h"

#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>
#endif

namespace {

constexpr std::array<uint8_t, 256> MakeDecodeTable() {
  std::array<uint8_t, 256> table{};
  for (auto& entry : table) {
    entry = kBase64Skip;
  }
  constexpr std::string_view alphabet =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  for (std::size_t value = 0; value < alphabet.size(); ++value) {
    table[static_cast<unsigned char>(alphabet[value])] = static_cast<uint8_t>(value);
  }
  return table;
}

constexpr std::array<uint8_t, 256> kDecodeTable = MakeDecodeTable();

}  // namespace

const std::array<uint8_t, 256> Base64DecodeTable = kDecodeTable;

namespace {

// ---- The decoding rule, one sextet or one byte at a time ------------------------------------

// Adds a sextet to the group being built; a complete group of four becomes three bytes.
inline void PushSextet(uint32_t value, uint32_t& acc, uint32_t& need, uint8_t*& out) {
  acc = (acc << 6) | value;
  if (--need == 0) {
    out[0] = static_cast<uint8_t>(acc >> 16);
    out[1] = static_cast<uint8_t>(acc >> 8);
    out[2] = static_cast<uint8_t>(acc);
    out += 3;
    acc = 0;
    need = 4;
  }
}

inline void StepByte(uint8_t byte, uint32_t& acc, uint32_t& need, uint8_t*& out) {
  const uint8_t value = kDecodeTable[byte];
  if (value != kBase64Skip) {
    PushSextet(value, acc, need, out);
  }
}

// 1 for a sextet, 0 for the skip mark (255): the step by which a staging count advances.
inline std::size_t IsSextet(uint8_t value) { return static_cast<std::size_t>((value >> 7) ^ 1U); }

// A bulk loop decodes from in towards end, starting at a group boundary (need 4, accumulator
// 0), and returns where it stopped; it leaves the decoder state as the byte-by-byte step would.
// It writes exactly the bytes that it reports, never beyond.
using BulkLoop = const uint8_t* (*)(const uint8_t* in, const uint8_t* end, uint8_t*& out,
                                    uint32_t& acc, uint32_t& need);

// ---- Portable: eight characters at a time ---------------------------------------------------

// Four tables that place a character's sextet at its position in a group of four; a byte
// outside the alphabet sets the top bit instead.
constexpr uint32_t kSkipFlag = 0x80000000U;

struct ShiftedTables {
  std::array<std::array<uint32_t, 256>, 4> at{};
};

constexpr ShiftedTables MakeShiftedTables() {
  ShiftedTables tables;
  for (std::size_t c = 0; c < 256; ++c) {
    const uint32_t value = kDecodeTable[c];
    for (std::size_t position = 0; position < 4; ++position) {
      tables.at[position][c] = value == kBase64Skip ? kSkipFlag : value << (6 * (3 - position));
    }
  }
  return tables;
}

constexpr ShiftedTables kShifted = MakeShiftedTables();

inline uint32_t GroupOf(const uint8_t* in) {
  return kShifted.at[0][in[0]] | kShifted.at[1][in[1]] | kShifted.at[2][in[2]] |
         kShifted.at[3][in[3]];
}

inline void PutGroup(uint32_t group, uint8_t* out) {
  out[0] = static_cast<uint8_t>(group >> 16);
  out[1] = static_cast<uint8_t>(group >> 8);
  out[2] = static_cast<uint8_t>(group);
}

const uint8_t* BulkPortable(const uint8_t* in, const uint8_t* end, uint8_t*& out, uint32_t& acc,
                            uint32_t& need) {
  constexpr std::size_t kBlock = 8;
  uint8_t stage[2 * kBlock] = {};
  std::size_t staged = 0;  // below 4 between blocks
  uint8_t* o = out;
  while (static_cast<std::size_t>(end - in) >= kBlock) {
    if (staged == 0) {
      const uint32_t first = GroupOf(in);
      const uint32_t second = GroupOf(in + 4);
      if (((first | second) & kSkipFlag) == 0) {
        PutGroup(first, o);
        PutGroup(second, o + 3);
        o += 6;
        in += kBlock;
        continue;
      }
    }
    for (std::size_t k = 0; k < kBlock; ++k) {
      const uint8_t value = kDecodeTable[in[k]];
      stage[staged] = value;
      staged += IsSextet(value);
    }
    in += kBlock;
    std::size_t taken = 0;
    for (; staged - taken >= 4; taken += 4) {
      const uint8_t* s = stage + taken;
      PutGroup((uint32_t{s[0]} << 18) | (uint32_t{s[1]} << 12) | (uint32_t{s[2]} << 6) | s[3], o);
      o += 3;
    }
    for (std::size_t k = taken; k < staged; ++k) {
      stage[k - taken] = stage[k];
    }
    staged -= taken;
  }
  for (std::size_t k = 0; k < staged; ++k) {
    PushSextet(stage[k], acc, need, o);
  }
  out = o;
  return in;
}

#if defined(__x86_64__) || defined(__i386__)

// ---- AVX2: 32 characters at a time ----------------------------------------------------------
//
// A character's validity comes from two 16-entry tables, indexed by its low and its high
// nibble, whose entries share a bit exactly when the character is outside the alphabet; its
// sextet is the character plus an offset chosen by the high nibble ('/' has its own).

constexpr std::array<uint8_t, 16> kNibbleLow = {0x15, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11,
                                                0x11, 0x11, 0x13, 0x1A, 0x1B, 0x1B, 0x1B, 0x1A};
constexpr std::array<uint8_t, 16> kNibbleHigh = {0x10, 0x10, 0x01, 0x02, 0x04, 0x08, 0x04, 0x08,
                                                 0x10, 0x10, 0x10, 0x10, 0x10, 0x10, 0x10, 0x10};
// Offsets, as bytes added modulo 256: index 1 is '/', 2 is '+', 3 the digits, 4 and 5 the upper
// case letters, 6 and 7 the lower case ones.
constexpr std::array<uint8_t, 16> kNibbleOffset = {0, 16, 19, 4, 191, 191, 185, 185,
                                                   0, 0,  0,  0, 0,   0,   0,   0};
// Within each 128-bit lane: the three bytes of each 32-bit group, most significant first.
constexpr std::array<uint8_t, 16> kGroupBytes = {2, 1,  0,  6,  5,   4,   10,  9,
                                                 8, 14, 13, 12, 128, 128, 128, 128};

[[gnu::target("avx2")]] inline __m256i Broadcast16(const std::array<uint8_t, 16>& bytes) {
  return _mm256_broadcastsi128_si256(
      _mm_loadu_si128(reinterpret_cast<const __m128i*>(bytes.data())));
}

struct Avx2Constants {
  __m256i low;
  __m256i high;
  __m256i offset;
  __m256i groupBytes;
};

// Turns 32 sextets (bytes 0..63) into 24 bytes and writes exactly those.
[[gnu::target("avx2")]] inline void StoreAvx2(__m256i sextets, const Avx2Constants& k,
                                              uint8_t* out) {
  const __m256i pairs = _mm256_maddubs_epi16(sextets, _mm256_set1_epi32(0x01400140));
  const __m256i groups = _mm256_madd_epi16(pairs, _mm256_set1_epi32(0x00011000));
  const __m256i lanes = _mm256_shuffle_epi8(groups, k.groupBytes);
  const __m256i packed =
      _mm256_permutevar8x32_epi32(lanes, _mm256_setr_epi32(0, 1, 2, 4, 5, 6, 3, 7));
  _mm_storeu_si128(reinterpret_cast<__m128i*>(out), _mm256_castsi256_si128(packed));
  _mm_storel_epi64(reinterpret_cast<__m128i*>(out + 16), _mm256_extracti128_si256(packed, 1));
}

// Packs the sextets of each 8-character quarter of a noisy block together: entry m lists, for
// the quarter's mask of alphabet characters m, the places of those characters in order.
struct CompactTable {
  std::array<std::array<uint8_t, 8>, 256> places{};
};

constexpr CompactTable MakeCompactTable() {
  CompactTable t;
  for (std::size_t mask = 0; mask < 256; ++mask) {
    std::size_t n = 0;
    for (std::size_t bit = 0; bit < 8; ++bit) {
      if ((mask >> bit & 1U) != 0) {
        t.places[mask][n++] = static_cast<uint8_t>(bit);
      }
    }
  }
  return t;
}

constexpr CompactTable kCompact = MakeCompactTable();

// Appends the 16 bytes' alphabet sextets (mask: one bit per byte) to the staging area.
[[gnu::target("avx2")]] inline std::size_t CompactAvx2(__m128i sextets, uint32_t mask,
                                                       uint8_t* stage) {
  const uint32_t low = mask & 0xFFU;
  const uint32_t high = mask >> 8 & 0xFFU;
  uint64_t lowPlaces = 0;
  uint64_t highPlaces = 0;
  std::memcpy(&lowPlaces, kCompact.places[low].data(), 8);
  std::memcpy(&highPlaces, kCompact.places[high].data(), 8);
  const __m128i places = _mm_add_epi8(
      _mm_set_epi64x(static_cast<long long>(highPlaces), static_cast<long long>(lowPlaces)),
      _mm_set_epi64x(0x0808080808080808LL, 0));
  const __m128i packed = _mm_shuffle_epi8(sextets, places);
  const auto lowCount = static_cast<std::size_t>(std::popcount(low));
  _mm_storel_epi64(reinterpret_cast<__m128i*>(stage), packed);
  _mm_storel_epi64(reinterpret_cast<__m128i*>(stage + lowCount),
                   _mm_unpackhi_epi64(packed, packed));
  return lowCount + static_cast<std::size_t>(std::popcount(high));
}

// Decodes the whole blocks of staged sextets and moves the rest (fewer than a block) to the
// front; returns how many are left.
[[gnu::target("avx2")]] inline std::size_t DecodeStagedAvx2(uint8_t* stage, std::size_t staged,
                                                            const Avx2Constants& k, uint8_t*& out) {
  std::size_t taken = 0;
  for (; staged - taken >= 32; taken += 32) {
    StoreAvx2(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(stage + taken)), k, out);
    out += 24;
  }
  _mm256_storeu_si256(reinterpret_cast<__m256i*>(stage),
                      _mm256_loadu_si256(reinterpret_cast<const __m256i*>(stage + taken)));
  return staged - taken;
}

[[gnu::target("avx2")]] const uint8_t* BulkAvx2(const uint8_t* in, const uint8_t* end,
                                                uint8_t*& out, uint32_t& acc, uint32_t& need) {
  constexpr std::size_t kBlock = 32;
  // Staged sextets are decoded a batch at a time, long after they were stored.
  constexpr std::size_t kBatch = 4 * kBlock;
  const Avx2Constants k = {Broadcast16(kNibbleLow), Broadcast16(kNibbleHigh),
                           Broadcast16(kNibbleOffset), Broadcast16(kGroupBytes)};
  const __m256i slash = _mm256_set1_epi8(0x2F);  // also the nibble mask: bit 5 is ignored
  uint8_t stage[kBatch + 2 * kBlock] = {};
  std::size_t staged = 0;  // below kBatch between blocks
  uint8_t* o = out;
  while (static_cast<std::size_t>(end - in) >= kBlock) {
    const __m256i chars = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(in));
    in += kBlock;
    const __m256i highNibbles = _mm256_and_si256(_mm256_srli_epi32(chars, 4), slash);
    const __m256i lowNibbles = _mm256_and_si256(chars, slash);
    const __m256i bad = _mm256_and_si256(_mm256_shuffle_epi8(k.low, lowNibbles),
                                         _mm256_shuffle_epi8(k.high, highNibbles));
    const auto valid =
        static_cast<uint32_t>(_mm256_movemask_epi8(_mm256_cmpeq_epi8(bad, _mm256_setzero_si256())));
    const __m256i offsets = _mm256_shuffle_epi8(
        k.offset, _mm256_add_epi8(_mm256_cmpeq_epi8(chars, slash), highNibbles));
    const __m256i sextets = _mm256_add_epi8(chars, offsets);
    if (valid == 0xFFFFFFFFU) {
      if (staged == 0) {
        StoreAvx2(sextets, k, o);
        o += 24;
        continue;
      }
      _mm256_storeu_si256(reinterpret_cast<__m256i*>(stage + staged), sextets);
      staged += kBlock;
    } else {
      staged += CompactAvx2(_mm256_castsi256_si128(sextets), valid & 0xFFFFU, stage + staged);
      staged += CompactAvx2(_mm256_extracti128_si256(sextets, 1), valid >> 16, stage + staged);
    }
    if (staged >= kBatch) {
      staged = DecodeStagedAvx2(stage, staged, k, o);
    }
  }
  staged = DecodeStagedAvx2(stage, staged, k, o);
  for (std::size_t i = 0; i < staged; ++i) {
    PushSextet(stage[i], acc, need, o);
  }
  out = o;
  return in;
}

// ---- AVX-512 VBMI: 64 characters at a time ---------------------------------------------------
//
// One 128-entry byte permute translates a block: its entries are the sextets of the characters
// below 128 and 0x80 for every other one, and a character with its own top bit set is skipped
// as well. VBMI2's compress packs the sextets of a noisy block together.

struct Avx512Tables {
  std::array<uint8_t, 128> sextet{};
  std::array<uint8_t, 64> groupBytes{};
};

constexpr Avx512Tables MakeAvx512Tables() {
  Avx512Tables t;
  for (std::size_t c = 0; c < 128; ++c) {
    t.sextet[c] = kDecodeTable[c] == kBase64Skip ? uint8_t{0x80} : kDecodeTable[c];
  }
  for (std::size_t g = 0; g < 16; ++g) {
    t.groupBytes[3 * g] = static_cast<uint8_t>(4 * g + 2);
    t.groupBytes[3 * g + 1] = static_cast<uint8_t>(4 * g + 1);
    t.groupBytes[3 * g + 2] = static_cast<uint8_t>(4 * g);
  }
  return t;
}

constexpr Avx512Tables kAvx512 = MakeAvx512Tables();

#define ZO_AVX512_TARGET gnu::target("avx512f,avx512bw,avx512vbmi,avx512vbmi2")

// Turns 64 sextets into 48 bytes and writes exactly those.
[[ZO_AVX512_TARGET]] inline void StoreAvx512(__m512i sextets, __m512i groupBytes, uint8_t* out) {
  const __m512i pairs = _mm512_maddubs_epi16(sextets, _mm512_set1_epi32(0x01400140));
  const __m512i groups = _mm512_madd_epi16(pairs, _mm512_set1_epi32(0x00011000));
  constexpr __mmask64 kOutputBytes = 0x0000FFFFFFFFFFFFULL;
  const __m512i packed = _mm512_maskz_permutexvar_epi8(kOutputBytes, groupBytes, groups);
  // Two plain stores: a masked store is much slower when the output is not in the cache.
  _mm256_storeu_si256(reinterpret_cast<__m256i*>(out),
                      _mm512_maskz_extracti64x4_epi64(0xFF, packed, 0));
  _mm_storeu_si128(reinterpret_cast<__m128i*>(out + 32),
                   _mm512_maskz_extracti32x4_epi32(0xFF, packed, 2));
}

// Decodes the whole blocks of staged sextets and moves the rest (fewer than a block) to the
// front; returns how many are left.
[[ZO_AVX512_TARGET]] inline std::size_t DecodeStagedAvx512(uint8_t* stage, std::size_t staged,
                                                           __m512i groupBytes, uint8_t*& out) {
  std::size_t taken = 0;
  for (; staged - taken >= 64; taken += 64) {
    StoreAvx512(_mm512_loadu_si512(stage + taken), groupBytes, out);
    out += 48;
  }
  _mm512_storeu_si512(stage, _mm512_loadu_si512(stage + taken));
  return staged - taken;
}

[[ZO_AVX512_TARGET]] const uint8_t* BulkAvx512(const uint8_t* in, const uint8_t* end, uint8_t*& out,
                                               uint32_t& acc, uint32_t& need) {
  constexpr std::size_t kBlock = 64;
  // Staged sextets are decoded a batch at a time, long after they were stored.
  constexpr std::size_t kBatch = 4 * kBlock;
  const __m512i lowHalf = _mm512_loadu_si512(kAvx512.sextet.data());
  const __m512i highHalf = _mm512_loadu_si512(kAvx512.sextet.data() + 64);
  const __m512i groupBytes = _mm512_loadu_si512(kAvx512.groupBytes.data());
  uint8_t stage[kBatch + 2 * kBlock] = {};
  std::size_t staged = 0;  // below kBatch between blocks
  uint8_t* o = out;
  while (static_cast<std::size_t>(end - in) >= kBlock) {
    const __m512i chars = _mm512_loadu_si512(in);
    in += kBlock;
    const __m512i sextets = _mm512_permutex2var_epi8(lowHalf, chars, highHalf);
    const __mmask64 skipped = _mm512_movepi8_mask(_mm512_or_si512(sextets, chars));
    if (skipped == 0) {
      if (staged == 0) {
        StoreAvx512(sextets, groupBytes, o);
        o += 48;
        continue;
      }
      _mm512_storeu_si512(stage + staged, sextets);
      staged += kBlock;
    } else {
      const __mmask64 kept = ~skipped;
      _mm512_storeu_si512(stage + staged, _mm512_maskz_compress_epi8(kept, sextets));
      staged += static_cast<std::size_t>(std::popcount(static_cast<uint64_t>(kept)));
    }
    if (staged >= kBatch) {
      staged = DecodeStagedAvx512(stage, staged, groupBytes, o);
    }
  }
  staged = DecodeStagedAvx512(stage, staged, groupBytes, o);
  for (std::size_t i = 0; i < staged; ++i) {
    PushSextet(stage[i], acc, need, o);
  }
  out = o;
  return in;
}

#undef ZO_AVX512_TARGET

bool CpuHas(Base64Kernel kernel) {
  __builtin_cpu_init();
  switch (kernel) {
    case Base64Kernel::kPortable:
      return true;
    // GCC's builtin gives an int, clang's a bool: the casts are for GCC.
    // NOLINTBEGIN(readability-redundant-casting)
    case Base64Kernel::kAvx2:
      return static_cast<bool>(__builtin_cpu_supports("avx2"));
    case Base64Kernel::kAvx512:
      return static_cast<bool>(__builtin_cpu_supports("avx512f")) &&
             static_cast<bool>(__builtin_cpu_supports("avx512bw")) &&
             static_cast<bool>(__builtin_cpu_supports("avx512vbmi")) &&
             static_cast<bool>(__builtin_cpu_supports("avx512vbmi2"));
      // NOLINTEND(readability-redundant-casting)
  }
  return false;
}

BulkLoop LoopOf(Base64Kernel kernel) {
  switch (kernel) {
    case Base64Kernel::kAvx2:
      return BulkAvx2;
    case Base64Kernel::kAvx512:
      return BulkAvx512;
    case Base64Kernel::kPortable:
      break;
  }
  return BulkPortable;
}

#else  // other processors: the portable loop only

bool CpuHas(Base64Kernel kernel) { return kernel == Base64Kernel::kPortable; }
BulkLoop LoopOf(Base64Kernel) { return BulkPortable; }

#endif

Base64Kernel Fastest() {
  for (const Base64Kernel kernel : {Base64Kernel::kAvx512, Base64Kernel::kAvx2}) {
    if (CpuHas(kernel)) {
      return kernel;
    }
  }
  return Base64Kernel::kPortable;
}

struct ActiveKernel {
  Base64Kernel kernel;
  BulkLoop loop;
};

ActiveKernel& Active() {
  static ActiveKernel active = [] {
    const Base64Kernel kernel = Fastest();
    return ActiveKernel{kernel, LoopOf(kernel)};
  }();
  return active;
}

// Below this many bytes the bulk loop is not worth starting.
constexpr std::size_t kBulkMinimum = 16;

}  // namespace

bool Base64KernelAvailable(Base64Kernel kernel) { return CpuHas(kernel); }

Base64Kernel ActiveBase64Kernel() { return Active().kernel; }

bool UseBase64Kernel(Base64Kernel kernel) {
  if (!CpuHas(kernel)) {
    return false;
  }
  Active() = ActiveKernel{kernel, LoopOf(kernel)};
  return true;
}

const char* Base64KernelName(Base64Kernel kernel) {
  switch (kernel) {
    case Base64Kernel::kAvx2:
      return "avx2";
    case Base64Kernel::kAvx512:
      return "avx512";
    case Base64Kernel::kPortable:
      break;
  }
  return "portable";
}

std::size_t DecodeBase64Part(const uint8_t* input, std::size_t count, uint8_t* output,
                             uint32_t& accumulator, uint32_t& needed) {
  if (count == 0) {
    return 0;
  }
  uint32_t acc = accumulator;
  uint32_t need = needed;
  uint8_t* out = output;
  const uint8_t* in = input;
  const uint8_t* const end = input + count;
  // Complete a group begun by an earlier call; the bulk loop starts at a group boundary.
  while (need != 4 && in != end) {
    StepByte(*in++, acc, need, out);
  }
  if (static_cast<std::size_t>(end - in) >= kBulkMinimum) {
    in = Active().loop(in, end, out, acc, need);
  }
  while (in != end) {
    StepByte(*in++, acc, need, out);
  }
  accumulator = acc;
  needed = need;
  return static_cast<std::size_t>(out - output);
}

std::size_t DecodeBase64End(uint8_t* output, uint32_t accumulator, uint32_t needed) {
  switch (needed) {
    case 1:  // three sextets, 18 bits: two whole bytes and two bits dropped
      output[0] = static_cast<uint8_t>(accumulator >> 10);
      output[1] = static_cast<uint8_t>(accumulator >> 2);
      return 2;
    case 2:  // two sextets, 12 bits: one whole byte and four bits dropped
      output[0] = static_cast<uint8_t>(accumulator >> 4);
      return 1;
    default:  // one sextet or none: nothing whole is left
      return 0;
  }
}

std::string DecodeBase64Text(std::string_view text) {
  std::string result;
  if (text.empty()) {
    return result;
  }
  const std::size_t n = text.size();
  // The most that n characters can yield, ((n + 3) div 4) * 3, written so that it cannot wrap.
  result.resize(n / 4 * 3 + (n % 4 == 0 ? 0 : 3));
  uint32_t accumulator = 0;
  uint32_t needed = 4;
  auto* const out = reinterpret_cast<uint8_t*>(result.data());
  std::size_t written =
      DecodeBase64Part(reinterpret_cast<const uint8_t*>(text.data()), n, out, accumulator, needed);
  written += DecodeBase64End(out + written, accumulator, needed);
  result.resize(written);
  return result;
}

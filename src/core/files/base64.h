// The lenient base64 decoder: every byte outside the standard alphabet ("=" included) is
// skipped wherever it stands, a trailing group of two or three sextets yields one or two
// bytes, and a single left-over sextet is dropped. It never reports an error.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

inline constexpr uint8_t kBase64Skip = 255;

// 256 entries: the 64 alphabet characters map to 0..63, every other byte value to 255.
extern const std::array<uint8_t, 256> Base64DecodeTable;

// Decodes count bytes of input into output, carrying the bit accumulator and the number of
// sextets still needed (1..4) across calls. Writes at most count / 4 * 3 + 3 bytes;
// returns the number written.
std::size_t DecodeBase64Part(const uint8_t* input, std::size_t count, uint8_t* output,
                             uint32_t& accumulator, uint32_t& needed);
// Flushes a trailing group of two or three sextets: writes 0, 1 or 2 bytes; returns how many.
std::size_t DecodeBase64End(uint8_t* output, uint32_t accumulator, uint32_t needed);
// Decodes a whole text.
std::string DecodeBase64Text(std::string_view text);

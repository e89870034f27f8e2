// Decoding one character of UTF-8 text, for the places that look at text character by character
// (file names lower-cased, text escaped for a terminal).
#pragma once

#include <cstddef>
#include <string_view>

namespace zo {

// One character of UTF-8 text: its code point and length, or length 0 for a byte that does not
// start a well-formed sequence (overlong forms, surrogates and values past U+10FFFF included).
struct Utf8Character {
  char32_t code = 0;
  std::size_t length = 0;
};

// The character at the start of `text` (which must not be empty).
inline Utf8Character DecodeUtf8(std::string_view text) {
  const auto byte = [&text](std::size_t i) { return static_cast<unsigned char>(text[i]); };
  const unsigned char lead = byte(0);
  if (lead < 0x80) return {lead, 1};
  std::size_t length = 0;
  char32_t code = 0;
  char32_t smallest = 0;
  if (lead >= 0xC2 && lead <= 0xDF) {
    length = 2, code = lead & 0x1Fu, smallest = 0x80;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    length = 3, code = lead & 0x0Fu, smallest = 0x800;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    length = 4, code = lead & 0x07u, smallest = 0x10000;
  } else {
    return {};
  }
  if (text.size() < length) return {};
  for (std::size_t i = 1; i < length; ++i) {
    if ((byte(i) & 0xC0u) != 0x80u) return {};
    code = (code << 6) | (byte(i) & 0x3Fu);
  }
  if (code < smallest || code > 0x10FFFF || (code >= 0xD800 && code <= 0xDFFF)) return {};
  return {code, length};
}

}  // namespace zo

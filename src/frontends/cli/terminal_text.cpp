#include "terminal_text.h"

#include <cstdio>

namespace cli {
namespace {

void AppendEscape(std::string& out, const char* format, unsigned value) {
  char text[16];
  const int n = std::snprintf(text, sizeof text, format, value);
  if (n > 0) out.append(text, static_cast<std::size_t>(n));
}

bool Continuation(std::string_view text, std::size_t at) {
  return at < text.size() && (static_cast<unsigned char>(text[at]) & 0xC0u) == 0x80u;
}

// The well-formed UTF-8 character at text[at]: its code point and length, or length 0.
struct Character {
  char32_t code = 0;
  std::size_t length = 0;
};

Character Utf8At(std::string_view text, std::size_t at) {
  const auto lead = static_cast<unsigned char>(text[at]);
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
  for (std::size_t i = 1; i < length; ++i) {
    if (!Continuation(text, at + i)) return {};
    code = (code << 6) | (static_cast<unsigned char>(text[at + i]) & 0x3Fu);
  }
  if (code < smallest || code > 0x10FFFF || (code >= 0xD800 && code <= 0xDFFF)) return {};
  return {code, length};
}

bool Reorders(char32_t c) {
  return c == 0x061C || c == 0x200E || c == 0x200F || (c >= 0x202A && c <= 0x202E) ||
         (c >= 0x2066 && c <= 0x2069);
}

}  // namespace

TerminalEncoding SystemTerminalEncoding() {
#ifdef _WIN32
  return TerminalEncoding::kAnsi;
#else
  return TerminalEncoding::kUtf8;
#endif
}

std::string TerminalText(std::string_view text, TerminalEncoding encoding, bool keepNewlines) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t at = 0; at < text.size();) {
    const auto byte = static_cast<unsigned char>(text[at]);
    if (byte < 0x20 || byte == 0x7F) {
      if (byte == '\n' && keepNewlines) {
        out += '\n';
      } else {
        AppendEscape(out, "\\x%02x", byte);
      }
      ++at;
    } else if (byte < 0x80 || encoding == TerminalEncoding::kAnsi) {
      out += text[at];
      ++at;
    } else if (const Character c = Utf8At(text, at); c.length == 0) {
      AppendEscape(out, "\\x%02x", byte);
      ++at;
    } else {
      if (c.code <= 0x9F || Reorders(c.code)) {
        AppendEscape(out, "\\u%04x", static_cast<unsigned>(c.code));
      } else {
        out.append(text.substr(at, c.length));
      }
      at += c.length;
    }
  }
  return out;
}

}  // namespace cli

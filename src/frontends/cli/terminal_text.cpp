/*
 * Goes through the text once from front to back, copying what may be shown and writing the rest as
 * hex escapes. The encoding decides whether bytes from 0x80 up are copied singly or decoded as
 * UTF-8 first.
 */
#include "terminal_text.h"

#include <cstdio>

#include "files/utf8.h"

namespace cli {
namespace {

void AppendEscape(std::string& out, const char* format, unsigned value) {
  char text[16];
  const int n = std::snprintf(text, sizeof text, format, value);
  if (n > 0) out.append(text, static_cast<std::size_t>(n));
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
    } else if (const zo::Utf8Character c = zo::DecodeUtf8(text.substr(at)); c.length == 0) {
      // Only one byte is consumed, so decoding starts afresh at the next one.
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

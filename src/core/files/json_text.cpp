#include "files/json_text.h"

#include <cstdint>
#include <string>
#include <string_view>

#include "files/utf8.h"

namespace zo {

namespace {

constexpr char kHex[] = "0123456789abcdef";

void AppendEscape(std::string& out, unsigned code) {
  out += "\\u";
  for (int shift = 12; shift >= 0; shift -= 4) out += kHex[(code >> shift) & 0xFu];
}

// The value of four hex digits, or -1.
int32_t HexValue(std::string_view digits) {
  int32_t value = 0;
  for (const char c : digits) {
    int32_t digit = -1;
    if (c >= '0' && c <= '9') digit = c - '0';
    if (c >= 'a' && c <= 'f') digit = c - 'a' + 10;
    if (c >= 'A' && c <= 'F') digit = c - 'A' + 10;
    if (digit < 0) return -1;
    value = value * 16 + digit;
  }
  return value;
}

constexpr unsigned kFirstByteEscape = 0xDC80;
constexpr unsigned kLastByteEscape = 0xDCFF;

// The JSON library refuses lone surrogates, so the text it is given has each escaped byte
// (\udc80 to \udcff, not after a high surrogate) as \u0000 and the byte as \u0080 to \u00ff,
// and each \u0000 twice; RestoreBytes undoes it in the parsed value. Text with none of these
// escapes comes back as it is.
std::string ExpandedByteEscapes(std::string_view text) {
  if (text.find("\\u") == std::string_view::npos) return std::string(text);
  std::string out;
  out.reserve(text.size() + 16);
  bool afterHighSurrogate = false;
  std::size_t i = 0;
  while (i < text.size()) {
    if (text[i] != '\\' || i + 1 >= text.size()) {
      out += text[i++];
      afterHighSurrogate = false;
      continue;
    }
    // An escape: two characters, or six for \uXXXX. Taking them whole keeps "\\udc80" (an
    // escaped backslash, then letters) as it is.
    const int32_t code = text[i + 1] == 'u' ? HexValue(text.substr(i + 2, 4)) : -1;
    if (code < 0 || i + 6 > text.size()) {
      out.append(text.substr(i, 2));
      i += 2;
      afterHighSurrogate = false;
      continue;
    }
    const auto value = static_cast<unsigned>(code);
    if (value == 0) {
      out += "\\u0000\\u0000";
    } else if (!afterHighSurrogate && value >= kFirstByteEscape && value <= kLastByteEscape) {
      out += "\\u0000";
      AppendEscape(out, value - kFirstByteEscape + 0x80);
    } else {
      out.append(text.substr(i, 6));
    }
    afterHighSurrogate = value >= 0xD800 && value <= 0xDBFF;
    i += 6;
  }
  return out;
}

// A parsed string with the marks ExpandedByteEscapes left in it turned back into bytes.
std::string RestoredBytes(const std::string& parsed) {
  std::string bytes;
  bytes.reserve(parsed.size());
  for (std::size_t i = 0; i < parsed.size(); ++i) {
    const auto next = [&](std::size_t k) {
      return i + k < parsed.size() ? static_cast<unsigned char>(parsed[i + k]) : 0u;
    };
    const bool mark = parsed[i] == '\0' && i + 1 < parsed.size();
    if (mark && next(1) == 0) {  // \u0000 written twice: one NUL
      bytes += '\0';
      ++i;
    } else if (mark && (next(1) == 0xC2 || next(1) == 0xC3) && i + 2 < parsed.size()) {
      // U+0080 to U+00FF after the mark: that byte.
      bytes += static_cast<char>(((next(1) & 0x03u) << 6) | (next(2) & 0x3Fu));
      i += 2;
    } else {
      bytes += parsed[i];
    }
  }
  return bytes;
}

// Refuses, before anything is parsed, text whose arrays and objects nest deeper than kMaxJsonDepth:
// the parsed value would be walked (here and by whoever reads it) one call a level, and a file of
// a few hundred kilobytes would end the program for want of stack. A bracket inside a string
// does not count.
void RefuseDeepNesting(std::string_view text) {
  std::size_t depth = 0;
  bool inString = false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (inString) {
      if (c == '\\') {
        ++i;
      } else if (c == '"') {
        inString = false;
      }
    } else if (c == '"') {
      inString = true;
    } else if (c == '[' || c == '{') {
      if (++depth > kMaxJsonDepth) {
        throw nlohmann::json::parse_error::create(
            101, i + 1, "nested deeper than " + std::to_string(kMaxJsonDepth) + " levels", nullptr);
      }
    } else if ((c == ']' || c == '}') && depth > 0) {
      --depth;
    }
  }
}

// Every string in a parsed value given its bytes back.
void RestoreBytes(nlohmann::json& value) {
  if (value.is_string()) {
    auto& text = value.get_ref<std::string&>();
    if (text.find('\0') != std::string::npos) text = RestoredBytes(text);
  } else if (value.is_structured()) {
    for (auto& item : value) RestoreBytes(item);
  }
}

}  // namespace

namespace json_text {

void AppendString(std::string& out, std::string_view text, bool asciiOnly) {
  out += '"';
  while (!text.empty()) {
    const Utf8Character c = DecodeUtf8(text);
    if (c.length == 0) {
      AppendEscape(out, kFirstByteEscape - 0x80 + static_cast<unsigned char>(text[0]));
      text.remove_prefix(1);
      continue;
    }
    switch (c.code) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\b':
        out += "\\b";
        break;
      case '\f':
        out += "\\f";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      default:
        if (c.code < 0x20 || (asciiOnly && c.code >= 0x7F && c.code <= 0xFFFF)) {
          AppendEscape(out, c.code);
        } else if (asciiOnly && c.code > 0xFFFF) {
          AppendEscape(out, 0xD800 + ((c.code - 0x10000) >> 10));
          AppendEscape(out, 0xDC00 + ((c.code - 0x10000) & 0x3FF));
        } else {
          out.append(text.substr(0, c.length));
        }
    }
    text.remove_prefix(c.length);
  }
  out += '"';
}

}  // namespace json_text

nlohmann::json ParseJsonText(std::string_view text,
                             const nlohmann::json::parser_callback_t& callback) {
  RefuseDeepNesting(text);
  nlohmann::json value = nlohmann::json::parse(ExpandedByteEscapes(text), callback);
  RestoreBytes(value);
  return value;
}

}  // namespace zo

// JSON text that keeps every byte. Serial numbers, descriptions and paths come from instruments
// and file systems as bytes, not always UTF-8. A string that is UTF-8 is written as the JSON
// library writes it. A byte that is not part of well-formed UTF-8 is written as the escape of a
// lone low surrogate, \udc80 to \udcff for the bytes 0x80 to 0xff: the convention other tools
// read too (a lone surrogate cannot stand for a character, so no text is taken for another).
// Reading gives the bytes back, so a backup or an audit line names the very serial number and
// path it was written with.
#pragma once

#include <cstddef>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

namespace zo {

namespace json_text {

// `text` as a JSON string, quotes included, appended to `out`; asciiOnly escapes every character
// past U+007E as the JSON library's ensure_ascii does.
void AppendString(std::string& out, std::string_view text, bool asciiOnly);

template <class Json>
void Append(std::string& out, const Json& value, int indent, bool asciiOnly, int depth) {
  const bool object = value.is_object();
  if ((!object && !value.is_array()) || value.empty()) {
    if (value.is_string()) {
      AppendString(out, value.template get_ref<const std::string&>(), asciiOnly);
    } else {
      out += value.dump();
    }
    return;
  }
  const auto newLine = [&](int level) {
    if (indent < 0) return;
    out += '\n';
    out.append(static_cast<std::size_t>(indent) * static_cast<std::size_t>(level), ' ');
  };
  out += object ? '{' : '[';
  bool first = true;
  for (auto it = value.begin(); it != value.end(); ++it) {
    if (!first) out += ',';
    first = false;
    newLine(depth + 1);
    if (object) {
      AppendString(out, it.key(), asciiOnly);
      out += indent < 0 ? ":" : ": ";
    }
    Append(out, *it, indent, asciiOnly, depth + 1);
  }
  newLine(depth);
  out += object ? '}' : ']';
}

}  // namespace json_text

// The value as JSON text: indent < 0 on one line, else that many spaces a level, as the JSON
// library's dump(indent, ' ', asciiOnly) writes it, and bytes that are not UTF-8 kept as above.
template <class Json>
std::string JsonText(const Json& value, int indent, bool asciiOnly) {
  std::string out;
  json_text::Append(out, value, indent, asciiOnly, 0);
  return out;
}

// How deep arrays and objects may nest in a document read: ours nest three levels at most.
inline constexpr std::size_t kMaxJsonDepth = 64;

// The library's parse of text that may hold escaped bytes, every string given its bytes back;
// `callback` as the library's parse takes it. Throws the library's parse_error as its parse does,
// and for text nested deeper than kMaxJsonDepth.
nlohmann::json ParseJsonText(std::string_view text,
                             const nlohmann::json::parser_callback_t& callback = nullptr);

}  // namespace zo

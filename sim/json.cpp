#include "json.h"

#include <cstddef>
#include <set>
#include <string>
#include <vector>

namespace zosim::json {
namespace {

constexpr int kMaxDepth = 64;

// The document with every byte of 0x80 and above written as a \u00XX escape, so that the parser
// (which wants UTF-8) takes any byte; `origin` maps each output position to its input position.
// Outside strings such an escape is as much a syntax error as the raw byte was.
std::string EscapeHighBytes(std::string_view text, std::vector<std::size_t>& origin) {
  static constexpr char kDigits[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(text.size());
  origin.clear();
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto b = static_cast<unsigned char>(text[i]);
    if (b < 0x80) {
      out.push_back(text[i]);
      origin.push_back(i);
      continue;
    }
    for (const char c : {'\\', 'u', '0', '0', kDigits[b >> 4], kDigits[b & 0xF]}) {
      out.push_back(c);
      origin.push_back(i);
    }
  }
  origin.push_back(text.size());
  return out;
}

// The parser's UTF-8 back to bytes: every code point is one byte, since only escapes above \u00FF
// can give larger ones.
std::string ToBytes(const std::string& utf8) {
  std::string out;
  out.reserve(utf8.size());
  for (std::size_t i = 0; i < utf8.size(); ++i) {
    const auto b = static_cast<unsigned char>(utf8[i]);
    if (b < 0x80) {
      out.push_back(utf8[i]);
    } else if ((b & 0xE0) == 0xC0 && b <= 0xC3 && i + 1 < utf8.size()) {
      out.push_back(static_cast<char>(((b & 0x03) << 6) | (utf8[i + 1] & 0x3F)));
      ++i;
    } else {
      throw ParseError("JSON error: \\u escapes above \\u00FF are not allowed: texts are bytes");
    }
  }
  return out;
}

// "JSON error at line L, column C: <what>", with the position in the caller's text and the
// parser's wording made plainer where it names only one of the tokens it would have taken.
std::string Describe(const nlohmann::json::parse_error& e, std::string_view text,
                     const std::vector<std::size_t>& origin) {
  std::string what = e.what();
  const std::size_t colon = what.find(": ");
  if (colon != std::string::npos) what.erase(0, colon + 2);
  for (const auto& [from, to] :
       {std::pair<std::string, std::string>{"expected ']'", "expected ',' or ']'"},
        std::pair<std::string, std::string>{"expected '}'", "expected ',' or '}'"}}) {
    const std::size_t at = what.find(from);
    if (at != std::string::npos) what.replace(at, from.size(), to);
  }
  // e.byte counts the characters read, the offending one included.
  std::size_t pos = e.byte == 0 ? 0 : e.byte - 1;
  pos = origin[pos < origin.size() ? pos : origin.size() - 1];
  std::size_t line = 1;
  std::size_t column = 1;
  for (std::size_t i = 0; i < pos && i < text.size(); ++i) {
    if (text[i] == '\n') {
      ++line;
      column = 1;
    } else {
      ++column;
    }
  }
  return "JSON error at line " + std::to_string(line) + ", column " + std::to_string(column) +
         ": " + what;
}

}  // namespace

Value Parse(std::string_view text, Value* partial) {
  if (partial != nullptr) *partial = Value::object();
  std::vector<std::size_t> origin;
  const std::string escaped = EscapeHighBytes(text, origin);
  std::vector<std::set<std::string>> names;  // the member names of each open object
  std::string topKey;
  const auto callback = [&](int depth, nlohmann::json::parse_event_t event, Value& parsed) {
    using Event = nlohmann::json::parse_event_t;
    switch (event) {
      case Event::object_start:
        if (depth >= kMaxDepth) throw ParseError("JSON error: nesting too deep");
        names.emplace_back();
        break;
      case Event::array_start:
        if (depth >= kMaxDepth) throw ParseError("JSON error: nesting too deep");
        break;
      case Event::object_end:
        names.pop_back();
        break;
      case Event::key: {
        std::string name = ToBytes(parsed.get<std::string>());
        if (!names.back().insert(name).second) {
          throw ParseError("JSON error: duplicate member \"" + name + "\"");
        }
        if (depth == 1) topKey = name;
        break;
      }
      case Event::value:
        if (parsed.is_string()) parsed = ToBytes(parsed.get<std::string>());
        if (depth == 1 && names.size() == 1 && partial != nullptr && !parsed.is_structured()) {
          (*partial)[topKey] = parsed;
        }
        break;
      case Event::array_end:
        break;
    }
    return true;
  };
  try {
    return Value::parse(escaped.begin(), escaped.end(), callback);
  } catch (const nlohmann::json::parse_error& e) {
    throw ParseError(Describe(e, text, origin));
  }
}

const char* KindName(const Value& v) {
  switch (v.type()) {
    case Value::value_t::null:
      return "null";
    case Value::value_t::boolean:
      return "a boolean";
    case Value::value_t::number_integer:
    case Value::value_t::number_unsigned:
    case Value::value_t::number_float:
      return "a number";
    case Value::value_t::string:
      return "a string";
    case Value::value_t::array:
      return "a list";
    case Value::value_t::object:
      return "an object";
    default:
      return "a value";
  }
}

}  // namespace zosim::json

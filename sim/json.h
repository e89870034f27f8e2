// A small, strict JSON reader for the simulator's scenario files.
// Strings are byte strings: \uXXXX escapes name one byte (0000 to 00FF); other bytes are taken as
// they stand. Numbers keep their text; integers that fit 64 bits are also available as such.
#pragma once

#include <cstddef>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace zosim::json {

struct Member;

struct Value {
  enum class Kind { kNull, kBool, kNumber, kString, kArray, kObject };
  Kind kind = Kind::kNull;
  bool boolean = false;
  bool isInteger = false;  // a number without fraction or exponent that fits int64_t
  int64_t integer = 0;
  std::string text;  // a string's bytes, or a number's literal
  std::vector<Value> items;
  std::vector<Member> members;  // in document order; names are unique
};

struct Member {
  std::string name;
  Value value;
};

class ParseError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Parses one complete document. On an error, raises ParseError naming line and column; if the
// document is an object, `partial` (when given) then holds the top-level members read before it.
Value Parse(std::string_view text, Value* partial = nullptr);

// A value's kind as a word for messages ("string", "an object", ...).
const char* KindName(Value::Kind kind);

}  // namespace zosim::json

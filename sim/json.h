// Strict reading of the simulator's scenario files, on nlohmann-json.
// Strings are byte strings: \uXXXX escapes name one byte (0000 to 00FF); other bytes are taken as
// they stand. A duplicate member name refuses the document.
#pragma once

#include <nlohmann/json.hpp>
#include <stdexcept>
#include <string_view>

namespace zosim::json {

using Value = nlohmann::json;

class ParseError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Parses one complete document. On an error, raises ParseError; if the document is an object,
// `partial` (when given) then holds the top-level members with plain values read before it.
Value Parse(std::string_view text, Value* partial = nullptr);

// A value's kind as words for messages ("a string", "an object", ...).
const char* KindName(const Value& v);

}  // namespace zosim::json

#include "json.h"

#include <limits>

namespace zosim::json {
namespace {

constexpr int kMaxDepth = 64;

class Parser {
 public:
  explicit Parser(std::string_view text) : text_(text) {}

  Value Document(Value* partial) {
    SkipSpace();
    Value result;
    if (Peek() == '{') {
      // Members go straight into the caller's object, so that they survive a later error.
      Value& target = partial != nullptr ? *partial : result;
      ParseObject(target, 0);
      if (partial != nullptr) result = *partial;
    } else {
      result = ParseValue(0);
    }
    SkipSpace();
    if (pos_ != text_.size()) Fail("unexpected text after the end of the document");
    return result;
  }

 private:
  [[noreturn]] void Fail(const std::string& what) const {
    std::size_t line = 1;
    std::size_t column = 1;
    for (std::size_t i = 0; i < pos_ && i < text_.size(); ++i) {
      if (text_[i] == '\n') {
        ++line;
        column = 1;
      } else {
        ++column;
      }
    }
    throw ParseError("JSON error at line " + std::to_string(line) + ", column " +
                     std::to_string(column) + ": " + what);
  }

  int Peek() const { return pos_ < text_.size() ? static_cast<unsigned char>(text_[pos_]) : -1; }

  void SkipSpace() {
    while (pos_ < text_.size() && (text_[pos_] == ' ' || text_[pos_] == '\t' ||
                                   text_[pos_] == '\n' || text_[pos_] == '\r')) {
      ++pos_;
    }
  }

  void Expect(char c) {
    if (Peek() != static_cast<unsigned char>(c)) Fail(std::string("expected '") + c + "'");
    ++pos_;
  }

  void ExpectWord(std::string_view word) {
    if (text_.substr(pos_, word.size()) != word) Fail("unknown literal");
    pos_ += word.size();
  }

  Value ParseValue(int depth) {
    if (depth > kMaxDepth) Fail("nesting too deep");
    Value v;
    switch (Peek()) {
      case '{':
        ParseObject(v, depth);
        break;
      case '[':
        ParseArray(v, depth);
        break;
      case '"':
        v.kind = Value::Kind::kString;
        v.text = ParseString();
        break;
      case 't':
        ExpectWord("true");
        v.kind = Value::Kind::kBool;
        v.boolean = true;
        break;
      case 'f':
        ExpectWord("false");
        v.kind = Value::Kind::kBool;
        break;
      case 'n':
        ExpectWord("null");
        break;
      case -1:
        Fail("unexpected end of the document");
      default:
        if (Peek() == '-' || (Peek() >= '0' && Peek() <= '9')) {
          ParseNumber(v);
        } else {
          Fail("unexpected character");
        }
    }
    return v;
  }

  void ParseObject(Value& v, int depth) {
    v.kind = Value::Kind::kObject;
    Expect('{');
    SkipSpace();
    if (Peek() == '}') {
      ++pos_;
      return;
    }
    for (;;) {
      SkipSpace();
      if (Peek() != '"') Fail("expected a member name in double quotes");
      const std::size_t namePos = pos_;
      std::string name = ParseString();
      for (const Member& m : v.members) {
        if (m.name == name) {
          pos_ = namePos;
          Fail("duplicate member \"" + name + "\"");
        }
      }
      SkipSpace();
      Expect(':');
      SkipSpace();
      Value item = ParseValue(depth + 1);
      v.members.push_back(Member{std::move(name), std::move(item)});
      SkipSpace();
      if (Peek() == ',') {
        ++pos_;
        continue;
      }
      if (Peek() == '}') {
        ++pos_;
        return;
      }
      Fail("expected ',' or '}'");
    }
  }

  void ParseArray(Value& v, int depth) {
    v.kind = Value::Kind::kArray;
    Expect('[');
    SkipSpace();
    if (Peek() == ']') {
      ++pos_;
      return;
    }
    for (;;) {
      SkipSpace();
      v.items.push_back(ParseValue(depth + 1));
      SkipSpace();
      if (Peek() == ',') {
        ++pos_;
        continue;
      }
      if (Peek() == ']') {
        ++pos_;
        return;
      }
      Fail("expected ',' or ']'");
    }
  }

  static int HexDigit(int c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  }

  std::string ParseString() {
    Expect('"');
    std::string out;
    for (;;) {
      const int c = Peek();
      if (c == -1) Fail("unterminated string");
      if (c == '"') {
        ++pos_;
        return out;
      }
      if (c < 0x20) Fail("control character in a string (write it as \\u00XX)");
      if (c != '\\') {
        out.push_back(static_cast<char>(c));
        ++pos_;
        continue;
      }
      ++pos_;
      const int e = Peek();
      ++pos_;
      switch (e) {
        case '"':
          out.push_back('"');
          break;
        case '\\':
          out.push_back('\\');
          break;
        case '/':
          out.push_back('/');
          break;
        case 'b':
          out.push_back('\b');
          break;
        case 'f':
          out.push_back('\f');
          break;
        case 'n':
          out.push_back('\n');
          break;
        case 'r':
          out.push_back('\r');
          break;
        case 't':
          out.push_back('\t');
          break;
        case 'u': {
          int code = 0;
          for (int i = 0; i < 4; ++i) {
            const int d = HexDigit(Peek());
            if (d < 0) Fail("\\u needs four hex digits");
            code = code * 16 + d;
            ++pos_;
          }
          if (code > 0xFF) {
            pos_ -= 6;
            Fail("\\u escapes above \\u00FF are not allowed: texts are bytes");
          }
          out.push_back(static_cast<char>(code));
          break;
        }
        default:
          pos_ -= 2;
          Fail("unknown escape in a string");
      }
    }
  }

  bool AtDigit() const { return Peek() >= '0' && Peek() <= '9'; }

  // One or more digits.
  void Digits() {
    if (!AtDigit()) Fail("malformed number");
    while (AtDigit()) ++pos_;
  }

  void ParseNumber(Value& v) {
    const std::size_t start = pos_;
    bool integral = true;
    if (Peek() == '-') ++pos_;
    if (Peek() == '0') {
      ++pos_;
    } else {
      Digits();
    }
    if (Peek() == '.') {
      integral = false;
      ++pos_;
      Digits();
    }
    if (Peek() == 'e' || Peek() == 'E') {
      integral = false;
      ++pos_;
      if (Peek() == '+' || Peek() == '-') ++pos_;
      Digits();
    }
    v.kind = Value::Kind::kNumber;
    v.text = std::string(text_.substr(start, pos_ - start));
    if (integral) v.isInteger = ToInteger(v.text, v.integer);
  }

  // An integer literal's value, when it fits.
  static bool ToInteger(std::string_view literal, int64_t& result) {
    // Accumulate as a negative number, which has the larger range.
    const bool negative = literal[0] == '-';
    int64_t value = 0;
    for (std::size_t i = negative ? 1 : 0; i < literal.size(); ++i) {
      const int digit = literal[i] - '0';
      if (value < (std::numeric_limits<int64_t>::min() + digit) / 10) return false;
      value = value * 10 - digit;
    }
    if (!negative) {
      if (value == std::numeric_limits<int64_t>::min()) return false;
      value = -value;
    }
    result = value;
    return true;
  }

  std::string_view text_;
  std::size_t pos_ = 0;
};

}  // namespace

Value Parse(std::string_view text, Value* partial) {
  if (partial != nullptr) *partial = Value{};
  return Parser(text).Document(partial);
}

const char* KindName(Value::Kind kind) {
  switch (kind) {
    case Value::Kind::kNull:
      return "null";
    case Value::Kind::kBool:
      return "a boolean";
    case Value::Kind::kNumber:
      return "a number";
    case Value::Kind::kString:
      return "a string";
    case Value::Kind::kArray:
      return "a list";
    case Value::Kind::kObject:
      return "an object";
  }
  return "a value";
}

}  // namespace zosim::json

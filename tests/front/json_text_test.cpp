// JSON text that keeps bytes which are not UTF-8: written as the library writes UTF-8, read back
// byte for byte.
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "files/json_text.h"

namespace {

using OrderedJson = nlohmann::ordered_json;

// Texts that must read back as they were written, in both ways of writing.
std::vector<std::string> Texts() {
  return {
      "",
      "KR7N2P64",
      "quote \" backslash \\ slash / tab \t line \n nul " + std::string(1, '\0') + " end",
      "\x7f and \x01",
      "Gr\xc3\xbc\xc3\x9f \xe2\x82\xac \xf0\x9f\x98\x80",  // two, three and four bytes a character
      std::string("KR7N\xff") + "64",                      // a byte that starts nothing
      "\xc3",                                              // a character cut short at the end
      "\xc3(",                                             // ... and before another
      "\xed\xa0\x80",                                      // an encoded surrogate is no UTF-8
      "\xc0\xaf",                                          // an overlong slash
      "/home/u/\xe9t\xe9/backup.json",                     // Latin-1 in a path
      "\\udcff is written, not escaped",                   // the escape's letters as text
      std::string(1, '\0') + "\xc3\xbf",                   // a NUL before U+00FF
      std::string(1, '\0') + "\xff" + "\x80"};             // a NUL before bytes
}

TEST(JsonText, EveryTextReadsBackByteForByte) {
  for (const bool asciiOnly : {true, false}) {
    for (const std::string& text : Texts()) {
      OrderedJson doc;
      doc["serial"] = text;
      doc["list"] = OrderedJson::array({text, 1, nullptr});
      doc["nested"] = {{"path", text}};
      const std::string written = zo::JsonText(doc, asciiOnly ? -1 : 2, asciiOnly);
      const nlohmann::json back = zo::ParseJsonText(written);
      EXPECT_EQ(back["serial"], text) << written;
      EXPECT_EQ(back["list"][0], text) << written;
      EXPECT_EQ(back["nested"]["path"], text) << written;
      if (asciiOnly) {
        for (const char c : written) EXPECT_LT(static_cast<unsigned char>(c), 0x80) << written;
      }
    }
  }
}

TEST(JsonText, BytesAreLoneLowSurrogatesAndUtf8IsWrittenAsTheLibraryWritesIt) {
  EXPECT_EQ(zo::JsonText(OrderedJson(std::string("KR7N\xff") + "64"), -1, true),
            "\"KR7N\\udcff64\"");
  EXPECT_EQ(zo::JsonText(OrderedJson("\xc3\xa9\xe9"), -1, false), "\"\xc3\xa9\\udce9\"");
  const OrderedJson doc = {{"a", OrderedJson::array()},
                           {"b", OrderedJson::object()},
                           {"c", {1, 2.5, true, nullptr, "x"}},
                           {"d", {{"e", "Gr\xc3\xbc\xc3\x9f \xf0\x9f\x98\x80 \x7f\x01\"\\/"}}},
                           {"f", -3}};
  for (const int indent : {-1, 0, 2, 4}) {
    for (const bool asciiOnly : {true, false}) {
      EXPECT_EQ(zo::JsonText(doc, indent, asciiOnly), doc.dump(indent, ' ', asciiOnly))
          << indent << asciiOnly;
    }
  }
}

TEST(JsonText, OnlyALoneLowSurrogateOfAByteIsTakenForOne) {
  // A pair stays a character; a lone surrogate outside the bytes' range is still an error; an
  // escaped backslash before the letters leaves them letters.
  EXPECT_EQ(zo::ParseJsonText(R"("\ud83d\ude00")"), "\xf0\x9f\x98\x80");
  EXPECT_EQ(zo::ParseJsonText(R"("\uDCFF")"), "\xff");
  EXPECT_EQ(zo::ParseJsonText(R"("\\udcff")"), "\\udcff");
  EXPECT_EQ(zo::ParseJsonText(R"("\u0000\u00ff")"), std::string(1, '\0') + "\xc3\xbf");
  EXPECT_THROW(zo::ParseJsonText(R"("\udc7f")"), nlohmann::json::parse_error);
  EXPECT_THROW(zo::ParseJsonText(R"("\ud800")"), nlohmann::json::parse_error);
}

}  // namespace

// A document nested deeper than any of ours is refused before it is parsed, as a parse error: a
// crafted backup, temporary file or audit line of a few hundred kilobytes ended the program for
// want of stack. Brackets inside strings do not count.
TEST(JsonText, DeepNestingIsAParseErrorNeverACrash) {
  const auto nested = [](std::size_t levels, char open, char close) {
    return std::string(levels, open) + std::string(levels, close);
  };
  struct Case {
    const char* name;
    std::string text;
    bool refused;
  };
  const std::vector<Case> cases = {
      {"arrays at the limit", nested(zo::kMaxJsonDepth, '[', ']'), false},
      {"arrays one deeper", nested(zo::kMaxJsonDepth + 1, '[', ']'), true},
      {"200000 arrays", nested(200000, '[', ']'), true},
      {"objects one deeper",
       [] {
         std::string t;
         for (std::size_t i = 0; i <= zo::kMaxJsonDepth; ++i) t += "{\"a\":";
         return t + "1" + std::string(zo::kMaxJsonDepth + 1, '}');
       }(),
       true},
      {"brackets in a string", "[\"" + std::string(100000, '[') + "\\\"[\"]", false},
      {"unclosed and deep", std::string(100000, '['), true},
  };
  for (const Case& c : cases) {
    if (c.refused) {
      EXPECT_THROW(zo::ParseJsonText(c.text), nlohmann::json::parse_error) << c.name;
    } else {
      EXPECT_NO_THROW(zo::ParseJsonText(c.text)) << c.name;
    }
  }
}

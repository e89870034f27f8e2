// The audit log is read from its end in pieces: every line comes back, last first, whatever
// piece boundary it crosses, and a line too long to be ours is passed over whole.
#include "files/lines_from_end.h"

#include <gtest/gtest.h>

#include <cctype>
#include <ostream>
#include <string>
#include <vector>

#include "sim_fixture.h"

namespace {

// Writes each case's text to a log file, reads it back through zo::LinesFromTheEnd until Next
// returns false, and compares the lines collected with the expected list, order included; a
// separate test covers a file that does not exist.
struct LinesCase {
  const char* name;
  std::string text;
  std::vector<std::string> lines;  // last first
};

void PrintTo(const LinesCase& c, std::ostream* out) { *out << c.name; }

// Line lengths vary with the digits of the number, from 47 to 50 bytes with the line end; 4000
// lines make 198890 bytes.
std::string Numbered(int count) {
  std::string text;
  for (int i = 0; i < count; ++i) text += "line " + std::to_string(i) + std::string(40, '.') + "\n";
  return text;
}

std::vector<std::string> NumberedBackwards(int count) {
  // Numbered ends its text with a line end, so the empty string after it comes back first.
  std::vector<std::string> lines{""};
  for (int i = count - 1; i >= 0; --i)
    lines.push_back("line " + std::to_string(i) + std::string(40, '.'));
  return lines;
}

// Holds no line end itself, so each case decides what surrounds it.
std::string TooLong() {
  return std::string(zo::LinesFromTheEnd::kLongestLine + 3 * zo::LinesFromTheEnd::kPiece, 'x');
}

class LinesBack : public simfix::SimTest, public ::testing::WithParamInterface<LinesCase> {};

TEST_P(LinesBack, ComeLastFirst) {
  const LinesCase& c = GetParam();
  const auto path = simfix::TestDir() / "log.txt";
  simfix::WriteFile(path, c.text);
  zo::LinesFromTheEnd lines(path.string());
  std::vector<std::string> got;
  for (std::string line; lines.Next(line);) got.push_back(line);
  EXPECT_EQ(got, c.lines);
}

// Only "\n" separates lines, so a "\r" stays in the text. An empty file gives one empty line, but
// a lone overlong line gives none.
INSTANTIATE_TEST_SUITE_P(
    Log, LinesBack,
    ::testing::Values(LinesCase{"without a last line end", "a\nb\nc", {"c", "b", "a"}},
                      LinesCase{"with one, and a Windows line end", "a\r\nb\n", {"", "b", "a\r"}},
                      LinesCase{"empty", "", {""}},
                      LinesCase{"across many pieces", Numbered(4000), NumberedBackwards(4000)},
                      LinesCase{"a line too long between two",
                                "first\n" + TooLong() + "\nlast",
                                {"last", "first"}},
                      LinesCase{"a line too long first", TooLong() + "\nlast\n", {"", "last"}},
                      LinesCase{"only a line too long", TooLong(), {}}),
    [](const ::testing::TestParamInfo<LinesCase>& param) {
      std::string name;
      // GoogleTest parameter names can't contain spaces or commas; the cast keeps isalnum defined
      // for negative char values.
      for (const char ch : std::string(param.param.name))
        name += std::isalnum(static_cast<unsigned char>(ch)) != 0 ? ch : '_';
      return name;
    });

TEST(LinesBackFromAMissingFile, Raise) {
  EXPECT_ANY_THROW(zo::LinesFromTheEnd((simfix::TestDir() / "no-such.log").string()));
}

}  // namespace

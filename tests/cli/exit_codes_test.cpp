// The exit codes are one list in the program; the README's table and "worst to best" order, the
// manual page's EXIT STATUS and --help must say what that list says.
#include <gtest/gtest.h>

#include <filesystem>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "cli.h"
#include "cli_support.h"
#include "platform.h"

namespace {

// Compares the program's own list of exit codes with what its documents and --help say.
// ProgramCodes() expands that list into the reference vector, and small parsers turn the README,
// the guide and the manual page into vectors of the same kind. Comparing whole vectors makes order
// and repeats count as well as membership. Two further tests check that the ranking from worst to
// best agrees with WorseExit() and that the help output names the codes.
std::vector<int> ProgramCodes() {
  std::vector<int> codes;
// The list macro applies this one to its entries; only the number is kept, in the order of the
// list.
#define ZO_CLI_EXIT_CODE(name, code, severity, help) codes.push_back(code);
  ZO_CLI_EXIT_CODES(ZO_CLI_EXIT_CODE)
#undef ZO_CLI_EXIT_CODE
  return codes;
}

std::string Document(const char* name) {
  // Found from the test program's own location, so the working directory does not matter.
  const std::filesystem::path folder =
      std::filesystem::path(plat::ExecutablePath()).parent_path() / "cli-documents";
  return simfix::ReadFile(folder / name);
}

std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) {
    // Drops the CR of a CR LF ending, so the parsers can compare whole lines.
    if (!line.empty() && line.back() == '\r') line.pop_back();
    lines.push_back(line);
  }
  return lines;
}

// The codes of the rows of the Markdown table under the header "| Exit code | Meaning |".
std::vector<int> MarkdownTableCodes(const std::string& text) {
  std::vector<int> codes;
  bool inTable = false;
  // The first cell must hold digits alone, so the dashed row under the header is passed over
  // without ending the table.
  const std::regex row(R"(^\|\s*(\d+)\s*\|)");
  for (const std::string& line : Lines(text)) {
    if (line.rfind("| Exit code |", 0) == 0) {
      inTable = true;
      continue;
    }
    if (!inTable) continue;
    // The first line without a leading bar ends the reading; a later table is not looked at.
    if (line.rfind('|', 0) != 0) break;
    std::smatch m;
    if (std::regex_search(line, m, row)) codes.push_back(std::stoi(m[1]));
  }
  return codes;
}

// The codes of the manual page's EXIT STATUS section ("*N*<tab>...").
std::vector<int> ManualCodes(const std::string& text) {
  std::vector<int> codes;
  bool inSection = false;
  const std::regex row(R"(^\*(\d+)\*\t)");
  for (const std::string& line : Lines(text)) {
    // A "## " line does not match, so a subsection stays within its section, while the next top
    // heading ends it.
    if (line.rfind("# ", 0) == 0) {
      inSection = line == "# EXIT STATUS";
      continue;
    }
    std::smatch m;
    if (inSection && std::regex_search(line, m, row)) codes.push_back(std::stoi(m[1]));
  }
  return codes;
}

// The README's "(7, 6, ... 0 from worst to best)".
std::vector<int> ReadmeWorstFirst(const std::string& text) {
  // Line breaks become blanks so that a list wrapped inside its parentheses is still matched.
  std::string flat = text;
  for (char& c : flat) {
    if (c == '\n' || c == '\r') c = ' ';
  }
  std::smatch m;
  const std::regex order(R"(\(([\d, ]+) from\s+worst to best\))");
  std::vector<int> codes;
  if (!std::regex_search(flat, m, order)) return codes;
  std::istringstream in(m[1].str());
  // Splitting "7, 6" gives "7" and " 6"; stoi skips the leading blank.
  for (std::string item; std::getline(in, item, ',');) codes.push_back(std::stoi(item));
  return codes;
}

TEST(ExitCodes, TheDocumentsListEveryCodeOfTheProgramAndNoOther) {
  const std::vector<int> codes = ProgramCodes();
  const std::string readme = Document("README.md");
  EXPECT_EQ(MarkdownTableCodes(readme), codes) << "README.md's exit-code table";
  EXPECT_EQ(ReadmeWorstFirst(readme), cli::ExitCodesWorstFirst()) << "README.md's order";
  EXPECT_EQ(ManualCodes(Document("zoconfig-cli.1.scd")), codes) << "the manual page";
  // docs/cli.md points to the README for the codes; a table of its own must agree too.
  const std::vector<int> guide = MarkdownTableCodes(Document("cli.md"));
  if (!guide.empty()) {
    EXPECT_EQ(guide, codes) << "docs/cli.md's exit-code table";
  }
}

TEST(ExitCodes, TheWorstOfSeveralWins) {
  const std::vector<int> order = cli::ExitCodesWorstFirst();
  ASSERT_EQ(order.size(), ProgramCodes().size());
  EXPECT_EQ(order.front(), cli::kExitPartlyWritten);
  EXPECT_EQ(order.back(), cli::kExitOk);
  for (std::size_t worse = 0; worse < order.size(); ++worse) {
    // Starting at worse itself includes a code paired with itself: three codes give six pairs.
    // Both argument orders are tried, as the result must not depend on them.
    for (std::size_t better = worse; better < order.size(); ++better) {
      EXPECT_EQ(cli::WorseExit(order[worse], order[better]), order[worse]);
      EXPECT_EQ(cli::WorseExit(order[better], order[worse]), order[worse]);
    }
  }
}

class ExitCodesHelp : public simfix::SimTest {};

TEST_F(ExitCodesHelp, HelpNamesEveryCode) {
  const clitest::CliRun run = clitest::RunCli({"--help"});
  ASSERT_EQ(run.exitCode, 0);
  std::string flat = run.out;
  // One blank replaces one line-break character, so the help text is found across wrapped lines
  // only if they carry no indentation.
  for (char& c : flat) {
    if (c == '\n' || c == '\r') c = ' ';
  }
  const std::string help = cli::ExitCodeHelp();
  for (const int code : ProgramCodes()) {
    // The separators on both sides keep a code from matching inside a longer number: ", 1 " is not
    // found in ", 10 ". Code 0 is expected first, after the colon.
    const std::string item = (code == 0 ? ": " : ", ") + std::to_string(code) + " ";
    EXPECT_NE(help.find(item), std::string::npos) << code << ": " << help;
  }
  EXPECT_NE(flat.find(cli::ExitCodeHelp()), std::string::npos) << run.out;
}

}  // namespace

// The write session's outcomes are one list in the program (zo::Outcome and its names); the
// command-line guide's list of outcomes must name each of them, and no write outcome besides.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include "platform.h"
#include "services/write_session.h"
#include "sim_fixture.h"

namespace {

// docs/cli.md, copied beside the test program (found there under Wine as well).
std::string Guide() {
  return simfix::ReadFile(std::filesystem::path(plat::ExecutablePath()).parent_path() /
                          "services-documents" / "cli.md");
}

// The names of the paragraph that starts "Outcomes:": the `quoted` words outside parentheses
// (inside them are the commands and options an outcome is for).
std::vector<std::string> OutcomesListed(const std::string& guide) {
  std::vector<std::string> names;
  const std::size_t start = guide.find("\nOutcomes:");
  if (start == std::string::npos) return names;
  const std::string paragraph = guide.substr(start, guide.find("\n\n", start + 1) - start);
  int depth = 0;
  for (std::size_t i = 0; i < paragraph.size(); ++i) {
    const char c = paragraph[i];
    if (c == '`') {
      const std::size_t close = paragraph.find('`', i + 1);
      if (close == std::string::npos) break;
      if (depth == 0) names.push_back(paragraph.substr(i + 1, close - i - 1));
      i = close;
    } else if (c == '(') {
      ++depth;
    } else if (c == ')') {
      --depth;
    }
  }
  return names;
}

TEST(OutcomeNames, TheGuideListsEveryWriteOutcomeAndNoOther) {
  // The command-line program's outcomes that are no write session's.
  const std::set<std::string> commandOutcomes = {"ok", "changes_pending", "no_device",
                                                 "usage_error", "error"};
  const std::vector<std::string> listed = OutcomesListed(Guide());
  ASSERT_FALSE(listed.empty()) << "docs/cli.md has no paragraph \"Outcomes: ...\"";
  std::set<std::string> names;
  for (int i = static_cast<int>(zo::Outcome::kApplied);
       i <= static_cast<int>(zo::Outcome::kWriting); ++i) {
    const std::string name = zo::OutcomeName(static_cast<zo::Outcome>(i));
    EXPECT_TRUE(names.insert(name).second) << name << " names two outcomes";
    EXPECT_EQ(commandOutcomes.count(name), 0u) << name;
    EXPECT_NE(std::find(listed.begin(), listed.end(), name), listed.end())
        << name << " is missing from docs/cli.md's outcomes";
  }
  for (const std::string& name : listed) {
    EXPECT_TRUE(names.count(name) == 1 || commandOutcomes.count(name) == 1)
        << "docs/cli.md names the outcome " << name << ", which the program does not have";
  }
}

}  // namespace

// A file that is no configuration is not applied: plan and apply refuse a configuration file whose
// decoded text gives no four Y/N flags (exit 3, naming what was found) unless --force, the doctor
// fails it, and the prepared file in each of its encodings still applies.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "cli_support.h"

namespace {

using clitest::Applied;
using clitest::Board;
using clitest::BoardNow;
using clitest::CliRun;
using clitest::RunCli;

// Puts candidate configuration files on disk and checks how the program's plan, apply and doctor
// commands judge them. The fixture sets up one simulated instrument with the block Board() and
// writes the text under test to a file whose path goes to --conf. The main test walks the table
// from Cases(), while two smaller tests cover --force and the doctor. Verdicts are read from the
// exit code, stderr and the JSON document, and for plan and apply without --force also from the
// instrument's block afterwards.
class Configuration : public simfix::SimTest {
 protected:
  void SetUp() override {
    simfix::SimTest::SetUp();
    simfix::UseOneInstrument(Board());
  }
  static std::string Write(const std::string& content) {
    const auto path = simfix::TestDir() / "Tolvane.conf";
    simfix::WriteFile(path, content);
    return path.string();
  }
};

// UTF-16 (little-endian, with its byte order mark) of an ASCII text.
std::string Utf16(const std::string& text) {
  // Each character becomes its byte and a zero byte, so "Y" turns into 59 00. This is right for
  // ASCII only, which Base64 text and line ends are.
  std::string out = "\xFF\xFE";
  for (const char c : text) {
    out += c;
    out += '\0';
  }
  return out;
}

struct ConfCase {
  const char* name;
  std::string content;
  const char* said;  // what the refusal names; nullptr: the file is a configuration
};

// The lengths can be worked out from the contents. The first line of the web page holds 11 Base64
// letters (DOCTYPEhtml), 66 bits or 8 whole bytes. "ZORadiradez:" takes 12 bytes before the flags,
// so the 14-byte text has room for only two of the four.
std::vector<ConfCase> Cases() {
  const std::string line = testbytes::Base64Encode(testdata::ConfText());
  return {
      {"empty file", "", "0 byte(s) long"},
      {"web page saved under the name",
       "<!DOCTYPE html>\r\n<html><body>404 Not Found</body></html>\r\n", "8 byte(s) long"},
      {"backup document given as the configuration",
       R"({"serial": "KR7N2P64", "firmware": "2.05", "bytes": "00ff"})", "each must be Y or N"},
      {"lower-case flags", testdata::ConfLine(testdata::ConfText("ynyn")), "\"ynyn\""},
      {"text too short for the flags", testdata::ConfLine("ZORadiradez:YN"), "14 byte(s) long"},
      {"a flag byte that is no letter", testdata::ConfLine(std::string("ZORadiradez:Y\x01NY", 16)),
       "\"Y\\x01NY\""},
      {"the prepared file, CR LF", line + "\r\n", nullptr},
      {"with a UTF-8 byte order mark", "\xEF\xBB\xBF" + line + "\r\n", nullptr},
      {"LF only", line + "\n", nullptr},
      {"UTF-16", Utf16(line + "\r\n"), nullptr},
  };
}

TEST_F(Configuration, PlanAndApplyTakeOnlyAFileThatGivesTheFourFlags) {
  for (const ConfCase& c : Cases()) {
    SCOPED_TRACE(c.name);
    const std::string conf = Write(c.content);
    // An accepted row leaves the changed block behind; without this reset the next plan would find
    // nothing pending and not exit with 10.
    simfix::WriteFile(clitest::BoardPath(0), Board());
    const CliRun plan = RunCli({"plan", "--conf", conf, "--json"});
    const CliRun apply = RunCli({"apply", "--conf", conf});
    if (c.said == nullptr) {
      EXPECT_EQ(plan.exitCode, 10) << plan.err;  // changes pending
      EXPECT_EQ(apply.exitCode, 0) << apply.err;
      EXPECT_EQ(BoardNow(0), Applied(Board()));
      continue;
    }
    EXPECT_EQ(plan.exitCode, 3) << plan.err;
    EXPECT_EQ(plan.Json()["outcome"], "configuration_file_invalid");
    // Only rows with a text get here: the branch above has left the loop body for nullptr, which
    // find() must not be given.
    EXPECT_NE(plan.err.find(c.said), std::string::npos) << plan.err;
    EXPECT_EQ(apply.exitCode, 3) << apply.err;
    EXPECT_NE(apply.err.find("--force"), std::string::npos) << apply.err;
    EXPECT_EQ(BoardNow(0), Board()) << "nothing written";
    // Nothing in the loop empties the backup folder, so the refused rows of Cases() have to stay
    // ahead of those that apply.
    EXPECT_TRUE(clitest::Backups().empty()) << "the instrument was not even opened";
  }
}

TEST_F(Configuration, ForceTakesTheFileAsItDecodes) {
  const std::string conf = Write(testdata::ConfLine(testdata::ConfText("yYnN")));
  const CliRun apply = RunCli({"apply", "--conf", conf, "--force", "--json"});
  ASSERT_EQ(apply.exitCode, 0) << apply.err;
  EXPECT_NE(apply.err.find("warning"), std::string::npos) << apply.err;
  const auto wanted = apply.Json()["wanted_flags"];
  // The forced text is "yYnN": the small y in first place counts as off and the capital Y in
  // second place as on, so case is not folded.
  EXPECT_EQ(wanted["flag1"], false);
  EXPECT_EQ(wanted["flag2"], true);
}

TEST_F(Configuration, TheDoctorFailsAFileThatIsNoConfiguration) {
  const std::string conf = Write("<html><body>Sign in to continue</body></html>\r\n");
  const CliRun doctor = RunCli({"doctor", "--conf", conf, "--json"});
  const nlohmann::json row = doctor.CheckRow("configuration file");
  ASSERT_TRUE(row.is_object()) << doctor.out;
  EXPECT_EQ(row["verdict"], "fail") << row;
  EXPECT_NE(row["detail"].get<std::string>().find("Y or N"), std::string::npos) << row;
  EXPECT_NE(doctor.exitCode, 0);
}

}  // namespace

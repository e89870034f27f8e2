// The configuration file's first line and its failures, and the window's pure text rules.
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "errors.h"
#include "files/base64.h"
#include "front_helpers.h"
#include "platform.h"
#include "sim_fixture.h"
#include "window/main.h"
#include "write_lock.h"

namespace {

using fronttest::Hex;
using fronttest::RecordingHost;

// ---- Pure text rules ---------------------------------------------------------------------------

TEST(ApplicationTitle, FileNameCutAtFirstDotAndLowerCasedAfterFirstLetter) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"C:\\Program Files\\ZO\\ZOConfig.exe", "Zoconfig"},
      {"C:\\ZOConfig.exe", "Zoconfig"},
      {"/opt/zo/ZOConfig", "Zoconfig"},
      {"C:\\x\\my.Tool.EXE", "my"},
      {"C:\\x\\zOCONFIG.exe", "zoconfig"},  // the first letter is left as it is
      {"C:\\x.y\\Plain", "Plain"},          // a dot in the folder does not count
      {"C:\\x\\.hidden", ""},
      {"ZOConfig.exe", "Zoconfig"},
  };
  for (const auto& [path, title] : cases) {
    EXPECT_EQ(ApplicationTitle(path), title) << path;
  }
}

// Letters beyond A to Z are lower-cased as the system does it: in the ANSI code page on Windows
// (Windows-1252 here), as UTF-8 text elsewhere. The first character stays as it is, whatever its
// length.
TEST(ApplicationTitle, LowerCasesTheSystemsLettersNotOnlyAToZ) {
#ifdef _WIN32
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"C:\\x\\Z\xC9NITH.exe", "Z\xE9nith"},  // ZÉNITH
      {"C:\\x\\\xC9"
       "COLE.exe",
       "\xC9"
       "cole"},  // ÉCOLE: the first letter kept
      {"C:\\x\\ZO\xC4\xD6\xDC.exe", "Zo\xE4\xF6\xFC"},
  };
#else
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"/opt/x/Z\xC3\x89NITH", "Z\xC3\xA9nith"},  // ZÉNITH
      {"/opt/x/\xC3\x89"
       "COLE",
       "\xC3\x89"
       "cole"},                                           // ÉCOLE: the whole first letter kept
      {"/opt/x/\xC3\x89\xC3\x89", "\xC3\x89\xC3\xA9"},    // ÉÉ
      {"/opt/x/Z\xCE\xA3\xD0\x94", "Z\xCF\x83\xD0\xB4"},  // ZΣД: Greek and Cyrillic
      {"/opt/x/ZO\xFFX", "Zo\xFFx"},                      // a byte that is not UTF-8 stays
      {"/opt/x/ZO\xC3", "Zo\xC3"},                        // a sequence cut short stays
  };
#endif
  for (const auto& [path, title] : cases) {
    EXPECT_EQ(Hex(ApplicationTitle(path)), Hex(title)) << path;
  }
}

TEST(ErrorBoxText, FullStopAppendedOnlyAfterCharactersAboveIt) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"Range check error", "Range check error."},
      {"Done.", "Done."},
      {"Present!", "Present!"},
      {"(x)", "(x)"},
      {"a,", "a,"},     // ',' is below '.'
      {"v1/", "v1/."},  // '/' is just above it
      {"5", "5."},
      {"", ""},
      {"caf\xE9", "caf\xE9."},  // a byte above 127 counts as a greater code
  };
  for (const auto& [message, shown] : cases) {
    EXPECT_EQ(ErrorBoxText(message), shown) << message;
  }
}

TEST(ExeFolderOf, UpToAndIncludingTheLastSeparator) {
  EXPECT_EQ(ExeFolderOf("C:\\Tools\\ZO\\ZOConfig.exe", '\\'), "C:\\Tools\\ZO\\");
  EXPECT_EQ(ExeFolderOf("C:\\ZOConfig.exe", '\\'), "C:\\");
  EXPECT_EQ(ExeFolderOf("/usr/bin/zoconfig", '/'), "/usr/bin/");
  EXPECT_EQ(ExeFolderOf("/zoconfig", '/'), "/");
  EXPECT_EQ(ExeFolderOf("zoconfig", '/'), "/");
}

// ---- Reading the first line --------------------------------------------------------------------

class ConfFile : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = simfix::TestDir();
    form_.ExeFolder = ExeFolderOf((dir_ / "ZOConfig.exe").string(), plat::PathSeparator());
  }
  std::filesystem::path ConfPath() const { return dir_ / kConfFileName; }
  void WriteConf(const std::string& bytes) const { simfix::WriteFile(ConfPath(), bytes); }

  std::filesystem::path dir_;
  RecordingHost host_;
  TForm1 form_{host_, zo::BackupStore{}};  // no backups
};

struct LineCase {
  const char* name;
  std::string file;
  const char* decodedHex;
};

class FirstLine : public ConfFile, public ::testing::WithParamInterface<LineCase> {};

TEST_P(FirstLine, DecodesOnlyTheFirstLine) {
  WriteConf(GetParam().file);
  EXPECT_EQ(Hex(form_.ReadConfFile()), GetParam().decodedHex);
}

INSTANTIATE_TEST_SUITE_P(
    ConfFile, FirstLine,
    ::testing::Values(LineCase{"EmptyFile", "", ""}, LineCase{"NoLineEnd", "QUJD", "414243"},
                      LineCase{"EmptyFirstLine", "\r\nQUJD\r\n", ""},
                      LineCase{"LineFeedStaysInTheLine", "QUJD\nREVG", "414243444546"},
                      LineCase{"CarriageReturnEndsTheLine", "QUJD\rREVG", "414243"},
                      LineCase{"CrLfEndsTheLine", "QUJD\r\nREVG\r\n", "414243"},
                      LineCase{"CtrlZEndsTheLine", "QUJD\x1aREVG", "414243"},
                      LineCase{"CtrlZBeforeCarriageReturn", "QU\x1aJD\rREVG", "41"},
                      LineCase{"ByteOrderMarkAndBlanks", "\xEF\xBB\xBF  QUJD REVG\t\r\n",
                               "414243444546"},
                      LineCase{"PaddingInTheMiddle", "QQ==QUJD\r\n", "41041424"}),
    [](const ::testing::TestParamInfo<LineCase>& param) { return std::string(param.param.name); });

// Long lines are read and decoded in chunks; whatever the seams, the result must be the decoding
// of the whole line, and the line must still end at its carriage return.
TEST_F(ConfFile, LongLinesDecodeAcrossChunkSeams) {
  for (std::size_t length : {std::size_t{65535}, std::size_t{65536}, std::size_t{65537},
                             std::size_t{131071}, std::size_t{200003}}) {
    std::string line;
    line.reserve(length);
    for (std::size_t i = 0; i < length; ++i) {
      // A blank now and then shifts the groups of four against the chunk boundaries.
      line += i % 97 == 0
                  ? ' '
                  : "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/"[i % 64];
    }
    WriteConf(line + "\rQUJD");
    const std::string decoded = form_.ReadConfFile();
    EXPECT_EQ(decoded.size(), DecodeBase64Text(line).size()) << length;
    EXPECT_TRUE(decoded == DecodeBase64Text(line)) << length;
  }
}

// Each failure raises an input/output error naming the file.
TEST_F(ConfFile, MissingFileRaisesNamingTheFile) {
  try {
    form_.ReadConfFile();
    FAIL() << "no error raised";
  } catch (const EInOutError& e) {
    EXPECT_NE(std::string(e.what()).find(ConfPath().string()), std::string::npos) << e.what();
  }
}

TEST_F(ConfFile, FolderInPlaceOfTheFileRaises) {
  std::filesystem::create_directory(ConfPath());
  EXPECT_THROW(form_.ReadConfFile(), EInOutError);
}

TEST_F(ConfFile, FileLockedForWritingRaises) {
  WriteConf("QUJD");
  testsupport::WriteLock lock(ConfPath().string());
  ASSERT_TRUE(lock.Held());
  try {
    form_.ReadConfFile();
    FAIL() << "no error raised";
  } catch (const EInOutError& e) {
    EXPECT_NE(std::string(e.what()).find(kConfFileName), std::string::npos) << e.what();
  }
}

}  // namespace

// The functions of user32 and shell32 that the OS layer looks up when first called (so that
// zoconfig-cli starts without those libraries): each is found and does its work.
#include <windows.h>

#include <string>

#include <gtest/gtest.h>

#include "platform.h"

namespace {

constexpr const char* kBackupsLeaf = "\\ZOConfig\\backups";

bool EndsWith(const std::string& text, const std::string& end) {
  return text.size() >= end.size() && text.compare(text.size() - end.size(), end.size(), end) == 0;
}

// %LOCALAPPDATA% for the test's own process, put back after it.
class LocalAppData : public ::testing::Test {
 protected:
  void SetUp() override {
    wchar_t value[32768] = {};
    const DWORD n = GetEnvironmentVariableW(L"LOCALAPPDATA", value, 32768);
    had_ = n > 0 && n < 32768;
    if (had_) saved_ = value;
  }
  void TearDown() override {
    SetEnvironmentVariableW(L"LOCALAPPDATA", had_ ? saved_.c_str() : nullptr);
  }

 private:
  bool had_ = false;
  std::wstring saved_;
};

TEST_F(LocalAppData, TheBackupFolderIsUnderTheVariableWhenItIsSet) {
  ASSERT_TRUE(SetEnvironmentVariableW(L"LOCALAPPDATA", L"C:\\zo-local-app-data"));
  EXPECT_EQ(plat::UserBackupFolder(), std::string("C:\\zo-local-app-data") + kBackupsLeaf);
}

// Windows XP sets no LOCALAPPDATA: the shell is asked for the folder.
TEST_F(LocalAppData, WithoutTheVariableTheShellNamesTheFolder) {
  ASSERT_TRUE(SetEnvironmentVariableW(L"LOCALAPPDATA", nullptr));
  const std::string folder = plat::UserBackupFolder();
  EXPECT_TRUE(EndsWith(folder, kBackupsLeaf)) << folder;
  EXPECT_GT(folder.size(), std::string(kBackupsLeaf).size() + 2) << folder;
  EXPECT_EQ(folder.find("zo-local-app-data"), std::string::npos) << folder;
}

TEST(SystemText, LowerCasesAfterTheFirstCharacterWithTheSystemsLetters) {
  EXPECT_EQ(plat::LowerCaseAfterFirstCharacter("ZOCONFIG"), "Zoconfig");
  EXPECT_EQ(plat::LowerCaseAfterFirstCharacter(""), "");
  EXPECT_EQ(plat::LowerCaseAfterFirstCharacter("A"), "A");
}

}  // namespace

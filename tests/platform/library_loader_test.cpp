// Loading the driver library on a Windows whose loader refuses the safe search flags (XP, Vista,
// 7 without KB2533623): the OS layer falls back to full paths in the same two folders, and never
// loads a library by its bare name, from the current folder or from PATH.
#include <windows.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "library_loader.h"
#include "platform.h"

namespace {

namespace fs = std::filesystem;

constexpr DWORD kSearchFlags = 0x00000200 | 0x00000800;  // application folder | System32

struct LoaderCall {
  std::wstring fileName;
  DWORD flags;
};
std::vector<LoaderCall> calls;
bool refuseSearchFlags = true;

// The system's loader as an older Windows has it: the search flags are an invalid parameter.
HMODULE WINAPI OlderLoader(LPCWSTR fileName, HANDLE reserved, DWORD flags) {
  calls.push_back({fileName, flags});
  if (refuseSearchFlags && (flags & kSearchFlags) != 0) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  return LoadLibraryExW(fileName, reserved, flags);
}

fs::path ModuleFolder(HMODULE module) {
  wchar_t path[MAX_PATH] = {};
  GetModuleFileNameW(module, path, MAX_PATH);
  return fs::path(path).parent_path();
}

fs::path SystemFolder() {
  wchar_t path[MAX_PATH] = {};
  GetSystemDirectoryW(path, MAX_PATH);
  return fs::path(path);
}

bool SameFolder(const fs::path& a, const fs::path& b) {
  return lstrcmpiW(a.wstring().c_str(), b.wstring().c_str()) == 0;
}

std::wstring Wide(const std::string& text) { return fs::path(text).wstring(); }

class OlderWindowsLoader : public ::testing::Test {
 protected:
  void SetUp() override {
    calls.clear();
    refuseSearchFlags = true;
    previous_ = plat::SetLibraryLoader(&OlderLoader);
  }
  void TearDown() override { plat::SetLibraryLoader(previous_); }

  static fs::path ProgramFolder() { return ModuleFolder(nullptr); }

  plat::LibraryLoader previous_ = nullptr;
};

// Each row: the file asked for and where it must come from.
struct LoadCase {
  const char* name;
  std::string fileName;
  enum { kProgramFolder, kSystemFolder, kNowhere } from;
};

class FallbackLoads : public OlderWindowsLoader, public ::testing::WithParamInterface<LoadCase> {};

TEST_P(FallbackLoads, ByFullPathFromTheProgramsFolderThenTheSystemFolder) {
  const LoadCase& c = GetParam();
  plat::LibraryHandle library = plat::LoadDriverLibraryFile(c.fileName.c_str());

  // First the safe search, refused; then full paths only, each with the altered search path.
  ASSERT_GE(calls.size(), 2u);
  EXPECT_EQ(calls[0].fileName, Wide(c.fileName));
  EXPECT_EQ(calls[0].flags, kSearchFlags);
  const std::vector<fs::path> folders = {ProgramFolder(), SystemFolder()};
  const std::size_t expectedCalls = c.from == LoadCase::kProgramFolder ? 2 : 3;
  ASSERT_EQ(calls.size(), expectedCalls);
  for (std::size_t i = 1; i < calls.size(); ++i) {
    const fs::path tried(calls[i].fileName);
    EXPECT_TRUE(tried.is_absolute()) << tried;
    EXPECT_TRUE(SameFolder(tried.parent_path(), folders[i - 1])) << tried;
    EXPECT_EQ(tried.filename().wstring(), Wide(c.fileName));
    EXPECT_EQ(calls[i].flags, static_cast<DWORD>(LOAD_WITH_ALTERED_SEARCH_PATH));
  }

  if (c.from == LoadCase::kNowhere) {
    EXPECT_EQ(library, nullptr);
    return;
  }
  ASSERT_NE(library, nullptr);
  EXPECT_TRUE(SameFolder(ModuleFolder(static_cast<HMODULE>(library)),
                         folders[c.from == LoadCase::kProgramFolder ? 0 : 1]));
  plat::FreeDriverLibraryFile(library);
}

INSTANTIATE_TEST_SUITE_P(
    OlderWindows, FallbackLoads,
    ::testing::Values(
        // The simulator stands beside the test program under the driver library's name.
        LoadCase{"BesideTheProgram", "ftd2xx.dll", LoadCase::kProgramFolder},
        LoadCase{"InTheSystemFolder", "version.dll", LoadCase::kSystemFolder},
        LoadCase{"Missing", "zo-no-such-library.dll", LoadCase::kNowhere}),
    [](const ::testing::TestParamInfo<LoadCase>& param) { return std::string(param.param.name); });

// A library planted in the current folder, which is also on PATH, is loaded neither by the safe
// search nor by the fallback.
TEST_F(OlderWindowsLoader, NeverTakesALibraryFromTheCurrentFolderOrPath) {
  const fs::path planted = fs::temp_directory_path() / "zo-planted-library";
  fs::create_directories(planted);
  fs::copy_file(ProgramFolder() / "ftd2xx.dll", planted / "zo-planted.dll",
                fs::copy_options::overwrite_existing);
  const fs::path before = fs::current_path();
  fs::current_path(planted);
  const std::string path = std::getenv("PATH") != nullptr ? std::getenv("PATH") : "";
  SetEnvironmentVariableA("PATH", (planted.string() + ";" + path).c_str());

  for (const bool refused : {true, false}) {
    refuseSearchFlags = refused;
    calls.clear();
    plat::LibraryHandle library = plat::LoadDriverLibraryFile("zo-planted.dll");
    EXPECT_EQ(library, nullptr) << (refused ? "fallback" : "safe search");
    if (library != nullptr) plat::FreeDriverLibraryFile(library);
    for (const LoaderCall& call : calls) {
      if (call.flags != kSearchFlags) {
        EXPECT_TRUE(fs::path(call.fileName).is_absolute()) << fs::path(call.fileName);
      }
    }
    // A loader that knows the flags and does not find the library is not asked again.
    if (!refused) {
      EXPECT_EQ(calls.size(), 1u);
    }
  }

  SetEnvironmentVariableA("PATH", path.c_str());
  fs::current_path(before);
  std::error_code ignored;
  fs::remove_all(planted, ignored);
}

}  // namespace

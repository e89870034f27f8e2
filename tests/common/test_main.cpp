// main() of every test program.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <system_error>

#ifdef _WIN32
#include <windows.h>
#else
#include <unistd.h>
#endif

#include "state_folder.h"

namespace {

// Every Apply of the window saves a backup and an audit line in the user's state folder: in a
// test program that is a scratch folder of the run, removed at its end. Tests that look at the
// backups point the variable at a folder of their own.
std::filesystem::path& RunStateFolder() {
  static std::filesystem::path folder;
  return folder;
}

void UseScratchStateFolder() {
#ifdef _WIN32
  const unsigned long id = GetCurrentProcessId();
#else
  const unsigned long id = static_cast<unsigned long>(getpid());
#endif
  std::error_code error;
  std::filesystem::path base = std::filesystem::temp_directory_path(error);
  if (error) base = ".";
  RunStateFolder() = base / ("zo-test-state-" + std::to_string(id));
  std::filesystem::create_directories(RunStateFolder(), error);
  testsupport::UseStateFolder(RunStateFolder());
  static_cast<void>(std::atexit([] {
    std::error_code ignored;
    std::filesystem::remove_all(RunStateFolder(), ignored);
  }));
}

}  // namespace

int main(int argc, char** argv) {
#ifdef _WIN32
  // A crash must fail the test, not open a dialog that waits for a user.
  SetErrorMode(SEM_FAILCRITICALERRORS | SEM_NOGPFAULTERRORBOX);
#endif
  UseScratchStateFolder();
  testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}

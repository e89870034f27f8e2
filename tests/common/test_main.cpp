// main() of every test program.
#include <gtest/gtest.h>

#ifdef _WIN32
#include <windows.h>
#endif

// The window's logic and the commands get their backup folder as a value (zo::BackupStore): a test
// that looks at backups makes one on a folder of its own; nothing here points the user's folder
// anywhere.
int main(int argc, char** argv) {
#ifdef _WIN32
  // A crash must fail the test, not open a dialog that waits for a user.
  SetErrorMode(SEM_FAILCRITICALERRORS | SEM_NOGPFAULTERRORBOX);
#endif
  testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}

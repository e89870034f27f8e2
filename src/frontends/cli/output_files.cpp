// The files a command will write (the audit log, the trace, a backup), checked before any
// instrument is opened: a path that cannot be written is a usage error found at once, not a
// failure found halfway through a session.
#include <exception>
#include <string>

#include "backup_store.h"
#include "cli.h"
#include "platform.h"

namespace cli {

int CheckOutputFiles(const Options& options, Output& out) {
  const auto check = [&out](const char* what, auto&& test) {
    try {
      test();
      return true;
    } catch (const std::exception& e) {
      Output::Error(std::string(kProgramName) + ": " + what + ": " + e.what() +
                    "; nothing was opened");
      out.document["outcome"] = "output_file_unusable";
      out.document["message"] = std::string(what) + ": " + e.what();
      return false;
    }
  };
  if (!options.logFile.empty() &&
      !check("--log", [&] { plat::CheckAppendableFile(options.logFile); })) {
    return kExitFile;
  }
  if (!options.traceFile.empty() &&
      !check("--trace", [&] { plat::CheckAppendableFile(options.traceFile); })) {
    return kExitFile;
  }
  const bool writes = options.command == "apply" || options.command == "restore";
  std::string backupFile;
  const char* what = nullptr;
  if (options.command == "dump" && !options.output.empty()) {
    backupFile = options.output;
    what = "-o";
  } else if (writes && !options.noBackup) {
    backupFile = options.backupFile;
    what = backupFile.empty() ? "the backup folder" : "--backup";
  }
  std::string note;
  if (what != nullptr && !check(what, [&] { note = zo::CheckBackupDestination(backupFile); })) {
    return kExitFile;
  }
  if (!note.empty()) Output::Error(std::string(kProgramName) + ": note: " + note);
  return kExitOk;
}

}  // namespace cli

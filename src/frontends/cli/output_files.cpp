// The files a command will write (the audit log, the trace, a backup), checked before any
// instrument is opened: a path that cannot be written is a usage error found at once, not a
// failure found halfway through a session.
#include <exception>
#include <string>

#include "device_runs.h"
#include "platform.h"
#include "services/backup_store.h"

namespace cli {

// Words errors for the user and tries out the paths a command is going to write. CheckOutputFiles
// tests the log, then the trace, then the one backup destination that fits the command, and stops
// at the first that fails; its failures get their advice from ProblemText. CheckBackupFile
// separately decides whether the file named by --backup may be used at all.
std::string ProblemText(const std::exception& e) {
  const auto* backup = dynamic_cast<const zo::BackupError*>(&e);
  std::string text = e.what();
  if (backup == nullptr) return text;
  switch (backup->Kind()) {
    case zo::BackupProblem::kNoFolder:
      return text + "; name one with --backup";
    case zo::BackupProblem::kExists:
      return text + " (--overwrite-backup replaces it)";
    case zo::BackupProblem::kOwnedByAnotherUser:
      return text + " (--backup names a file elsewhere)";
    // These kinds have no advice to add. They are listed instead of a default label so that a
    // compiler can warn when a new kind is not handled.
    case zo::BackupProblem::kUnusable:
    case zo::BackupProblem::kNotWritable:
    case zo::BackupProblem::kReadsBackDifferent:
    case zo::BackupProblem::kNoFreeName:
      break;
  }
  return text;
}

int CheckOutputFiles(const Options& options, const zo::BackupStore& backups, Output& out) {
  // A test passes by returning and fails by throwing; the failure goes both to stderr and into the
  // document.
  const auto check = [&out](const char* what, auto&& test) {
    try {
      test();
      return true;
    } catch (const std::exception& e) {
      Output::Error(std::string(what) + ": " + ProblemText(e) + "; nothing was opened");
      out.document["outcome"] = "output_file_unusable";
      out.document["message"] = std::string(what) + ": " + ProblemText(e);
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
  std::string backupFile;
  // Stays null when there is no backup destination to test, as for a write with --no-backup, and
  // the check below is then skipped.
  const char* what = nullptr;
  if (options.writes == Writes::kBoardDataFile && !options.output.empty()) {
    backupFile = options.output;
    what = "-o";
  } else if (options.writes == Writes::kInstrument && !options.noBackup) {
    backupFile = options.backupFile;
    // An empty backupFile stands for the backup folder, and the test below branches on the same
    // condition.
    what = backupFile.empty() ? "the backup folder" : "--backup";
  }
  std::string note;
  if (what != nullptr && !check(what, [&] {
        // The zo:: function takes a path and returns a note; it is not this namespace's
        // CheckBackupFile, which takes the options. A note can come back from a check that passed.
        note = backupFile.empty() ? backups.CheckWritable() : zo::CheckBackupFile(backupFile);
      })) {
    return kExitFile;
  }
  // The note is the superuser's, writing into another user's folder.
  if (!note.empty()) {
    Output::Error(std::string("note: ") + note + " (" + kProgramName +
                  " doctor tells how to reach the instrument without sudo)");
  }
  return kExitOk;
}

int CheckBackupFile(const Options& options) {
  if (options.backupFile.empty() || options.noBackup) return kExitOk;
  const std::string& file = options.backupFile;
  // Tested before the overwrite rule, so --overwrite-backup cannot let a restore replace its own
  // source. Equal spellings match at once; SameFile is asked when the two paths are written
  // differently.
  if (!options.restoreFile.empty() &&
      (file == options.restoreFile || plat::SameFile(file, options.restoreFile))) {
    Output::Error("--backup " + file + " is the backup being restored; name another file");
    return kExitFile;
  }
  if (!options.overwriteBackup && plat::FileExists(file)) {
    Output::Error("--backup " + file +
                  " exists already; nothing written (--overwrite-backup replaces it)");
    return kExitFile;
  }
  return kExitOk;
}

}  // namespace cli

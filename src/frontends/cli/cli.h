// zoconfig-cli: the instrument's board data from a terminal or a script. The commands parse and
// render; the sessions, the backups and the doctor's checks are the core's. This header holds
// what the commands, the entry and the tests share.
#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "services/backup_store.h"

namespace cli {

using Json = nlohmann::ordered_json;

// The documented exit codes, each once:
//   X(name, code, severity: 0 the most harmless to 9 the worst, its words in --help)
// The enum, the "worst wins" rule of --all, the help text and (by a test) the tables of the
// README and the manual page all come from this list.
#define ZO_CLI_EXIT_CODES(X)                                             \
  X(kExitOk, 0, 0, "done (plan: already as wanted)")                     \
  X(kExitFailed, 1, 2, "unexpected error or doctor found a problem")     \
  X(kExitUsage, 2, 3, "usage")                                           \
  X(kExitFile, 3, 4, "configuration, backup, log or trace file")         \
  X(kExitNoDevice, 4, 5, "no device")                                    \
  X(kExitNothingWritten, 5, 7, "exchange failed and nothing written")    \
  X(kExitRolledBack, 6, 8, "rolled back")                                \
  X(kExitPartlyWritten, 7, 9, "left partly written or link out of step") \
  X(kExitRefused, 8, 6, "restore refused")                               \
  X(kExitChangesPending, 10, 1, "plan: changes pending")

enum ExitCode : int {
#define ZO_CLI_EXIT_ENUM(name, code, severity, help) name = (code),
  ZO_CLI_EXIT_CODES(ZO_CLI_EXIT_ENUM)
#undef ZO_CLI_EXIT_ENUM
};

// The worse of two exit codes: left partly written before rolled back before the rest.
int WorseExit(int a, int b);
// Every exit code, the worst first.
std::vector<int> ExitCodesWorstFirst();
// "Exit codes: 0 done (...), 1 ..., 10 plan: changes pending." for --help.
std::string ExitCodeHelp();

// What a command writes besides --log and --trace (a column of the command table): nothing, a
// file of board data (dump -o), or the instrument, with a backup first.
enum class Writes { kNothing, kBoardDataFile, kInstrument };

struct Options {
  std::string command;
  Writes writes = Writes::kNothing;  // the command's, from the command table
  // Device choice: none of them gives the window's rule.
  std::optional<std::string> serial;
  std::optional<uint32_t> index;
  bool all = false;
  std::optional<std::string> location;  // a USB location, as list shows it
  bool json = false;
  std::string logFile;
  std::string traceFile;
  std::string confFile;  // empty: Tolvane.conf beside the program
  std::string output;    // dump -o
  std::string backupFile;
  std::string restoreFile;
  bool last = false;  // restore --last: the newest backup of the instrument in front of us
  bool noBackup = false;
  bool overwriteBackup = false;  // --backup may name a file that exists
  bool writeAll = false;
  bool noVerify = false;
  bool force = false;
  std::string backend;  // --backend: "d2xx", "tty"; empty: the platform's rule
};

// Where a command's results go: human text on stdout (unless --json), errors on stderr, and
// one JSON document at the end with --json.
class Output {
 public:
  explicit Output(const Options& options) : options_(options) {}
  // A line for people; dropped with --json.
  void Say(const std::string& line) const;
  // An error line on stderr, the program's name in front: "zoconfig-cli: <text>".
  static void Error(const std::string& text);
  // One audit line for --log (time, command, device, firmware, bytes 8 to 11, outcome).
  void Log(const Json& entry) const;
  Json document;

 private:
  const Options& options_;
};

// Checks the files the command will write (--log, --trace, the backup in `backups` or the file
// named, -o) before anything is opened. kExitOk, or kExitFile with the reason told on stderr and in
// the document.
int CheckOutputFiles(const Options& options, const zo::BackupStore& backups, Output& out);

int RunList(const Options& options, Output& out);
int RunInfo(const Options& options, Output& out);
int RunDump(const Options& options, Output& out);
int RunPlan(const Options& options, Output& out);
// The commands that write save their backups in `backups` (the program's zo::UserBackupStore())
// unless told otherwise.
int RunApply(const Options& options, const zo::BackupStore& backups, Output& out);
int RunRestore(const Options& options, const zo::BackupStore& backups, Output& out);
int RunDoctor(const Options& options, const zo::BackupStore& backups, Output& out);

extern const char* const kProgramName;
extern const char* const kProgramVersion;
// The commit the program was built from, "unknown" for a build outside a git checkout.
extern const char* const kProgramCommit;

}  // namespace cli

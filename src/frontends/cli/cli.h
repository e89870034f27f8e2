// zoconfig-cli: the instrument's board data from a terminal or a script. The commands are a thin
// layer over the core's operations; this header holds what they share.
#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

namespace cli {

using Json = nlohmann::ordered_json;

// The documented exit codes.
enum ExitCode : int {
  kExitOk = 0,              // done; plan: already as wanted; doctor: no check failed
  kExitFailed = 1,          // an unexpected error; doctor: a check failed
  kExitUsage = 2,           // the command line is wrong
  kExitFile = 3,            // configuration or backup file missing, unreadable or malformed
  kExitNoDevice = 4,        // no driver library, no instrument, or it did not sign on
  kExitNothingWritten = 5,  // an exchange failed (or no backup could be saved); nothing written
  kExitRolledBack = 6,      // a write failed or did not verify; rolled back, instrument as before
  kExitPartlyWritten = 7,   // the rollback failed too, or the link is out of step: see the backup
  kExitRefused = 8,         // restore: the backup is of another instrument (use --force)
  kExitChangesPending = 10  // plan: the instrument differs from the configuration file
};

// The worse of two exit codes: left partly written before rolled back before the rest.
int WorseExit(int a, int b);

struct Options {
  std::string command;
  // Device choice: none of them gives the window's rule.
  std::optional<std::string> serial;
  std::optional<uint32_t> index;
  bool all = false;
  bool json = false;
  std::string logFile;
  std::string traceFile;
  std::string confFile;  // empty: Tolvane.conf beside the program
  std::string output;    // dump -o
  std::string backupFile;
  std::string restoreFile;
  bool noBackup = false;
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
  // An error line: always on stderr.
  static void Error(const std::string& line);
  // One audit line for --log (time, command, device, firmware, bytes 8 to 11, outcome).
  void Log(const Json& entry) const;
  Json document;

 private:
  const Options& options_;
};

int RunList(const Options& options, Output& out);
int RunInfo(const Options& options, Output& out);
int RunDump(const Options& options, Output& out);
int RunPlan(const Options& options, Output& out);
int RunApply(const Options& options, Output& out);
int RunRestore(const Options& options, Output& out);
int RunDoctor(const Options& options, Output& out);

extern const char* const kProgramName;
extern const char* const kProgramVersion;

}  // namespace cli

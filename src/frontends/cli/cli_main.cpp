// zoconfig-cli's entry: the command line (one table of commands), the driver layer's start-up and
// shut-down, and the one JSON document with --json.
#include <CLI/CLI.hpp>
#include <algorithm>
#include <iostream>
#include <optional>
#include <string>
#include <string_view>

#include "cli.h"
#include "files/json_text.h"
#include "instrument/D2XXUnit.h"
#include "platform.h"
#include "services/backup_store.h"

namespace {

// Turns the command line into one cli::Options and runs the single command it names. Each row of
// kCommands registers its own options and supplies the function to call, so Main holds no code for
// a particular command. Usage errors return before the driver layer starts. After that point every
// result goes into one Output, whose document is printed once at the end with --json, and the
// command's code becomes the process's exit code.
constexpr const char* kConfHelp = "Configuration file (default: Tolvane.conf beside the program)";

// Errors the connection would show in a dialog go to stderr: this program has no windows.
void ErrorToStderr(const std::string& title, const std::string& text) {
  cli::Output::Error(title + ": " + text);
}

void AddDeviceChoice(CLI::App& app, cli::Options& o) {
  auto* serial = app.add_option("--serial", o.serial, "Instrument with this serial number");
  auto* index = app.add_option("--index", o.index, "Device at this place of the driver's list");
  auto* all = app.add_flag("--all", o.all, "Every attached instrument, each opened by its index");
  auto* location = app.add_option("--location", o.location,
                                  "Instrument at this USB location, as list shows it (\"1-1.4\" "
                                  "through the kernel's serial driver, \"0x1011\" through D2XX)");
  // CLI11 records an exclusion on both options, whichever side declares it. --index, --all and
  // --location exclude one another pairwise, so "--index 0 --all" fails in the parser and at most
  // one of the three reaches a command.
  serial->excludes(index);
  index->excludes(all);
  all->excludes(index);
  location->excludes(index);
  location->excludes(all);
  index->excludes(location);
  all->excludes(location);
  for (CLI::Option* option : {serial, index, all, location}) {
    option->group("Device choice (default: KR7N2P64, else USBZV-v2B)");
  }
}

void AddWriteOptions(CLI::App& cmd, cli::Options& o) {
  cmd.add_option("--backup", o.backupFile,
                 "Backup file to write before the first write (default: the user's backup folder)");
  cmd.add_flag("--overwrite-backup", o.overwriteBackup,
               "Let --backup replace a file that exists (never the backup being restored)");
  cmd.add_flag("--no-backup", o.noBackup, "Write without a backup");
  cmd.add_flag("--write-all", o.writeAll, "Write all four pieces, not only those that change");
  cmd.add_flag("--no-verify", o.noVerify, "Do not read the block back to compare");
}

// Gives rows without options a function to point at, so that Main can call addOptions on each row
// without a null test.
void NoOptions(CLI::App& /*cmd*/, cli::Options& /*o*/) {}

void DumpOptions(CLI::App& cmd, cli::Options& o) {
  auto* output = cmd.add_option("-o,--output", o.output, "Also save them as a backup file");
  // Without -o the flag is a parse error, since dump would have no file to overwrite.
  cmd.add_flag("--overwrite-backup", o.overwriteBackup, "-o may name a file that exists")
      ->needs(output);
}

void ConfOption(CLI::App& cmd, cli::Options& o) { cmd.add_option("--conf", o.confFile, kConfHelp); }

// plan and apply take a configuration file only when it gives the four flags, unless forced.
void PlanOptions(CLI::App& cmd, cli::Options& o) {
  ConfOption(cmd, o);
  cmd.add_flag(
      "--force", o.force,
      "Take a configuration file whose flags are not Y or N, or are missing, as it decodes "
      "(all such flags off)");
}

void ApplyOptions(CLI::App& cmd, cli::Options& o) {
  PlanOptions(cmd, o);
  AddWriteOptions(cmd, o);
}

void RestoreOptions(CLI::App& cmd, cli::Options& o) {
  auto* file = cmd.add_option("BACKUP", o.restoreFile, "Backup file");
  auto* last = cmd.add_flag("--last", o.last,
                            "The backup of this instrument's last write in the user's audit log "
                            "(where no line tells, the newest in the backup folder)");
  // Naming a file and giving --last together fails in the parser. Giving neither parses, so
  // RunRestore can receive an empty restoreFile with last false.
  file->excludes(last);
  last->excludes(file);
  cmd.add_flag("--force", o.force, "Restore a backup of another instrument or serial number");
  AddWriteOptions(cmd, o);
}

// A command that writes no backups.
template <int (*Run)(const cli::Options&, cli::Output&)>
int Looking(const cli::Options& options, const zo::BackupStore& /*backups*/, cli::Output& out) {
  // Run is a template argument, not a parameter, so each instantiation is a plain function with
  // the signature that Command::run expects. The backup store is dropped here.
  return Run(options, out);
}

// The commands: a new one is a row here, its run function and its documentation.
struct Command {
  // Both the word typed on the command line and the key that CommandNamed looks up. It must be
  // unique, because CLI11 throws when a second subcommand of the same name is added.
  const char* name;
  const char* help;
  // Called for every row before parsing, whichever command is typed, so it may only register
  // options and not act on them.
  void (*addOptions)(CLI::App& cmd, cli::Options& o);
  int (*run)(const cli::Options& options, const zo::BackupStore& backups, cli::Output& out);
  bool needsDriver;    // the driver layer started around it (the doctor starts its own)
  cli::Writes writes;  // what it writes, whose files are checked before an instrument is opened
};

constexpr Command kCommands[] = {
    {"list", "List every attached FTDI device", NoOptions, Looking<cli::RunList>, true,
     cli::Writes::kNothing},
    {"info", "Sign on and show the instrument's answer and firmware", NoOptions,
     Looking<cli::RunInfo>, true, cli::Writes::kNothing},
    {"dump", "Show the 128 bytes of board data", DumpOptions, Looking<cli::RunDump>, true,
     cli::Writes::kBoardDataFile},
    {"plan", "Show what apply would change; writes nothing", PlanOptions, Looking<cli::RunPlan>,
     true, cli::Writes::kNothing},
    {"apply", "Apply the configuration file, with backup and verification", ApplyOptions,
     cli::RunApply, true, cli::Writes::kInstrument},
    {"restore", "Write a backup back and verify it", RestoreOptions, cli::RunRestore, true,
     cli::Writes::kInstrument},
    {"doctor", "Check everything between this PC and the instrument", ConfOption, cli::RunDoctor,
     false, cli::Writes::kNothing},
};

const Command* CommandNamed(const std::string& name) {
  for (const Command& c : kCommands) {
    // Compares the text, as name is a std::string. The pointer returned stays valid because the
    // table is static.
    if (name == c.name) return &c;
  }
  return nullptr;
}

int Main(int argc, char** argv) {
  // Declared before app because the registered options keep references to its members and parsing
  // writes through them.
  cli::Options o;
  CLI::App app{"Checks, backs up, configures and restores ZORadiradez instruments.",
               cli::kProgramName};
  app.set_version_flag("--version", std::string(cli::kProgramName) + " " + cli::kProgramVersion +
                                        " (commit " + cli::kProgramCommit + ")");
  // Exactly one command must be given, which is what makes front() valid after the parse.
  app.require_subcommand(1);
  // Lets the program's own options follow the command, as in "list --json". Subcommands inherit
  // this setting when they are created, so it must come before the loop that adds them.
  app.fallthrough();
  AddDeviceChoice(app, o);
  app.add_flag("--json", o.json, "Print one JSON document instead of text");
  app.add_option("--log", o.logFile, "Append one JSON line per action to this file");
  app.add_option("--trace", o.traceFile, "Write the connection's trace to this file");
  app.add_option("--backend", o.backend,
                 "Reach the instrument through FTDI's D2XX library (d2xx) or, on Linux, the "
                 "kernel's serial driver (tty); default: the platform's choice")
      ->check(CLI::IsMember({"d2xx", "tty"}));
  for (const Command& c : kCommands) c.addOptions(*app.add_subcommand(c.name, c.help), o);
  app.footer(cli::ExitCodeHelp());

  // A usage error: on stderr and, with --json (looked for among the words when parsing failed
  // before it), as the one document on stdout.
  const auto usage = [&](const std::string& text, bool toldAlready) {
    if (!toldAlready) cli::Output::Error(text);
    // A parse that fails early can leave o.json false although the word was typed, as in "list
    // --bogus --json"; the raw arguments are therefore searched too.
    const bool json = o.json || std::any_of(argv + 1, argv + argc, [](const char* word) {
                        return std::string_view(word) == "--json";
                      });
    if (json) {
      const cli::Json document{{"program", cli::kProgramName},
                               {"version", cli::kProgramVersion},
                               {"outcome", "usage_error"},
                               {"message", text},
                               {"exit_code", cli::kExitUsage}};
      std::cout << zo::JsonText(document, 2, false) << '\n';
    }
    return cli::kExitUsage;
  };
  try {
    app.parse(argc, argv);
  } catch (const CLI::ParseError& e) {
    // --help and --version also arrive as ParseError, with code 0. exit() prints the help, version
    // or error text itself, hence toldAlready is true; any other CLI11 code is replaced by
    // kExitUsage, 2.
    const int code = app.exit(e);
    return code == 0 ? cli::kExitOk : usage(e.what(), true);
  }
  o.command = app.get_subcommands().front()->get_name();
  const Command* command = CommandNamed(o.command);
  if (command == nullptr) return usage("unknown command " + o.command, false);
  o.writes = command->writes;
  if (o.all && !o.backupFile.empty()) {
    return usage("--backup names one file; use it without --all", false);
  }

  // Chosen before the driver scope below is created. An empty value leaves the platform's choice
  // alone, and IsMember has already limited the rest to two words, so anything but "tty" means
  // "d2xx".
  if (!o.backend.empty() &&
      !plat::SelectDriverBackend(o.backend == "tty" ? plat::DriverBackend::kSerialDriver
                                                    : plat::DriverBackend::kD2xxLibrary)) {
    return usage("--backend " + o.backend + " is not available on this system", false);
  }
  plat::SetErrorDialogHandler(&ErrorToStderr);
  const ThreadLink link;
  // The user's backup folder, as the system tells it: read once, here.
  const zo::BackupStore backups = zo::UserBackupStore();
  cli::Output out(o);
  out.document["program"] = cli::kProgramName;
  out.document["version"] = cli::kProgramVersion;
  out.document["command"] = o.command;
  int code = cli::kExitFailed;
  try {
    // A file problem ends the run with kExitFile, 3, before the driver layer starts or an
    // instrument is touched.
    code = cli::CheckOutputFiles(o, backups, out);
    if (code == cli::kExitOk) {
      // Optional, so that the doctor's row can leave it empty. It is destroyed at the end of this
      // block, after the command has returned or thrown and before the document is printed.
      std::optional<DriverLibraryScope> driver;
      if (command->needsDriver) driver.emplace();
      code = command->run(o, backups, out);
    }
  } catch (const std::exception& e) {
    cli::Output::Error(e.what());
    // Keys the command set before it threw stay in the document; only outcome and message are
    // replaced.
    out.document["outcome"] = "error";
    out.document["message"] = e.what();
    code = cli::kExitFailed;
  }
  // Set after the try block so that success, a refused file and an exception all report the code
  // the process returns.
  out.document["exit_code"] = code;
  if (o.json) {
    std::cout << zo::JsonText(out.document, 2, false) << '\n';
  }
  std::cout.flush();
  return code;
}

}  // namespace

int main(int argc, char** argv) {
  try {
    return Main(argc, argv);
  } catch (...) {
    // Reached by what Main's inner handlers do not cover, such as an exception while the options
    // are registered or one not derived from std::exception. No JSON document is printed on this
    // path.
    std::cerr << cli::kProgramName << ": unexpected error\n";
    return cli::kExitFailed;
  }
}

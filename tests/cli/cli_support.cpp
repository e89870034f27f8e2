/*
 * Runs the command-line program as a real child process for the tests and reads back what it left
 * behind. Start launches it with stdout and stderr sent to files in the test's folder, and Wait
 * blocks until it ends, then loads both files and the exit code into a CliRun. The runners differ
 * in how they combine these two: one after the other, several at once, interrupted by a signal, or
 * from another folder. The remaining helpers read the simulator's transcript and the backup
 * folder, so their answers cover what has been recorded in the test so far.
 */
#include "cli_support.h"

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <stdexcept>
#include <string>
#include <thread>

#ifdef _WIN32
#include <windows.h>
#else
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>
extern char** environ;  // NOLINT(readability-redundant-declaration): POSIX asks for it
#endif

#include "files/json_text.h"
#include "platform.h"
#include "state_folder.h"

namespace clitest {
namespace {

void SetVariable(const char* name, const std::string& value) {
#ifdef _WIN32
  SetEnvironmentVariableA(name, value.c_str());
#else
  // The last argument makes setenv replace a value that is already set, so a later test's scenario
  // takes the place of an earlier one's.
  setenv(name, value.c_str(), 1);
#endif
}

std::filesystem::path ProgramBeside() {
  // Found from the test program's own location, so the current directory does not matter, but both
  // programs must be built into one folder.
  const std::filesystem::path self = plat::ExecutablePath();
#ifdef _WIN32
  return self.parent_path() / "zoconfig-cli.exe";
#else
  return self.parent_path() / "zoconfig-cli";
#endif
}

// A program started and not yet waited for, with the files its output goes to.
struct Started {
  std::filesystem::path outPath;
  std::filesystem::path errPath;
#ifdef _WIN32
  HANDLE process = nullptr;
  HANDLE out = nullptr;
  HANDLE err = nullptr;
#else
  pid_t pid = 0;
#endif
};

// The per-user state folder of the run being started, when a test names one of its own.
std::string stateFolderOfRun;  // NOLINT(cppcoreguidelines-avoid-non-const-global-variables)

// An empty name means the default folder, so passing "" to RunCliWithStateFolder acts like RunCli.
std::string StateFolderOfRun() {
  return stateFolderOfRun.empty() ? StateDir().string() : stateFolderOfRun;
}

void SetEnvironment() {
  SetVariable("ZOSIM_SCENARIO", (simfix::TestDir() / "scenario.json").string());
}

// The program's environment: this one's, with the per-user state folder (the backups and the
// audit log) in the test's folder, where the program reads it (XDG_STATE_HOME, or LOCALAPPDATA on
// Windows). This process's own environment stays as it is.
#ifdef _WIN32
std::wstring ChildEnvironment() {
  return testsupport::EnvironmentWith(L"LOCALAPPDATA",
                                      std::filesystem::path(StateFolderOfRun()).wstring());
}
#else
std::vector<std::string> ChildEnvironment() {
  // The name includes the equals sign, so a longer variable that merely starts the same way is
  // kept.
  const std::string name = "XDG_STATE_HOME=";
  std::vector<std::string> env;
  for (char** entry = environ; *entry != nullptr; ++entry) {
    // An inherited entry is left out before the new one is added; with two entries of one name,
    // which one the program sees would be uncertain.
    if (std::string(*entry).rfind(name, 0) != 0) env.emplace_back(*entry);
  }
  env.push_back(name + StateFolderOfRun());
  return env;
}
#endif

Started Start(const std::filesystem::path& program, const std::vector<std::string>& args,
              const std::string& outputName) {
  Started started;
  started.outPath = simfix::TestDir() / (outputName + "stdout.txt");
  started.errPath = simfix::TestDir() / (outputName + "stderr.txt");
  // Must come before ChildEnvironment, which copies this process's variables: the child learns the
  // scenario's path only through that copy.
  SetEnvironment();
#ifdef _WIN32
  std::wstring line = L"\"" + program.wstring() + L"\"";
  for (const std::string& a : args) {
    line += L" \"";
    for (const char c : a) {
      if (c == '"') line += L'\\';
      // Through unsigned char first, so a byte above 0x7F is not sign-extended: 0xE9 becomes
      // 0x00E9, not 0xFFE9.
      line += static_cast<wchar_t>(static_cast<unsigned char>(c));
    }
    line += L"\"";
  }
  // TRUE makes the two file handles inheritable; without it the child could not write to them,
  // even though they are named in the startup information.
  SECURITY_ATTRIBUTES inherit{sizeof inherit, nullptr, TRUE};
  started.out = CreateFileW(started.outPath.wstring().c_str(), GENERIC_WRITE, FILE_SHARE_READ,
                            &inherit, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
  started.err = CreateFileW(started.errPath.wstring().c_str(), GENERIC_WRITE, FILE_SHARE_READ,
                            &inherit, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
  STARTUPINFOW si{};
  si.cb = sizeof si;
  si.dwFlags = STARTF_USESTDHANDLES;
  si.hStdInput = GetStdHandle(STD_INPUT_HANDLE);
  si.hStdOutput = started.out;
  si.hStdError = started.err;
  PROCESS_INFORMATION pi{};
  std::wstring environment = ChildEnvironment();
  // Under Wine a start now and then fails once while the server is busy with
  // another test program; a second try a moment later succeeds.
  bool running = false;
  DWORD startError = 0;
  for (int attempt = 0; attempt < 3 && !running; ++attempt) {
    running =
        CreateProcessW(nullptr, line.data(), nullptr, nullptr, TRUE, CREATE_UNICODE_ENVIRONMENT,
                       environment.data(), nullptr, &si, &pi) != 0;
    if (!running) {
      // Read before Sleep or any other call can change it, since the exception below reports it.
      startError = GetLastError();
      Sleep(200);
    }
  }
  if (!running) {
    CloseHandle(started.out);
    CloseHandle(started.err);
    throw std::runtime_error("cannot start " + program.string() + ", error " +
                             std::to_string(startError));
  }
  // Only the process handle is needed for waiting; the thread handle would otherwise leak with
  // each run.
  CloseHandle(pi.hThread);
  started.process = pi.hProcess;
#else
  std::vector<std::string> argv{program.string()};
  argv.insert(argv.end(), args.begin(), args.end());
  std::vector<char*> pointers;
  pointers.reserve(argv.size() + 1);
  // These pointers lead into the strings of argv, so argv must not grow or change from here until
  // the spawn. The same holds for environment and envp below.
  for (std::string& a : argv) pointers.push_back(a.data());
  // The spawn takes no count and finds the end of each list by its null pointer.
  pointers.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, started.outPath.c_str(),
                                   O_WRONLY | O_CREAT | O_TRUNC, 0644);
  posix_spawn_file_actions_addopen(&actions, 2, started.errPath.c_str(),
                                   O_WRONLY | O_CREAT | O_TRUNC, 0644);
  std::vector<std::string> environment = ChildEnvironment();
  std::vector<char*> envp;
  envp.reserve(environment.size() + 1);
  for (std::string& e : environment) envp.push_back(e.data());
  envp.push_back(nullptr);
  const int spawned =
      posix_spawn(&started.pid, argv[0].c_str(), &actions, nullptr, pointers.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  // posix_spawn returns the error number itself instead of setting errno, so anything but zero is
  // a failure.
  if (spawned != 0) throw std::runtime_error("cannot start " + program.string());
#endif
  return started;
}

// Call it once for each Started: it closes the handles or reaps the process, after which they no
// longer refer to this run. The files are read only after the end, so the output is complete.
CliRun Wait(const Started& started) {
  CliRun run;
#ifdef _WIN32
  WaitForSingleObject(started.process, INFINITE);
  DWORD code = 0;
  GetExitCodeProcess(started.process, &code);
  CloseHandle(started.process);
  CloseHandle(started.out);
  CloseHandle(started.err);
  run.exitCode = static_cast<int>(code);
#else
  int status = 0;
  // Repeats when a signal interrupts the wait before the child has ended.
  while (waitpid(started.pid, &status, 0) < 0) {
  }
  // A child ended by a signal has no exit code, so it gets the shell's form: signal 2 gives 130,
  // signal 9 gives 137.
  run.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
#endif
  run.out = simfix::ReadFile(started.outPath);
  run.err = simfix::ReadFile(started.errPath);
  return run;
}

CliRun Spawn(const std::filesystem::path& program, const std::vector<std::string>& args) {
  // The empty prefix means each such run uses the same stdout.txt and stderr.txt, so these runs
  // must follow one another.
  return Wait(Start(program, args, ""));
}

}  // namespace

nlohmann::json CliRun::Json() const {
  try {
    // Bytes that are not UTF-8 (a garbled sign-on reply in a message) come as escapes that the
    // JSON library alone refuses.
    return zo::ParseJsonText(out);
  } catch (const std::exception& e) {
    // Marks the test failed but lets it go on; the caller then gets a null value, in which
    // CheckRow finds no row.
    ADD_FAILURE() << "stdout is not one JSON document: " << e.what() << "\n" << out;
    return {};
  }
}

nlohmann::json CliRun::CheckRow(const std::string& check) const {
  const nlohmann::json document = Json();
  if (document.contains("checks")) {
    for (const auto& row : document["checks"]) {
      if (row["check"] == check) return row;
    }
  }
  return nullptr;
}

CliRun RunCli(const std::vector<std::string>& args) { return Spawn(ProgramBeside(), args); }

CliRun RunCliWithStateFolder(const std::string& folder, const std::vector<std::string>& args) {
  // Held in a shared variable that Start reads through ChildEnvironment, so it is cleared on
  // success and on failure alike; otherwise later runs would use this folder too.
  stateFolderOfRun = folder;
  CliRun run;
  try {
    run = Spawn(ProgramBeside(), args);
  } catch (...) {
    stateFolderOfRun.clear();
    throw;
  }
  stateFolderOfRun.clear();
  return run;
}

std::vector<CliRun> RunCliTogether(const std::vector<std::vector<std::string>>& runs) {
  std::vector<Started> started;
  started.reserve(runs.size());
  for (std::size_t i = 0; i < runs.size(); ++i) {
    // All are started before the first wait, so they overlap. The prefix, such as "run0-", keeps
    // their output files apart, and results keep the order of runs.
    started.push_back(Start(ProgramBeside(), runs[i], "run" + std::to_string(i) + "-"));
  }
  std::vector<CliRun> results;
  results.reserve(started.size());
  for (const Started& s : started) results.push_back(Wait(s));
  return results;
}

#ifndef _WIN32
CliRun RunCliInterrupted(const std::vector<std::string>& args, const std::filesystem::path& watched,
                         const std::string& marker, int signal) {
  const Started started = Start(ProgramBeside(), args, "");
  // Polled: the program's own pace (the simulated link's timing) decides when the marker comes.
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  const auto holds = [&] {
    std::error_code missing;
    // The error_code form reports a file that is not there yet as false instead of throwing.
    return std::filesystem::exists(watched, missing) &&
           simfix::ReadFile(watched).find(marker) != std::string::npos;
  };
  while (!holds() && std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  // Sent even if the marker never came within the 60 seconds. A program that has already ended is
  // not yet reaped, so its process id cannot belong to another one.
  kill(started.pid, signal);
  return Wait(started);
}
#endif

CliRun RunCliFrom(const std::filesystem::path& folder, const std::vector<std::string>& args) {
  std::filesystem::create_directories(folder);
  const std::filesystem::path copy = folder / ProgramBeside().filename();
  // Overwriting lets a test use the same folder more than once.
  std::filesystem::copy_file(ProgramBeside(), copy,
                             std::filesystem::copy_options::overwrite_existing);
  return Spawn(copy, args);
}

std::filesystem::path WriteConf(const std::string& flags) {
  std::filesystem::path path = simfix::TestDir() / "Tolvane.conf";
  simfix::WriteFile(path, testdata::ConfLine(testdata::ConfText(flags)));
  return path;
}

std::vector<int> WrittenPieces() {
  std::vector<int> pieces;
  for (const std::string& hex : simfix::WrittenHex()) {
    if (hex.rfind("26", 0) == 0 && hex.size() >= 8) {
      // The second byte, in hex, divided by the piece size of 32: "2660" at the start gives 0x60 =
      // 96, so piece 3. Writes shorter than four bytes are passed over.
      pieces.push_back(std::stoi(hex.substr(2, 2), nullptr, 16) / 32);
    }
  }
  return pieces;
}

int ReadRequests() {
  const auto data = simfix::WrittenHex();
  return static_cast<int>(std::count_if(
      data.begin(), data.end(), [](const std::string& hex) { return hex.rfind("25", 0) == 0; }));
}

namespace {

// The number that follows `key` in a transcript line, or -1.
long long TranscriptField(const std::string& line, const std::string& key) {
  // Takes the first match, and "n=" is also the end of "written=", so the n= field has to come
  // first in the line.
  const auto at = line.find(key);
  if (at == std::string::npos) return -1;
  long long value = -1;
  for (std::size_t i = at + key.size(); i < line.size() && line[i] >= '0' && line[i] <= '9'; ++i) {
    // The first digit replaces the -1 and later ones shift it: "12" gives 1, then 12. With no
    // digit after the key the result stays -1.
    value = (value < 0 ? 0 : value * 10) + (line[i] - '0');
  }
  return value;
}

}  // namespace

// Returns the first write made after a failed or short one with no successful reset between them,
// or an empty string if there is none.
std::string WriteIntoALinkOutOfStep() {
  bool outOfStep = false;
  for (const std::string& line : simfix::Transcript()) {
    if (line == "FT_ResetDevice -> 0") outOfStep = false;
    if (line.rfind("FT_Write ", 0) != 0) continue;
    if (outOfStep) return line;
    const long long n = TranscriptField(line, "n=");
    // Only writes of four bytes or more can put the link out of step. With n=4, a non-zero status
    // or written=3 does so; a missing field reads as -1 and counts as a failure too.
    if (n >= 4 && (TranscriptField(line, "-> ") != 0 || TranscriptField(line, "written=") < n)) {
      outOfStep = true;
    }
  }
  return {};
}

std::filesystem::path StateDir() { return simfix::TestDir() / "state"; }

std::vector<std::filesystem::path> Backups() {
  std::vector<std::filesystem::path> files;
#ifdef _WIN32
  const std::filesystem::path folder = StateDir() / "ZOConfig" / "backups";
#else
  const std::filesystem::path folder = StateDir() / "zoconfig" / "backups";
#endif
  // No folder means no backup has been made, which is an empty list and not an error.
  if (!std::filesystem::exists(folder)) return files;
  for (const auto& entry : std::filesystem::directory_iterator(folder)) {
    files.push_back(entry.path());
  }
  // Directory order is unspecified; sorting gives tests that index into the list a steady order.
  std::sort(files.begin(), files.end());
  return files;
}

}  // namespace clitest

// Running zoconfig-cli against the simulator: the scenario, the board data files, the program
// started as a user would start it, and what it printed.
#pragma once

#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "instrument_data.h"
#include "sim_fixture.h"
#include "test_bytes.h"

namespace clitest {

// What a run of the program gave.
struct CliRun {
  int exitCode = -1;
  std::string out;
  std::string err;
  nlohmann::json Json() const;  // stdout as one JSON document (with --json)
  // doctor --json: the row of that check; null when there is none.
  nlohmann::json CheckRow(const std::string& check) const;
};

// Runs the program beside the test with the arguments, ZOSIM_SCENARIO naming the current
// scenario, and the per-user state folder inside the test's folder.
CliRun RunCli(const std::vector<std::string>& args);
// The same with another per-user state folder (XDG_STATE_HOME, or LOCALAPPDATA on Windows).
CliRun RunCliWithStateFolder(const std::string& folder, const std::vector<std::string>& args);
// Several runs of the program at once, each a process of its own, all started before the first
// is waited for; the results in the order of the runs.
std::vector<CliRun> RunCliTogether(const std::vector<std::vector<std::string>>& runs);
#ifndef _WIN32
// Starts the program as RunCli does, sends it `signal` as soon as `watched` holds `marker` (or
// after a minute), and waits for it; exitCode is 128 + the signal when the signal ended it.
CliRun RunCliInterrupted(const std::vector<std::string>& args, const std::filesystem::path& watched,
                         const std::string& marker, int signal);
#endif
// The same program, copied to `folder` and run from there (no driver library beside it).
CliRun RunCliFrom(const std::filesystem::path& folder, const std::vector<std::string>& args);

// The board data and the flags (tests/common/instrument_data.h).
using testdata::Applied;
using testdata::Board;
using testdata::kFlags;
// Writes the configuration file with kFlags (or the given flags) into the test's folder.
std::filesystem::path WriteConf(const std::string& flags = kFlags);
// The path of a configuration file with the usual flags, as an argument.
inline std::string Conf() { return WriteConf().string(); }

// One instrument of the scenario, its board data in board<n>.bin of the test's folder
// (tests/common/sim_fixture.h).
using simfix::BoardNow;
using simfix::BoardPath;
using simfix::Instrument;

// The simulator's transcript: the pieces written with 0x26 (by address / 32) and the count of
// 0x25 requests.
std::vector<int> WrittenPieces();
int ReadRequests();
// The first FT_Write of the transcript that followed a board data request which did not go out
// whole (fewer bytes than asked, or a failing status) with no successful device reset in
// between: a write that lands in the middle of the half-received request. Empty if none.
std::string WriteIntoALinkOutOfStep();

// The backups in the per-user folder of the test.
std::vector<std::filesystem::path> Backups();
std::filesystem::path StateDir();

}  // namespace clitest

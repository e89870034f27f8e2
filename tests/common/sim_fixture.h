// Runs a test against the instrument simulator: loads it through the driver access layer's
// real loading path, gives it a scenario, and reads back what it recorded.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace simfix {

// A fresh, empty folder for the current test, under the system's temporary folder. It is
// emptied when the test first asks for it and removed after the test unless the test failed.
std::filesystem::path TestDir();

// Writes bytes to a file (binary).
void WriteFile(const std::filesystem::path& path, const std::string& bytes);
std::string ReadFile(const std::filesystem::path& path);

// Loads the simulator as the driver library (start-up with a supported system) and gives it
// the scenario {"transcript": <TestDir()/transcript.txt>, "devices": <devicesJson>}; extra
// top-level members may be passed in extraJson (without braces, e.g. "\"x\": 1"). An empty
// devicesJson leaves "devices" out, which gives the simulator's default device.
// Resets the simulator's state and the driver access layer's state.
// Raises std::runtime_error when the simulator cannot be loaded.
void UseScenario(const std::string& devicesJson, const std::string& extraJson = "");
// The transcript lines written since UseScenario.
std::vector<std::string> Transcript();
std::filesystem::path TranscriptPath();
// The FT_Write lines' data fields, in order ("00", "25000020", ...).
std::vector<std::string> WrittenHex();
// A JSON string literal for the given bytes (paths, names), quotes included.
std::string JsonString(const std::string& bytes);

// The board data file of the scenario's n-th instrument: board<n>.bin in TestDir().
std::filesystem::path BoardPath(int n = 0);
// The first 128 bytes of BoardPath(n) now.
std::string BoardNow(int n = 0);
// One instrument's entry in a scenario's "devices": the serial number, the description
// "ZORadiradez", and its board data, written to BoardPath(n) now. `faults` is the inside of its
// list of faults; `extra` is appended to its "instrument" object (members after a comma).
std::string Instrument(int n, const std::string& serial, const std::string& board,
                       const std::string& faults = "", const std::string& extra = "");
// The scenario of one instrument holding `board`: Instrument(0, ...) alone.
void UseOneInstrument(const std::string& board, const std::string& faults = "",
                      const std::string& serial = "KR7N2P64");

// A test fixture that unloads the driver library after each test.
class SimTest : public ::testing::Test {
 protected:
  void TearDown() override;
};

}  // namespace simfix

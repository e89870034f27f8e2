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

// A test fixture that unloads the driver library after each test.
class SimTest : public ::testing::Test {
 protected:
  void TearDown() override;
};

}  // namespace simfix

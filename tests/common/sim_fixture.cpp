#include "sim_fixture.h"

#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <random>
#include <stdexcept>
#include <string_view>
#include <system_error>

#include "instrument/D2XXUnit.h"
#include "platform.h"
#include "test_bytes.h"

namespace simfix {
namespace {

using PZosimReset = FT_STATUS(ZO_D2XX_CALL*)(const char* scenarioPath);

// The folder of the test that runs now, once it has been asked for.
struct DirState {
  std::filesystem::path path;
  bool prepared = false;
};

DirState& Dir() {
  static DirState state;
  return state;
}

// One suffix per test process, so that two builds running the same test never share a folder.
const std::string& ProcessSuffix() {
  static const std::string suffix = [] {
    std::random_device random;
    std::string bytes;
    for (int i = 0; i < 4; ++i) bytes.push_back(static_cast<char>(random() & 0xFF));
    return testbytes::Hex(bytes, testbytes::HexCase::kLower);
  }();
  return suffix;
}

// Forgets the folder when a test starts and removes it unless the test failed; a failed test
// keeps its folder for a look at the files.
class FolderKeeper : public testing::EmptyTestEventListener {
 public:
  void OnTestStart(const testing::TestInfo& /*info*/) override { Dir() = DirState{}; }
  void OnTestEnd(const testing::TestInfo& info) override {
    DirState& dir = Dir();
    if (dir.prepared) {
      if (info.result() == nullptr || !info.result()->Failed()) {  // passed or skipped
        std::error_code ignored;
        std::filesystem::remove_all(dir.path, ignored);
      } else {
        std::printf("Files of the failed test: %s\n", dir.path.string().c_str());
      }
    }
    Dir() = DirState{};
  }
};

std::string SafeName(std::string name) {
  for (char& c : name) {
    const bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                       c == '_' || c == '-' || c == '.';
    if (!plain) c = '_';
  }
  return name;
}

std::filesystem::path ScenarioPath() { return TestDir() / "scenario.json"; }

}  // namespace

std::filesystem::path TestDir() {
  static const bool listening = [] {
    testing::UnitTest::GetInstance()->listeners().Append(new FolderKeeper);
    return true;
  }();
  (void)listening;
  DirState& dir = Dir();
  if (!dir.prepared) {
    const testing::TestInfo* info = testing::UnitTest::GetInstance()->current_test_info();
    const std::string test = info == nullptr
                                 ? std::string("outside-tests")
                                 : std::string(info->test_suite_name()) + "." + info->name();
    dir.path = std::filesystem::temp_directory_path() / "zoconfig-tests" /
               (SafeName(test) + "-" + ProcessSuffix());
    std::filesystem::remove_all(dir.path);
    std::filesystem::create_directories(dir.path);
    dir.prepared = true;
  }
  return dir.path;
}

void WriteFile(const std::filesystem::path& path, const std::string& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  out.close();
  if (!out) throw std::runtime_error("cannot write the file " + path.string());
}

std::string ReadFile(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw std::runtime_error("cannot read the file " + path.string());
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

std::string JsonString(const std::string& bytes) {
  std::string out = "\"";
  for (const char c : bytes) {
    const auto b = static_cast<unsigned char>(c);
    if (c == '"' || c == '\\') {
      out.push_back('\\');
      out.push_back(c);
    } else if (b < 0x20 || b >= 0x7F) {
      out += "\\u00" + testbytes::Hex(std::string_view(&c, 1));
    } else {
      out.push_back(c);
    }
  }
  out.push_back('"');
  return out;
}

std::filesystem::path TranscriptPath() { return TestDir() / "transcript.txt"; }

void UseScenario(const std::string& devicesJson, const std::string& extraJson) {
  std::string json = "{\"transcript\": " + JsonString(TranscriptPath().string());
  if (!devicesJson.empty()) json += ",\n \"devices\": " + devicesJson;
  if (!extraJson.empty()) json += ",\n " + extraJson;
  json += "}\n";
  WriteFile(ScenarioPath(), json);
  std::filesystem::remove(TranscriptPath());

  UnloadDriverLibrary();
  LoadDriverLibraryWith(plat::OsVersion{false, 0, 0, 0}, plat::DriverLibraryFileName());
  if (DriverLibrary == nullptr) {
    throw std::runtime_error(std::string("cannot load the simulator ") +
                             plat::DriverLibraryFileName() + " from the test's folder");
  }
  const auto reset =
      reinterpret_cast<PZosimReset>(plat::LookupSymbol(DriverLibrary, "ZOSIM_Reset"));
  if (reset == nullptr) {
    throw std::runtime_error("the loaded driver library is not the simulator (no ZOSIM_Reset)");
  }
  reset(ScenarioPath().string().c_str());

  // The driver access layer as at program start.
  ReportFtErrors = true;
  UsbHandle = nullptr;
  UsbIoStatus = 0;
  UsbDeviceName.clear();
  UsbDeviceCount = 0;
  UsbInBuffer.fill(0);
  UsbOutBuffer.fill(0);
  UsbNameBuffer.fill('\0');
}

std::vector<std::string> Transcript() {
  std::vector<std::string> lines;
  if (!std::filesystem::exists(TranscriptPath())) return lines;
  const std::string text = ReadFile(TranscriptPath());
  std::size_t start = 0;
  for (std::size_t end; (end = text.find('\n', start)) != std::string::npos; start = end + 1) {
    lines.push_back(text.substr(start, end - start));
  }
  if (start < text.size()) lines.push_back(text.substr(start));  // an unfinished last line
  return lines;
}

std::vector<std::string> WrittenHex() {
  std::vector<std::string> data;
  for (const std::string& line : Transcript()) {
    if (line.rfind("FT_Write ", 0) != 0) continue;
    const auto field = line.find(" data=");
    if (field != std::string::npos) data.push_back(line.substr(field + 6));
  }
  return data;
}

std::filesystem::path BoardPath(int n) {
  return TestDir() / ("board" + std::to_string(n) + ".bin");
}

std::string BoardNow(int n) { return ReadFile(BoardPath(n)).substr(0, 128); }

std::string Instrument(int n, const std::string& serial, const std::string& board,
                       const std::string& faults, const std::string& extra) {
  WriteFile(BoardPath(n), board);
  return R"({"serial": )" + JsonString(serial) +
         R"(, "description": "ZORadiradez", "instrument": {"board_data": )" +
         JsonString(BoardPath(n).filename().string()) + R"(, "faults": [)" + faults + "]" + extra +
         "}}";
}

void UseOneInstrument(const std::string& board, const std::string& faults,
                      const std::string& serial) {
  UseScenario("[" + Instrument(0, serial, board, faults) + "]");
}

void SimTest::TearDown() { UnloadDriverLibrary(); }

}  // namespace simfix

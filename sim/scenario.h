// What the simulator simulates: the attached devices, the instruments behind them and the faults
// to inject, read from a scenario file (sim/README.md describes the format).
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "d2xx_api.h"

namespace zosim {

// A D2XX function, by its place in the interface's list; call-level faults name one.
enum class Call : std::size_t {
#define ZOSIM_CALL(name, params, args) name,
  ZO_D2XX_FUNCTIONS(ZOSIM_CALL)
#undef ZOSIM_CALL
};
inline constexpr std::size_t kCallCount = kD2xxFunctionCount;

// Whether the simulator carries that function out (the others answer "not supported").
bool CarriesOut(Call call);

struct ProtocolFault {
  enum class Kind { kNoReply, kShortReply, kBadAck, kNoAck, kStoreCorrupt, kKillProgram };
  uint8_t command = 0;
  uint64_t occurrence = 1;  // 1: the first sending of that command
  Kind kind = Kind::kNoReply;
  std::optional<uint32_t> bytes;  // short_reply only; absent: half the reply
};

struct CallFault {
  enum class Kind { kStatus, kVanish };
  Call call = Call::FT_Read;
  uint64_t occurrence = 1;  // 1: the first call of that function concerning the device
  Kind kind = Kind::kStatus;
  FT_STATUS status = 0;
};

struct InstrumentSpec {
  std::vector<std::string> signon{"ZIVOZO"};
  std::optional<std::string> firmware{"2.05"};
  std::string boardDataPath;  // empty: board data lives in memory only
  std::vector<ProtocolFault> protocolFaults;
  std::vector<CallFault> callFaults;
};

struct DeviceSpec {
  std::string serial;
  std::string description;
  FT_STATUS openStatus = 0;
  uint32_t chipType = 5;        // what FT_GetDeviceInfo reports: FT232R
  uint32_t usbId = 0x04036001;  // vendor id in the high 16 bits, product id in the low 16
  std::optional<InstrumentSpec> instrument;
};

struct Scenario {
  std::vector<DeviceSpec> devices;
  std::string transcriptPath;  // empty: no transcript
};

class ScenarioError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// The scenario used when none is given: one instrument with the default sign-on and firmware.
Scenario DefaultScenario();

// Reads a scenario from its JSON text. Relative paths in it are taken from baseDir (empty: as
// they stand). Raises ScenarioError with the reason for anything malformed; transcriptPath then
// receives the transcript path if the document got that far.
Scenario ParseScenario(std::string_view text, const std::string& baseDir,
                       std::string& transcriptPath);

}  // namespace zosim

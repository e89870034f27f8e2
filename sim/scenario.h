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
  enum class Kind { kStatus, kVanish, kPartialWrite };
  Call call = Call::FT_Read;
  uint64_t occurrence = 1;  // 1: the first call of that function concerning the device
  Kind kind = Kind::kStatus;
  FT_STATUS status = 0;
  std::optional<uint32_t> bytes;  // partial_write only: bytes moved; absent: half the request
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
  // The location id the device list reports and FT_OpenEx by location finds; 0: none told.
  // Without one in the scenario, the first of 0x1011, 0x1012, ... that no other device has.
  std::optional<uint32_t> location;
  std::optional<InstrumentSpec> instrument;
};

// A command of the instrument's that takes its own time before it answers.
struct CommandDelay {
  uint8_t command = 0;
  uint32_t delayUs = 0;
};

// The USB link's timing (sim/README.md, "Timing"). Without it the simulator answers at once.
struct TimingSpec {
  uint32_t latencyTimerMs = 16;             // the chip's latency timer after open, 1..255
  uint32_t frameUs = 1000;                  // USB frame: 1000 at full speed, 125 at high speed
  uint32_t packetBytes = 64;                // the chip's USB packet, its 2 status bytes included
  std::optional<uint32_t> uartBaud;         // a UART chip's line rate; empty: no serial line
  uint32_t replyDelayUs = 0;                // the instrument's time per command
  std::vector<CommandDelay> commandDelays;  // per command, in place of replyDelayUs
};

struct Scenario {
  std::vector<DeviceSpec> devices;
  std::string transcriptPath;        // empty: no transcript
  std::optional<TimingSpec> timing;  // empty: no waiting anywhere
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

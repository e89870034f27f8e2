#include "scenario.h"

#include <algorithm>
#include <initializer_list>
#include <iterator>

#include "json.h"

namespace zosim {
namespace {

using json::Value;

[[noreturn]] void Refuse(const std::string& where, const std::string& what) {
  throw ScenarioError(where + ": " + what);
}

const Value* Find(const Value& object, std::string_view name) {
  if (!object.is_object()) return nullptr;
  const auto it = object.find(name);
  return it == object.end() ? nullptr : &*it;
}

void RequireObject(const Value& v, const std::string& where,
                   std::initializer_list<std::string_view> allowed) {
  if (!v.is_object()) {
    Refuse(where, std::string("must be an object, not ") + json::KindName(v));
  }
  for (const auto& m : v.items()) {
    if (std::find(allowed.begin(), allowed.end(), m.key()) == allowed.end()) {
      Refuse(where, "unknown key \"" + m.key() + "\"");
    }
  }
}

std::string String(const Value& v, const std::string& where) {
  if (!v.is_string()) {
    Refuse(where, std::string("must be a string, not ") + json::KindName(v));
  }
  return v.get<std::string>();
}

uint64_t Unsigned(const Value& v, const std::string& where, uint64_t min, uint64_t max) {
  if (!v.is_number_integer()) {
    Refuse(where, std::string("must be a whole number, not ") +
                      (v.is_number() ? v.dump() : json::KindName(v)));
  }
  const bool negative = v.is_number_unsigned() ? false : v.get<int64_t>() < 0;
  const uint64_t n = negative ? 0 : v.get<uint64_t>();
  if (negative || n < min || n > max) {
    Refuse(where,
           v.dump() + " is out of range " + std::to_string(min) + ".." + std::to_string(max));
  }
  return n;
}

std::string Resolve(const std::string& path, const std::string& baseDir) {
  if (path.empty() || baseDir.empty()) return path;
  const bool absolute = path[0] == '/' || path[0] == '\\' || (path.size() >= 2 && path[1] == ':');
  return absolute ? path : baseDir + path;
}

std::string Hex2(unsigned byte) {
  static const char kDigits[] = "0123456789ABCDEF";
  return std::string("0x") + kDigits[(byte >> 4) & 0xF] + kDigits[byte & 0xF];
}

// Which commands have which parts of a reply.
bool HasReply(uint8_t c) {
  return c == 0x00 || c == 0x19 || c == 0x16 || c == 0x2D || c == 0x25 || c == 0x26;
}
bool HasData(uint8_t c) { return c == 0x00 || c == 0x19 || c == 0x25; }
bool HasAck(uint8_t c) { return c == 0x16 || c == 0x2D || c == 0x25 || c == 0x26; }

ProtocolFault::Kind ProtocolKind(const std::string& kind, const std::string& where) {
  if (kind == "no_reply") return ProtocolFault::Kind::kNoReply;
  if (kind == "short_reply") return ProtocolFault::Kind::kShortReply;
  if (kind == "bad_ack") return ProtocolFault::Kind::kBadAck;
  if (kind == "no_ack") return ProtocolFault::Kind::kNoAck;
  if (kind == "store_corrupt") return ProtocolFault::Kind::kStoreCorrupt;
  if (kind == "kill_program") return ProtocolFault::Kind::kKillProgram;
  Refuse(where + ".kind",
         "unknown kind \"" + kind +
             "\" (no_reply, short_reply, bad_ack, no_ack, store_corrupt or kill_program)");
}

ProtocolFault ParseProtocolFault(const Value& v, const std::string& where, const std::string& kind,
                                 uint64_t occurrence) {
  ProtocolFault f;
  f.command = static_cast<uint8_t>(Unsigned(*Find(v, "command"), where + ".command", 0, 255));
  f.occurrence = occurrence;
  f.kind = ProtocolKind(kind, where);
  if (Find(v, "status") != nullptr) Refuse(where, "\"status\" belongs to call faults");
  const bool fits = f.kind == ProtocolFault::Kind::kNoReply        ? HasReply(f.command)
                    : f.kind == ProtocolFault::Kind::kShortReply   ? HasData(f.command)
                    : f.kind == ProtocolFault::Kind::kStoreCorrupt ? f.command == 0x26
                    : f.kind == ProtocolFault::Kind::kKillProgram  ? true
                                                                   : HasAck(f.command);
  if (!fits) {
    Refuse(where, "command " + Hex2(f.command) + " has no reply that " + kind + " could change");
  }
  if (const Value* bytes = Find(v, "bytes")) {
    if (f.kind != ProtocolFault::Kind::kShortReply) {
      Refuse(where, "\"bytes\" belongs to short_reply and partial_write");
    }
    f.bytes = static_cast<uint32_t>(Unsigned(*bytes, where + ".bytes", 0, UINT32_MAX));
  }
  return f;
}

CallFault ParseCallFault(const Value& v, const std::string& where, const std::string& kind,
                         uint64_t occurrence) {
  CallFault f;
  const std::string name = String(*Find(v, "call"), where + ".call");
  const auto* const it = std::find_if(std::begin(kD2xxFunctionNames), std::end(kD2xxFunctionNames),
                                      [&name](const char* known) { return name == known; });
  const auto call = static_cast<Call>(it - std::begin(kD2xxFunctionNames));
  if (it == std::end(kD2xxFunctionNames) || !CarriesOut(call)) {
    Refuse(where + ".call", "\"" + name + "\" is not one of the calls the simulator carries out");
  }
  f.call = call;
  f.occurrence = occurrence;
  const Value* status = Find(v, "status");
  const Value* bytes = Find(v, "bytes");
  if (kind == "status") {
    f.kind = CallFault::Kind::kStatus;
    if (status == nullptr) Refuse(where, "a status fault needs \"status\"");
    f.status = static_cast<FT_STATUS>(Unsigned(*status, where + ".status", 0, UINT32_MAX));
  } else if (kind == "vanish") {
    f.kind = CallFault::Kind::kVanish;
  } else if (kind == "partial_write") {
    f.kind = CallFault::Kind::kPartialWrite;
    if (call != Call::FT_Write) Refuse(where, "partial_write applies to FT_Write only");
    if (bytes != nullptr) {
      f.bytes = static_cast<uint32_t>(Unsigned(*bytes, where + ".bytes", 0, UINT32_MAX));
    }
  } else {
    Refuse(where + ".kind", "unknown kind \"" + kind + "\" (status, vanish or partial_write)");
  }
  if (status != nullptr && f.kind != CallFault::Kind::kStatus) {
    Refuse(where, "\"status\" belongs to status faults");
  }
  if (bytes != nullptr && f.kind != CallFault::Kind::kPartialWrite) {
    Refuse(where, "\"bytes\" belongs to short_reply and partial_write");
  }
  return f;
}

void ParseFault(const Value& v, const std::string& where, InstrumentSpec& out) {
  RequireObject(v, where, {"command", "call", "occurrence", "kind", "bytes", "status"});
  const bool isProtocol = Find(v, "command") != nullptr;
  if (isProtocol == (Find(v, "call") != nullptr)) {
    Refuse(where, "needs exactly one of \"command\" and \"call\"");
  }
  const Value* kind = Find(v, "kind");
  if (kind == nullptr) Refuse(where, "needs \"kind\"");
  const std::string kindText = String(*kind, where + ".kind");
  const Value* occurrence = Find(v, "occurrence");
  const uint64_t n =
      occurrence == nullptr ? 1 : Unsigned(*occurrence, where + ".occurrence", 1, UINT64_MAX >> 1);
  if (isProtocol) {
    out.protocolFaults.push_back(ParseProtocolFault(v, where, kindText, n));
  } else {
    out.callFaults.push_back(ParseCallFault(v, where, kindText, n));
  }
}

InstrumentSpec ParseInstrument(const Value& v, const std::string& where,
                               const std::string& baseDir) {
  RequireObject(v, where, {"signon", "firmware", "board_data", "faults"});
  InstrumentSpec spec;
  if (const Value* signon = Find(v, "signon")) {
    if (signon->is_string()) {
      spec.signon = {signon->get<std::string>()};
    } else if (signon->is_array()) {
      spec.signon.clear();
      for (std::size_t i = 0; i < signon->size(); ++i) {
        spec.signon.push_back(String((*signon)[i], where + ".signon[" + std::to_string(i) + "]"));
      }
    } else {
      Refuse(where + ".signon",
             std::string("must be a string or a list of strings, not ") + json::KindName(*signon));
    }
  }
  if (const Value* firmware = Find(v, "firmware")) {
    if (firmware->is_null()) {
      spec.firmware.reset();
    } else {
      spec.firmware = String(*firmware, where + ".firmware");
    }
  }
  if (const Value* board = Find(v, "board_data")) {
    spec.boardDataPath = String(*board, where + ".board_data");
    if (spec.boardDataPath.empty()) Refuse(where + ".board_data", "must not be empty");
    spec.boardDataPath = Resolve(spec.boardDataPath, baseDir);
  }
  if (const Value* faults = Find(v, "faults")) {
    if (!faults->is_array()) {
      Refuse(where + ".faults", std::string("must be a list, not ") + json::KindName(*faults));
    }
    for (std::size_t i = 0; i < faults->size(); ++i) {
      ParseFault((*faults)[i], where + ".faults[" + std::to_string(i) + "]", spec);
    }
  }
  return spec;
}

DeviceSpec ParseDevice(const Value& v, const std::string& where, const std::string& baseDir) {
  RequireObject(
      v, where,
      {"serial", "description", "open_status", "chip_type", "usb_id", "location", "instrument"});
  DeviceSpec spec;
  const Value* serial = Find(v, "serial");
  if (serial == nullptr) Refuse(where, "needs \"serial\"");
  spec.serial = String(*serial, where + ".serial");
  if (const Value* description = Find(v, "description")) {
    spec.description = String(*description, where + ".description");
  }
  if (const Value* status = Find(v, "open_status")) {
    spec.openStatus =
        static_cast<FT_STATUS>(Unsigned(*status, where + ".open_status", 0, UINT32_MAX));
  }
  if (const Value* chip = Find(v, "chip_type")) {
    spec.chipType = static_cast<uint32_t>(Unsigned(*chip, where + ".chip_type", 0, UINT32_MAX));
  }
  if (const Value* id = Find(v, "usb_id")) {
    spec.usbId = static_cast<uint32_t>(Unsigned(*id, where + ".usb_id", 0, UINT32_MAX));
  }
  if (const Value* location = Find(v, "location")) {
    spec.location = static_cast<uint32_t>(Unsigned(*location, where + ".location", 0, UINT32_MAX));
  }
  if (const Value* instrument = Find(v, "instrument")) {
    spec.instrument = ParseInstrument(*instrument, where + ".instrument", baseDir);
  }
  return spec;
}

// Gives every device without a location one of its own: ports 1, 2, ... of a hub on bus 1, as
// the library numbers them, skipping any the scenario gave.
void DefaultLocations(std::vector<DeviceSpec>& devices) {
  uint32_t next = 0x1011;
  const auto taken = [&devices](uint32_t id) {
    return std::any_of(devices.begin(), devices.end(),
                       [id](const DeviceSpec& d) { return d.location == id; });
  };
  for (DeviceSpec& d : devices) {
    if (d.location) continue;
    while (taken(next)) ++next;
    d.location = next++;
  }
}

TimingSpec ParseTiming(const Value& v) {
  const std::string where = "timing";
  RequireObject(v, where,
                {"latency_timer_ms", "frame_us", "packet_bytes", "uart_baud", "reply_delay_us",
                 "command_delays"});
  TimingSpec spec;
  const auto number = [&](const char* key, uint32_t& field, uint64_t min, uint64_t max) {
    if (const Value* value = Find(v, key)) {
      field = static_cast<uint32_t>(Unsigned(*value, where + "." + key, min, max));
    }
  };
  number("latency_timer_ms", spec.latencyTimerMs, 1, 255);
  number("frame_us", spec.frameUs, 1, 1'000'000);
  number("packet_bytes", spec.packetBytes, 8, 4096);
  number("reply_delay_us", spec.replyDelayUs, 0, 60'000'000);
  if (const Value* baud = Find(v, "uart_baud"); baud != nullptr && !baud->is_null()) {
    spec.uartBaud = static_cast<uint32_t>(Unsigned(*baud, where + ".uart_baud", 300, 12'000'000));
  }
  if (const Value* delays = Find(v, "command_delays")) {
    if (!delays->is_array()) {
      Refuse(where + ".command_delays",
             std::string("must be a list, not ") + json::KindName(*delays));
    }
    for (std::size_t i = 0; i < delays->size(); ++i) {
      const Value& item = (*delays)[i];
      const std::string at = where + ".command_delays[" + std::to_string(i) + "]";
      RequireObject(item, at, {"command", "delay_us"});
      const Value* command = Find(item, "command");
      const Value* delay = Find(item, "delay_us");
      if (command == nullptr || delay == nullptr) Refuse(at, "needs \"command\" and \"delay_us\"");
      CommandDelay d;
      d.command = static_cast<uint8_t>(Unsigned(*command, at + ".command", 0, 255));
      d.delayUs = static_cast<uint32_t>(Unsigned(*delay, at + ".delay_us", 0, 60'000'000));
      for (const CommandDelay& earlier : spec.commandDelays) {
        if (earlier.command == d.command)
          Refuse(at, "command " + Hex2(d.command) + " is listed twice");
      }
      spec.commandDelays.push_back(d);
    }
  }
  return spec;
}

}  // namespace

Scenario DefaultScenario() {
  Scenario s;
  DeviceSpec device;
  device.serial = "KR7N2P64";
  device.description = "ZORadiradez";
  device.instrument = InstrumentSpec{};
  s.devices.push_back(device);
  DefaultLocations(s.devices);
  return s;
}

Scenario ParseScenario(std::string_view text, const std::string& baseDir,
                       std::string& transcriptPath) {
  transcriptPath.clear();
  Value root;
  Value partial;
  try {
    root = json::Parse(text, &partial);
  } catch (const json::ParseError& e) {
    // Tell the transcript if its name came before the error.
    const Value* transcript = Find(partial, "transcript");
    if (transcript != nullptr && transcript->is_string() &&
        !transcript->get<std::string>().empty()) {
      transcriptPath = Resolve(transcript->get<std::string>(), baseDir);
    }
    throw ScenarioError(e.what());
  }
  if (!root.is_object()) {
    Refuse("scenario", std::string("must be an object, not ") + json::KindName(root));
  }
  // The transcript first, so that every later complaint can go there too.
  if (const Value* transcript = Find(root, "transcript")) {
    const std::string path = String(*transcript, "transcript");
    if (path.empty()) Refuse("transcript", "must not be empty");
    transcriptPath = Resolve(path, baseDir);
  }
  RequireObject(root, "scenario", {"devices", "transcript", "timing"});
  Scenario scenario = DefaultScenario();
  scenario.transcriptPath = transcriptPath;
  if (const Value* devices = Find(root, "devices")) {
    if (!devices->is_array()) {
      Refuse("devices", std::string("must be a list, not ") + json::KindName(*devices));
    }
    scenario.devices.clear();
    for (std::size_t i = 0; i < devices->size(); ++i) {
      scenario.devices.push_back(
          ParseDevice((*devices)[i], "devices[" + std::to_string(i) + "]", baseDir));
    }
  }
  if (const Value* timing = Find(root, "timing")) scenario.timing = ParseTiming(*timing);
  DefaultLocations(scenario.devices);
  return scenario;
}

}  // namespace zosim

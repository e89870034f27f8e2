// The simulator's fault kinds as the fault matrices use them, one row each: the name a scenario
// gives it, the exchanges it fits and what it does to the exchange it lands on. The window's
// matrix (tests/faults) and the command-line program's (tests/cli) both take their cases from
// this list, so a new fault kind is its simulator code plus one row here. Left out: kill_program,
// which ends the test program itself (tests/cli has its own row for it).
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

namespace testfaults {

// Which exchanges a kind can be injected into: a command with a reply, with data in its reply,
// with an acknowledgement, a board data write; any D2XX call concerning the device, or an
// FT_Write call (the sending of a request).
enum class Fits { kReply, kData, kAck, kWrite, kCall, kSend };

// What the kind does to the exchange it lands on, as the connection sees it.
enum class Effect {
  kReplyShort,   // the data falls short (a command without data: the acknowledgement)
  kAckWrong,     // the acknowledgement is not 0xAA
  kAckMissing,   // the data arrives, the acknowledgement does not
  kStoredWrong,  // every exchange is acknowledged; only a read-back finds other bytes stored
  kCallFails,    // the D2XX call fails (a failing status, or the device is gone)
  kSentInPart,   // the request goes out in part: the instrument waits for the rest of it
};

// X(enumerator, scenario kind, fits, effect, the fault object's other keys)
#define ZO_TEST_FAULT_KINDS(X)                               \
  X(NoReply, "no_reply", kReply, kReplyShort, "")            \
  X(ShortReply, "short_reply", kData, kReplyShort, "")       \
  X(BadAck, "bad_ack", kAck, kAckWrong, "")                  \
  X(NoAck, "no_ack", kAck, kAckMissing, "")                  \
  X(StoreCorrupt, "store_corrupt", kWrite, kStoredWrong, "") \
  X(Status, "status", kCall, kCallFails, R"(, "status": 4)") \
  X(Vanish, "vanish", kCall, kCallFails, "")                 \
  X(PartialWrite, "partial_write", kSend, kSentInPart, "")

enum class FaultKind {
#define ZO_FAULT_ENUM(name, kind, fits, effect, extra) k##name,
  ZO_TEST_FAULT_KINDS(ZO_FAULT_ENUM)
#undef ZO_FAULT_ENUM
};

struct FaultKindRow {
  FaultKind kind;
  const char* name;  // the enumerator's name, for test names: "NoReply"
  const char* json;  // the scenario's "kind": "no_reply"
  Fits fits;
  Effect effect;
  const char* extra;  // keys the fault object carries besides call or command, occurrence, kind
};

inline constexpr std::array kFaultKinds = {
#define ZO_FAULT_ROW(name, kind, fits, effect, extra) \
  FaultKindRow{FaultKind::k##name, #name, kind, Fits::fits, Effect::effect, extra},
    ZO_TEST_FAULT_KINDS(ZO_FAULT_ROW)
#undef ZO_FAULT_ROW
};

inline const FaultKindRow& RowOf(FaultKind kind) {
  return kFaultKinds[static_cast<std::size_t>(kind)];
}

// A call fault lands on a D2XX call; every other kind on one sending of a command.
inline bool IsCallFault(FaultKind kind) {
  return RowOf(kind).fits == Fits::kCall || RowOf(kind).fits == Fits::kSend;
}

// Whether the kind fits an exchange that sends `command` (-1: a D2XX call that sends none) and
// is carried by the D2XX function `call` (empty: not known), as the simulator's scenario parser
// decides it.
inline bool FitsExchange(FaultKind kind, int command, std::string_view call = {}) {
  switch (RowOf(kind).fits) {
    case Fits::kReply:
      return command == 0x00 || command == 0x19 || command == 0x16 || command == 0x2D ||
             command == 0x25 || command == 0x26;
    case Fits::kData:
      return command == 0x00 || command == 0x19 || command == 0x25;
    case Fits::kAck:
      return command == 0x16 || command == 0x2D || command == 0x25 || command == 0x26;
    case Fits::kWrite:
      return command == 0x26;
    case Fits::kCall:
      return true;
    case Fits::kSend:
      return call == "FT_Write";
  }
  return false;
}

// Whether the exchange the kind lands on reports it itself, without a read-back.
inline bool SeenByTheExchange(FaultKind kind) { return RowOf(kind).effect != Effect::kStoredWrong; }

// One fault object of a scenario: on the `occurrence`-th sending of `command`, or on the
// `occurrence`-th call of `call`.
inline std::string ProtocolFaultJson(FaultKind kind, int command, int occurrence) {
  const FaultKindRow& row = RowOf(kind);
  return "{\"command\": " + std::to_string(command) +
         ", \"occurrence\": " + std::to_string(occurrence) + ", \"kind\": \"" + row.json + "\"" +
         row.extra + "}";
}
inline std::string CallFaultJson(FaultKind kind, const std::string& call, int occurrence) {
  const FaultKindRow& row = RowOf(kind);
  return "{\"call\": \"" + call + "\", \"occurrence\": " + std::to_string(occurrence) +
         ", \"kind\": \"" + row.json + "\"" + row.extra + "}";
}

}  // namespace testfaults

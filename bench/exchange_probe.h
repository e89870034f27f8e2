// Stands between the driver access layer and the driver library, for measuring the exchange
// path against the instrument simulator. Every D2XX call that the layer makes goes through the
// probe, which records it (the call, its arguments, the bytes asked for and moved) and tells the
// program's allocation counter when the library runs, so that the simulator's own allocations
// stay apart from ours. A recorded run can be replayed straight to the simulator, which measures
// the simulator's share of the run's time.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include "instrument/D2XXUnit.h"

namespace probe {

// The slot of the driver access layer's entry-point table that a call went through.
enum class Call : std::size_t {
#define ZO_PROBE_CALL(slot, function, needed) slot,
  ZO_ENTRY_POINTS(ZO_PROBE_CALL)
#undef ZO_PROBE_CALL
};

const char* CallName(Call call);

struct Record {
  Call call = Call::FT_OpenEx;
  FT_STATUS status = 0;
  uint32_t asked = 0;         // FT_Write, FT_Read: the byte count asked for
  uint32_t moved = 0;         // FT_Write, FT_Read: the byte count written or read
  uint32_t flags = 0;         // FT_ListDevices, FT_OpenEx, FT_Purge: the flags or mask
  uint32_t readTimeout = 0;   // FT_SetTimeouts
  uint32_t writeTimeout = 0;  // FT_SetTimeouts
  uintptr_t index = 0;        // FT_ListDevices by index: the device index
  // FT_Write: the first bytes sent; FT_OpenEx: the serial number, zero-terminated.
  std::array<uint8_t, 64> bytes{};
  uint64_t ourAllocations = 0;  // our allocations counted when the call began
};

// Loads the simulator from the program's folder as the driver library (start-up on a system
// with USB), gives it the default scenario and routes the layer's calls through the probe.
// Raises std::runtime_error when the library found there is not the simulator.
void Start(const std::string& workFolder);
// The simulator back to its scenario's start, the driver access layer as at program start,
// and no records.
void ResetSimulator();
// Frees the library.
void Stop();

// Records are kept only while recording is on.
void SetRecording(bool on);
const std::vector<Record>& Records();
void ClearRecords();

// Makes the recorded calls again, straight to the simulator, with the same arguments.
void Replay(const std::vector<Record>& calls);

// For the program's allocation functions: whether the allocation being made is the library's
// (or the probe's own bookkeeping) rather than ours.
bool InLibrary();
// The program's allocation functions add to these.
extern uint64_t ourAllocations;
extern uint64_t libraryAllocations;

}  // namespace probe

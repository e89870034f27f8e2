// The simulator's devices behind its D2XX calls: the state of the current scenario behind one
// lock, its loading, and the fault plumbing every call goes through (a call's faults, a partial
// write, a device gone, the transcript line). The calls themselves are d2xx_entry_points.cpp's.
#pragma once

#include <array>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "d2xx_api.h"
#include "instrument.h"
#include "scenario.h"
#include "timing.h"
#include "transcript.h"

namespace zosim {

constexpr uint8_t kDefaultLatencyMs = 16;

struct Device {
  DeviceSpec spec;
  std::optional<Instrument> instrument;
  bool open = false;
  bool vanished = false;  // unplugged by a fault; gone until the next reset of the simulator
  FT_HANDLE handle = nullptr;
  std::deque<uint8_t> received;  // bytes waiting for the host's reads
  std::array<uint64_t, kCallCount> calls{};
  FT_DWORD readTimeoutMs = 0;  // 0: none set
  uint8_t latencyMs = kDefaultLatencyMs;
  std::optional<TimedLink> link;  // while open, in a timed scenario
};

struct State {
  bool loaded = false;
  std::string error;  // not empty: the scenario was refused and every call fails
  std::string transcript;
  std::vector<Device> devices;
  std::optional<TimingSpec> timing;
  std::vector<std::size_t> infoList;  // the last FT_CreateDeviceInfoList: places in `devices`
};

std::mutex& Lock();
// Signalled whenever something changes that a waiting read may be waiting for.
std::condition_variable& Changed();
// Lets go of the lock until `until`; others' calls go on meanwhile.
void WaitUntil(std::unique_lock<std::mutex>& lock, Time until);
State& Current();
// A new handle: never reused, not even across resets.
FT_HANDLE NewHandle();
// Replaces the whole state by the given scenario file's, the environment's, or the default one.
void Load(const char* scenarioPath);
// The state, loaded at the first call.
State& Loaded();
// Counts a call concerning the device and applies its call faults: a vanish takes effect at
// once; the first status fault's code is returned.
std::optional<FT_STATUS> CallFaults(Device& device, Call call);
// How many of a write's `count` bytes a partial_write fault on this FT_Write call lets through.
FT_DWORD PartialWrite(const Device& device, FT_DWORD count);
Device* FindOpen(State& state, FT_HANDLE handle);
// The devices not unplugged by a fault.
std::vector<Device*> Attached(State& state);
// Appends the call's transcript line and returns its status.
FT_STATUS Finish(const State& state, const std::string& head, FT_STATUS status,
                 const std::string& tail = {});
// A timed device's link, brought up to the present.
TimedLink* Link(Device& d, Time now);
// A control request of a timed device ends with the next frame.
void ControlRequest(Device& d, Time now, std::unique_lock<std::mutex>& lock);
// A D2XX function the simulator does not carry out.
FT_STATUS Unsupported(const char* name);

// A call on an open device's handle. `body` runs only for a present, open, unfaulted device;
// it may add result fields to the line's tail, and it may wait with the lock it is given (after
// which the device must be looked up again).
template <typename Body>
FT_STATUS OnDevice(Call call, FT_HANDLE handle, const std::string& head, Body body) {
  std::unique_lock<std::mutex> lock(Lock());
  State& state = Loaded();
  std::string tail;
  const FT_STATUS status = [&]() -> FT_STATUS {
    if (!state.error.empty()) return kFtOtherError;
    Device* device = FindOpen(state, handle);
    if (device == nullptr) return kFtInvalidHandle;
    if (const auto fault = CallFaults(*device, call)) return *fault;
    if (device->vanished) {
      if (call != Call::FT_Close) return kFtIoError;
      device->link.reset();
      device->open = false;
      device->handle = nullptr;
      return kFtOk;
    }
    return body(*device, tail, lock);
  }();
  return Finish(state, head, status, tail);
}

}  // namespace zosim

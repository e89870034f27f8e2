#include "devices.h"

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <iterator>
#include <utility>

#ifdef _WIN32
#include <windows.h>
#endif

namespace zosim {
namespace {

constexpr const char* kScenarioVariable = "ZOSIM_SCENARIO";

std::string ScenarioFromEnvironment() {
#ifdef _WIN32
  // The DLL's own C runtime keeps a separate copy of the environment: ask the system.
  std::array<char, 32768> value{};
  const DWORD n =
      GetEnvironmentVariableA(kScenarioVariable, value.data(), static_cast<DWORD>(value.size()));
  return n == 0 || n >= value.size() ? std::string() : std::string(value.data(), n);
#else
  const char* value = std::getenv(kScenarioVariable);
  return value == nullptr ? std::string() : std::string(value);
#endif
}

std::string FolderOf(const std::string& path) {
  const auto slash = path.find_last_of("/\\");
  return slash == std::string::npos ? std::string() : path.substr(0, slash + 1);
}

}  // namespace

std::mutex& Lock() {
  static std::mutex mutex;
  return mutex;
}

// Signalled whenever something changes that a waiting read may be waiting for.
std::condition_variable& Changed() {
  static std::condition_variable changed;
  return changed;
}

// Lets go of the lock until `until`; others' calls go on meanwhile.
void WaitUntil(std::unique_lock<std::mutex>& lock, Time until) {
  while (Clock::now() < until) Changed().wait_until(lock, until);
}

State& Current() {
  static State state;
  return state;
}

// Handles are never reused, not even across resets, so a stale handle never finds a device.
// The high bits are set so that a caller that keeps only 32 bits of a 64-bit handle fails.
FT_HANDLE NewHandle() {
  static uintptr_t opened = 0;
  ++opened;
  const uintptr_t base = uintptr_t{0x5A17} << (sizeof(uintptr_t) * 8 - 16);
  return reinterpret_cast<FT_HANDLE>(  // NOLINT(performance-no-int-to-ptr): never dereferenced
      base + opened * 0x10);
}

// Replaces the whole state by the given scenario file's, the environment's, or the default one.
void Load(const char* scenarioPath) {
  State fresh;
  fresh.loaded = true;
  std::string file = scenarioPath != nullptr ? scenarioPath : "";
  if (file.empty()) file = ScenarioFromEnvironment();
  Scenario scenario;
  if (file.empty()) {
    scenario = DefaultScenario();
  } else {
    try {
      std::ifstream in(file, std::ios::binary);
      if (!in) throw ScenarioError("cannot read the scenario file \"" + file + "\"");
      const std::string text{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
      if (in.bad()) throw ScenarioError("cannot read the scenario file \"" + file + "\"");
      scenario = ParseScenario(text, FolderOf(file), fresh.transcript);
    } catch (const ScenarioError& e) {
      fresh.error = e.what();
    }
  }
  if (!fresh.error.empty()) {
    std::cerr << "zosim: SCENARIO ERROR: " << fresh.error << '\n';
    AppendTranscriptLine(fresh.transcript, "SCENARIO ERROR: " + fresh.error);
  } else {
    fresh.transcript = scenario.transcriptPath;
    fresh.timing = scenario.timing;
    for (DeviceSpec& spec : scenario.devices) {
      Device device;
      if (spec.instrument) device.instrument.emplace(*spec.instrument);
      device.spec = std::move(spec);
      fresh.devices.push_back(std::move(device));
    }
  }
  Current() = std::move(fresh);
  Changed().notify_all();
}

State& Loaded() {
  if (!Current().loaded) Load(nullptr);
  return Current();
}

// Counts a call concerning the device and applies its call faults: a vanish takes effect at
// once; the first status fault's code is returned. A partial write is the write's own business
// (PartialWrite).
std::optional<FT_STATUS> CallFaults(Device& device, Call call) {
  const uint64_t n = ++device.calls[static_cast<std::size_t>(call)];
  std::optional<FT_STATUS> status;
  if (!device.spec.instrument) return status;
  for (const CallFault& f : device.spec.instrument->callFaults) {
    if (f.call != call || f.occurrence != n) continue;
    if (f.kind == CallFault::Kind::kVanish) {
      device.vanished = true;
    } else if (f.kind == CallFault::Kind::kStatus && !status) {
      status = f.status;
    }
  }
  return status;
}

// How many of a write's `count` bytes a partial_write fault on this FT_Write call lets through
// (its `bytes`, at most the request; without it half, rounded down); all of them without one.
FT_DWORD PartialWrite(const Device& device, FT_DWORD count) {
  if (!device.spec.instrument) return count;
  const uint64_t n = device.calls[static_cast<std::size_t>(Call::FT_Write)];
  for (const CallFault& f : device.spec.instrument->callFaults) {
    if (f.kind != CallFault::Kind::kPartialWrite || f.occurrence != n) continue;
    return std::min<FT_DWORD>(count, f.bytes.value_or(count / 2));
  }
  return count;
}

// cppcheck-suppress constParameter ; the device found is changed by the caller
Device* FindOpen(State& state, FT_HANDLE handle) {
  if (handle == nullptr) return nullptr;
  for (Device& d : state.devices) {
    if (d.open && d.handle == handle) return &d;
  }
  return nullptr;
}

std::vector<Device*> Attached(State& state) {
  std::vector<Device*> out;
  for (Device& d : state.devices) {
    if (!d.vanished) out.push_back(&d);
  }
  return out;
}

FT_STATUS Finish(const State& state, const std::string& head, FT_STATUS status,
                 const std::string& tail) {
  AppendTranscriptLine(state.transcript, head + " -> " + std::to_string(status) + tail);
  return status;
}

// A timed device's link, brought up to the present.
TimedLink* Link(Device& d, Time now) {
  if (!d.link) return nullptr;
  d.link->Advance(now, d.instrument ? &*d.instrument : nullptr, d.received);
  return &*d.link;
}

// A control request of a timed device ends with the next frame.
void ControlRequest(Device& d, Time now, std::unique_lock<std::mutex>& lock) {
  if (d.link) WaitUntil(lock, d.link->ControlDone(now));
}

FT_STATUS Unsupported(const char* name) {
  const std::lock_guard<std::mutex> lock(Lock());
  State& state = Loaded();
  return Finish(state, name, state.error.empty() ? kFtNotSupported : kFtOtherError);
}

}  // namespace zosim

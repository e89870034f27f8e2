// The D2XX functions that the simulator exports, over the devices of the current scenario.
// All state sits behind one lock; every call appends one line to the transcript. With a timed
// scenario, reads wait for their bytes (the lock is let go while they wait) and control requests
// take a USB frame.
#include <algorithm>
#include <array>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <fstream>
#include <iostream>
#include <iterator>
#include <mutex>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#ifdef _WIN32
#include <windows.h>
#define ZOSIM_EXPORT extern "C"
#else
#define ZOSIM_EXPORT extern "C" __attribute__((visibility("default")))
#endif

#include "d2xx_api.h"
#include "devices.h"

namespace zosim {
namespace {

std::string FlagsText(FT_DWORD flags) {
  static constexpr char kDigits[] = "0123456789ABCDEF";
  std::string text = "0x";
  for (int shift = 28; shift >= 0; shift -= 4) text.push_back(kDigits[(flags >> shift) & 0xF]);
  return text;
}

// The start of an FT_OpenEx line; wanted is null when the caller gave no name.
std::string OpenHead(FT_DWORD flags, const std::string* wanted, uintptr_t location) {
  std::string head = "FT_OpenEx ";
  if (flags == kFtOpenByLocation) {
    return head + "location=" + FlagsText(static_cast<FT_DWORD>(location));
  }
  if (flags != kFtOpenBySerialNumber && flags != kFtOpenByDescription) {
    return head + "flags=" + FlagsText(flags);
  }
  head += flags == kFtOpenBySerialNumber ? "serial=" : "description=";
  return head + (wanted == nullptr ? std::string("null") : Quoted(*wanted));
}

// The first attached device of that name that is not open yet; if all are open, the first one.
Device* ChooseForOpen(State& state, bool bySerial, const std::string& wanted) {
  Device* chosen = nullptr;
  for (Device* d : Attached(state)) {
    if ((bySerial ? d->spec.serial : d->spec.description) != wanted) continue;
    if (!d->open) return d;
    if (chosen == nullptr) chosen = d;
  }
  return chosen;
}

// Makes the chosen device open and gives out its handle.
void OpenDevice(const State& state, Device& device, FT_HANDLE* handle) {
  device.open = true;
  device.handle = NewHandle();
  device.received.clear();
  device.readTimeoutMs = 0;
  device.latencyMs = kDefaultLatencyMs;
  if (state.timing) {
    device.latencyMs = static_cast<uint8_t>(state.timing->latencyTimerMs);
    device.link.emplace(*state.timing, Clock::now());
  }
  if (device.instrument) device.instrument->Open();
  *handle = device.handle;
}
// ---- The calls the simulator carries out ------------------------------------------------------

FT_STATUS ZO_D2XX_CALL ListDevices(void* arg1, void* arg2, FT_DWORD flags) {
  const std::lock_guard<std::mutex> lock(Lock());
  State& state = Loaded();
  const FT_DWORD what = flags & ~kFtListByIndex;
  const bool countForm = flags == kFtListNumberOnly;
  const bool indexForm = (flags & kFtListByIndex) != 0 &&
                         (what == kFtOpenBySerialNumber || what == kFtOpenByDescription);
  const uintptr_t index = reinterpret_cast<uintptr_t>(arg1);
  std::string head = "FT_ListDevices ";
  if (countForm) {
    head += "count";
  } else if (indexForm) {
    head += "index=" + std::to_string(index) +
            (what == kFtOpenBySerialNumber ? " serial" : " description");
  } else {
    head += "flags=" + FlagsText(flags);
  }
  if (!state.error.empty()) return Finish(state, head, kFtOtherError);

  std::optional<FT_STATUS> fault;
  for (Device* d : Attached(state)) {
    const auto f = CallFaults(*d, Call::FT_ListDevices);
    if (f && !fault) fault = f;
  }
  if (fault) return Finish(state, head, *fault);
  const std::vector<Device*> attached = Attached(state);

  if (countForm) {
    if (arg1 == nullptr) return Finish(state, head, kFtInvalidParameter);
    const auto count = static_cast<FT_DWORD>(attached.size());
    std::memcpy(arg1, &count, sizeof count);
    return Finish(state, head, kFtOk, " devices=" + std::to_string(count));
  }
  if (!indexForm || arg2 == nullptr) return Finish(state, head, kFtInvalidParameter);
  if (index >= attached.size()) return Finish(state, head, kFtDeviceNotFound);
  const DeviceSpec& spec = attached[index]->spec;
  const std::string& name = what == kFtOpenBySerialNumber ? spec.serial : spec.description;
  // At most kFtMaxNameBytes bytes, the terminator included; a longer name loses its terminator.
  const std::size_t copied = std::min<std::size_t>(name.size(), kFtMaxNameBytes);
  std::memcpy(arg2, name.data(), copied);
  if (copied < kFtMaxNameBytes) static_cast<char*>(arg2)[copied] = '\0';
  return Finish(state, head, kFtOk, " name=" + Quoted(std::string_view(name).substr(0, copied)));
}

FT_STATUS ZO_D2XX_CALL OpenEx(void* arg, FT_DWORD flags, FT_HANDLE* handle) {
  const std::lock_guard<std::mutex> lock(Lock());
  State& state = Loaded();
  const bool bySerial = flags == kFtOpenBySerialNumber;
  const bool byDescription = flags == kFtOpenByDescription;
  const bool byLocation = flags == kFtOpenByLocation;
  // By location the argument is the id itself, not a name.
  const auto location = reinterpret_cast<uintptr_t>(arg);
  const std::string wanted =
      arg == nullptr || byLocation ? std::string() : static_cast<const char*>(arg);
  const std::string head = OpenHead(flags, arg == nullptr ? nullptr : &wanted, location);
  if (!state.error.empty()) return Finish(state, head, kFtOtherError);
  if (!(bySerial || byDescription || byLocation) || arg == nullptr || handle == nullptr) {
    return Finish(state, head, kFtInvalidParameter);
  }

  Device* device = nullptr;
  if (byLocation) {
    for (Device* d : Attached(state)) {
      if (device == nullptr && d->spec.location.value_or(0) == location) device = d;
    }
  } else {
    device = ChooseForOpen(state, bySerial, wanted);
  }
  if (device == nullptr) return Finish(state, head, kFtDeviceNotFound);
  if (const auto fault = CallFaults(*device, Call::FT_OpenEx)) return Finish(state, head, *fault);
  if (device->vanished) return Finish(state, head, kFtDeviceNotFound);
  if (device->open) return Finish(state, head, kFtDeviceNotOpened);
  if (device->spec.openStatus != kFtOk) return Finish(state, head, device->spec.openStatus);

  OpenDevice(state, *device, handle);
  return Finish(state, head, kFtOk);
}

FT_STATUS ZO_D2XX_CALL OpenByIndex(int deviceNumber, FT_HANDLE* handle) {
  const std::lock_guard<std::mutex> lock(Lock());
  State& state = Loaded();
  const std::string head = "FT_Open index=" + std::to_string(deviceNumber);
  if (!state.error.empty()) return Finish(state, head, kFtOtherError);
  if (handle == nullptr) return Finish(state, head, kFtInvalidParameter);
  const std::vector<Device*> attached = Attached(state);
  if (deviceNumber < 0 || static_cast<std::size_t>(deviceNumber) >= attached.size()) {
    return Finish(state, head, kFtDeviceNotFound);
  }
  Device* device = attached[static_cast<std::size_t>(deviceNumber)];
  if (const auto fault = CallFaults(*device, Call::FT_Open)) return Finish(state, head, *fault);
  if (device->vanished) return Finish(state, head, kFtDeviceNotFound);
  if (device->open) return Finish(state, head, kFtDeviceNotOpened);
  if (device->spec.openStatus != kFtOk) return Finish(state, head, device->spec.openStatus);
  OpenDevice(state, *device, handle);
  return Finish(state, head, kFtOk);
}

FT_STATUS ZO_D2XX_CALL GetDeviceInfo(FT_HANDLE handle, FT_DEVICE_SLOT* type, FT_DWORD* id,
                                     char* serial, char* description, void* /*reserved*/) {
  return OnDevice(
      Call::FT_GetDeviceInfo, handle, "FT_GetDeviceInfo", [=](Device& d, std::string& tail, auto&) {
        if (type == nullptr || id == nullptr || serial == nullptr || description == nullptr) {
          return kFtInvalidParameter;
        }
        // The library writes the type as an unsigned long: 4 bytes on Windows, 8 on 64-bit Linux.
        const auto chip = static_cast<unsigned long>(d.spec.chipType);
        std::memcpy(type, &chip, sizeof chip);
        *id = d.spec.usbId;
        // Each name is cut to leave room for its terminator.
        const auto put = [](char* out, const std::string& name, std::size_t room) {
          const std::size_t n = std::min(name.size(), room - 1);
          std::memcpy(out, name.data(), n);
          out[n] = '\0';
          return std::string_view(name).substr(0, n);
        };
        const auto s = put(serial, d.spec.serial, kFtDeviceInfoSerialBytes);
        const auto t = put(description, d.spec.description, kFtDeviceInfoDescriptionBytes);
        tail = " type=" + std::to_string(d.spec.chipType) + " id=" + FlagsText(d.spec.usbId) +
               " serial=" + Quoted(s) + " description=" + Quoted(t);
        return kFtOk;
      });
}

FT_STATUS ZO_D2XX_CALL CreateDeviceInfoList(FT_DWORD* count) {
  const std::lock_guard<std::mutex> lock(Lock());
  State& state = Loaded();
  const std::string head = "FT_CreateDeviceInfoList";
  if (!state.error.empty()) return Finish(state, head, kFtOtherError);
  std::optional<FT_STATUS> fault;
  for (Device* d : Attached(state)) {
    const auto f = CallFaults(*d, Call::FT_CreateDeviceInfoList);
    if (f && !fault) fault = f;
  }
  if (fault) return Finish(state, head, *fault);
  if (count == nullptr) return Finish(state, head, kFtInvalidParameter);
  state.infoList.clear();
  for (std::size_t i = 0; i < state.devices.size(); ++i) {
    if (!state.devices[i].vanished) state.infoList.push_back(i);
  }
  *count = static_cast<FT_DWORD>(state.infoList.size());
  return Finish(state, head, kFtOk, " devices=" + std::to_string(*count));
}

// One entry of the list the last FT_CreateDeviceInfoList made, as it was then listed.
FT_STATUS ZO_D2XX_CALL GetDeviceInfoDetail(FT_DWORD index, FT_DWORD* flags, FT_DWORD* type,
                                           FT_DWORD* id, FT_DWORD* location, void* serial,
                                           void* description, FT_HANDLE* handle) {
  const std::lock_guard<std::mutex> lock(Lock());
  State& state = Loaded();
  const std::string head = "FT_GetDeviceInfoDetail index=" + std::to_string(index);
  if (!state.error.empty()) return Finish(state, head, kFtOtherError);
  if (index >= state.infoList.size()) return Finish(state, head, kFtDeviceNotFound);
  Device& d = state.devices[state.infoList[index]];
  if (const auto fault = CallFaults(d, Call::FT_GetDeviceInfoDetail)) {
    return Finish(state, head, *fault);
  }
  if (flags == nullptr || type == nullptr || id == nullptr || location == nullptr ||
      serial == nullptr || description == nullptr || handle == nullptr) {
    return Finish(state, head, kFtInvalidParameter);
  }
  *flags = d.open ? kFtDeviceFlagOpened : 0;
  *type = d.spec.chipType;
  *id = d.spec.usbId;
  *location = d.spec.location.value_or(0);
  const auto put = [](void* out, const std::string& name, std::size_t room) {
    const std::size_t n = std::min(name.size(), room - 1);
    std::memcpy(out, name.data(), n);
    static_cast<char*>(out)[n] = '\0';
    return std::string_view(name).substr(0, n);
  };
  const auto s = put(serial, d.spec.serial, kFtDeviceInfoSerialBytes);
  put(description, d.spec.description, kFtDeviceInfoDescriptionBytes);
  *handle = d.open ? d.handle : nullptr;
  return Finish(
      state, head, kFtOk,
      " location=" + FlagsText(*location) + " serial=" + Quoted(s) + (d.open ? " open" : ""));
}

FT_STATUS ZO_D2XX_CALL Close(FT_HANDLE handle) {
  return OnDevice(Call::FT_Close, handle, "FT_Close", [](Device& d, std::string&, auto&) {
    // The chip still sends the instrument what it holds; replies have nobody to go to.
    if (TimedLink* link = Link(d, Clock::now()))
      link->Drain(d.instrument ? &*d.instrument : nullptr);
    d.link.reset();
    d.open = false;
    d.handle = nullptr;
    d.received.clear();
    Changed().notify_all();
    return kFtOk;
  });
}

FT_STATUS ZO_D2XX_CALL ResetDevice(FT_HANDLE handle) {
  return OnDevice(Call::FT_ResetDevice, handle, "FT_ResetDevice",
                  [](Device& d, std::string&, auto& lock) {
                    const Time now = Clock::now();
                    if (TimedLink* link = Link(d, now)) link->Reset();
                    d.received.clear();
                    if (d.instrument) d.instrument->Reset();
                    Changed().notify_all();
                    ControlRequest(d, now, lock);
                    return kFtOk;
                  });
}

FT_STATUS ZO_D2XX_CALL Purge(FT_HANDLE handle, FT_DWORD mask) {
  // Untimed, written bytes reach the instrument at once, so the transmit side never holds
  // anything; timed, the bytes not yet at the instrument are dropped.
  return OnDevice(Call::FT_Purge, handle, "FT_Purge mask=" + std::to_string(mask),
                  [mask](Device& d, std::string&, auto& lock) {
                    const Time now = Clock::now();
                    TimedLink* link = Link(d, now);
                    if ((mask & kFtPurgeRx) != 0) {
                      d.received.clear();
                      if (link != nullptr) link->PurgeReceive();
                    }
                    if ((mask & kFtPurgeTx) != 0 && link != nullptr) link->PurgeTransmit();
                    Changed().notify_all();
                    ControlRequest(d, now, lock);
                    return kFtOk;
                  });
}

FT_STATUS ZO_D2XX_CALL SetTimeouts(FT_HANDLE handle, FT_DWORD readTimeout, FT_DWORD writeTimeout) {
  // The read timeout bounds a timed read; writes never wait, so the write timeout is only noted.
  return OnDevice(Call::FT_SetTimeouts, handle,
                  "FT_SetTimeouts read=" + std::to_string(readTimeout) +
                      " write=" + std::to_string(writeTimeout),
                  [readTimeout](Device& d, std::string&, auto&) {
                    d.readTimeoutMs = readTimeout;
                    return kFtOk;
                  });
}

FT_STATUS ZO_D2XX_CALL SetLatencyTimer(FT_HANDLE handle, uint8_t timerMs) {
  return OnDevice(Call::FT_SetLatencyTimer, handle,
                  "FT_SetLatencyTimer ms=" + std::to_string(timerMs),
                  [timerMs](Device& d, std::string&, auto& lock) {
                    if (timerMs == 0) return kFtInvalidParameter;
                    const Time now = Clock::now();
                    d.latencyMs = timerMs;
                    if (TimedLink* link = Link(d, now)) {
                      link->SetLatency(timerMs, link->ControlDone(now));
                      Changed().notify_all();
                    }
                    ControlRequest(d, now, lock);
                    return kFtOk;
                  });
}

FT_STATUS ZO_D2XX_CALL GetLatencyTimer(FT_HANDLE handle, uint8_t* timerMs) {
  return OnDevice(Call::FT_GetLatencyTimer, handle, "FT_GetLatencyTimer",
                  [timerMs](Device& d, std::string& tail, auto& lock) {
                    if (timerMs == nullptr) return kFtInvalidParameter;
                    const uint8_t value = d.latencyMs;
                    ControlRequest(d, Clock::now(), lock);
                    *timerMs = value;
                    tail = " ms=" + std::to_string(value);
                    return kFtOk;
                  });
}

FT_STATUS ZO_D2XX_CALL Write(FT_HANDLE handle, void* buffer, FT_DWORD count, FT_DWORD* written) {
  // Timed, the bytes are queued and the call returns: they travel while the host goes on. A
  // partial write moves only the first bytes: the instrument's parser holds them as the start of
  // a command and takes whatever comes next as the rest of it.
  return OnDevice(Call::FT_Write, handle, "FT_Write n=" + std::to_string(count),
                  [=](Device& d, std::string& tail, auto&) {
                    if (written == nullptr || (buffer == nullptr && count > 0)) {
                      return kFtInvalidParameter;
                    }
                    const auto* bytes = static_cast<const uint8_t*>(buffer);
                    const FT_DWORD moved = PartialWrite(d, count);
                    const Time now = Clock::now();
                    if (TimedLink* link = Link(d, now)) {
                      link->Write(bytes, moved, now);
                      Changed().notify_all();
                    } else if (d.instrument) {
                      d.instrument->Receive(bytes, moved, d.received);
                    }
                    *written = moved;
                    tail = " written=" + std::to_string(moved) + " data=" + Hex(bytes, moved);
                    return kFtOk;
                  });
}

// Waits, with the lock let go, until `count` bytes have reached the host, the read timeout has
// passed, or nothing more is on its way (with no timeout set the real library would wait for
// ever there). Returns the device again, or null when it was closed, reset or unplugged meanwhile.
Device* AwaitBytes(FT_HANDLE handle, FT_DWORD count, std::unique_lock<std::mutex>& lock) {
  const Time start = Clock::now();
  Device* d = FindOpen(Current(), handle);
  const std::optional<Time> deadline =
      d->readTimeoutMs == 0
          ? std::nullopt
          : std::optional<Time>(start + std::chrono::milliseconds(d->readTimeoutMs));
  for (;;) {
    const Time now = Clock::now();
    // Bytes that come after the deadline are not this read's, even if it wakes late.
    const Time until = deadline ? std::min(now, *deadline) : now;
    TimedLink* link = Link(*d, until);
    if (d->received.size() >= count || (deadline && now >= *deadline)) return d;
    std::optional<Time> wake = link->NextEvent();
    if (!wake && !deadline) return d;
    if (!wake || (deadline && *deadline < *wake)) wake = deadline;
    Changed().wait_until(lock, *wake);
    d = FindOpen(Current(), handle);
    if (d == nullptr || d->vanished || !d->link) return nullptr;
  }
}

FT_STATUS ZO_D2XX_CALL Read(FT_HANDLE handle, void* buffer, FT_DWORD count, FT_DWORD* read) {
  // Untimed, nothing ever arrives later, so a read returns at once with what is queued.
  return OnDevice(Call::FT_Read, handle, "FT_Read n=" + std::to_string(count),
                  [=](Device& device, std::string& tail, auto& lock) {
                    if (read == nullptr || (buffer == nullptr && count > 0)) {
                      return kFtInvalidParameter;
                    }
                    Device* d = &device;
                    if (d->link) d = AwaitBytes(handle, count, lock);
                    if (d == nullptr) return kFtIoError;
                    const std::size_t n = std::min<std::size_t>(count, d->received.size());
                    auto* bytes = static_cast<uint8_t*>(buffer);
                    std::copy_n(d->received.begin(), n, bytes);
                    d->received.erase(d->received.begin(),
                                      d->received.begin() + static_cast<std::ptrdiff_t>(n));
                    *read = static_cast<FT_DWORD>(n);
                    tail = " read=" + std::to_string(n) + " data=" + Hex(bytes, n);
                    return kFtOk;
                  });
}

// The simulator's implementation of the interface; a call it does not carry out is answered
// "not supported". The member types check every function above against the one prototype list.
constexpr D2xxFunctions kCarriedOut = [] {
  D2xxFunctions f;
  f.FT_Close = &Close;
  f.FT_Read = &Read;
  f.FT_Write = &Write;
  f.FT_ResetDevice = &ResetDevice;
  f.FT_Purge = &Purge;
  f.FT_SetTimeouts = &SetTimeouts;
  f.FT_ListDevices = &ListDevices;
  f.FT_OpenEx = &OpenEx;
  f.FT_Open = &OpenByIndex;
  f.FT_GetDeviceInfo = &GetDeviceInfo;
  f.FT_CreateDeviceInfoList = &CreateDeviceInfoList;
  f.FT_GetDeviceInfoDetail = &GetDeviceInfoDetail;
  f.FT_SetLatencyTimer = &SetLatencyTimer;
  f.FT_GetLatencyTimer = &GetLatencyTimer;
  return f;
}();

}  // namespace

bool CarriesOut(Call call) {
  switch (call) {
#define ZOSIM_CASE(name, params, args) \
  case Call::name:                     \
    return kCarriedOut.name != nullptr;
    ZO_D2XX_FUNCTIONS(ZOSIM_CASE)
#undef ZOSIM_CASE
  }
  return false;
}

}  // namespace zosim

// ---- The exports: every D2XX function, made from the one prototype list ------------------------

// The macro pastes a function definition: its arguments take no parentheses.
// NOLINTBEGIN(bugprone-macro-parentheses)
#define ZOSIM_FORWARD(name, params, args)                                    \
  ZOSIM_EXPORT FT_STATUS ZO_D2XX_CALL name params {                          \
    return zosim::kCarriedOut.name != nullptr ? zosim::kCarriedOut.name args \
                                              : zosim::Unsupported(#name);   \
  }                                                                          \
  static_assert(std::is_same_v<decltype(&name), P##name>);
ZO_D2XX_FUNCTIONS(ZOSIM_FORWARD)
#undef ZOSIM_FORWARD
// NOLINTEND(bugprone-macro-parentheses)

// ---- For tests ------------------------------------------------------------------------------

// Drops all state and loads the scenario from the given file, or from the file that
// ZOSIM_SCENARIO names when the path is null or empty, or the default scenario when that is unset
// too. Returns 0, or FT_OTHER_ERROR when the scenario was refused.
ZOSIM_EXPORT FT_STATUS ZO_D2XX_CALL ZOSIM_Reset(const char* scenarioPath) {
  using namespace zosim;  // NOLINT(google-build-using-namespace)
  const std::lock_guard<std::mutex> lock(zosim::Lock());
  Load(scenarioPath);
  return Current().error.empty() ? kFtOk : kFtOtherError;
}

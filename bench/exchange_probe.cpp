#include "exchange_probe.h"

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string_view>

#include "D2XXUnit.h"
#include "platform.h"

namespace probe {

uint64_t ourAllocations = 0;
uint64_t libraryAllocations = 0;

namespace {

using PZosimReset = FT_STATUS(ZO_D2XX_CALL*)(const char* scenarioPath);

struct RealEntries {
  PFT_OpenEx openEx = nullptr;
  PFT_Close close = nullptr;
  PFT_ResetDevice reset = nullptr;
  PFT_Purge purge = nullptr;
  PFT_SetTimeouts setTimeouts = nullptr;
  PFT_ListDevices listCount = nullptr;
  PFT_ListDevices listByIndex = nullptr;
  PFT_Write write = nullptr;
  PFT_Read read = nullptr;
  PZosimReset zosimReset = nullptr;
};

RealEntries real;
std::string scenarioPath;
std::vector<Record> records;
bool recording = true;
bool inLibrary = false;

// Runs one library call: the allocation counter sees it as the library's; the record, made
// after it, is the probe's and not counted as ours either.
template <typename Body>
FT_STATUS Around(Record record, Body body) {
  record.ourAllocations = ourAllocations;
  inLibrary = true;
  record.status = body(record);
  if (recording) records.push_back(record);
  inLibrary = false;
  return record.status;
}

Record Begin(Call call) {
  Record r;
  r.call = call;
  return r;
}

FT_STATUS ZO_D2XX_CALL OpenEx(void* arg, FT_DWORD flags, FT_HANDLE* handle) {
  Record r = Begin(Call::kOpenEx);
  r.flags = flags;
  if (arg != nullptr) {
    const auto* name = static_cast<const char*>(arg);
    std::memcpy(r.bytes.data(), name, strnlen(name, r.bytes.size() - 1));
  }
  return Around(r, [&](Record&) { return real.openEx(arg, flags, handle); });
}

FT_STATUS ZO_D2XX_CALL Close(FT_HANDLE handle) {
  return Around(Begin(Call::kClose), [&](Record&) { return real.close(handle); });
}

FT_STATUS ZO_D2XX_CALL ResetDevice(FT_HANDLE handle) {
  return Around(Begin(Call::kResetDevice), [&](Record&) { return real.reset(handle); });
}

FT_STATUS ZO_D2XX_CALL Purge(FT_HANDLE handle, FT_DWORD mask) {
  Record r = Begin(Call::kPurge);
  r.flags = mask;
  return Around(r, [&](Record&) { return real.purge(handle, mask); });
}

FT_STATUS ZO_D2XX_CALL SetTimeouts(FT_HANDLE handle, FT_DWORD readTimeout, FT_DWORD writeTimeout) {
  Record r = Begin(Call::kSetTimeouts);
  r.readTimeout = readTimeout;
  r.writeTimeout = writeTimeout;
  return Around(r, [&](Record&) { return real.setTimeouts(handle, readTimeout, writeTimeout); });
}

FT_STATUS ZO_D2XX_CALL ListCount(void* arg1, void* arg2, FT_DWORD flags) {
  Record r = Begin(Call::kListCount);
  r.flags = flags;
  return Around(r, [&](Record&) { return real.listCount(arg1, arg2, flags); });
}

FT_STATUS ZO_D2XX_CALL ListByIndex(void* arg1, void* arg2, FT_DWORD flags) {
  Record r = Begin(Call::kListByIndex);
  r.flags = flags;
  r.index = reinterpret_cast<uintptr_t>(arg1);
  return Around(r, [&](Record&) { return real.listByIndex(arg1, arg2, flags); });
}

FT_STATUS ZO_D2XX_CALL Write(FT_HANDLE handle, void* buffer, FT_DWORD count, FT_DWORD* written) {
  Record r = Begin(Call::kWrite);
  r.asked = count;
  if (buffer != nullptr) {
    std::memcpy(r.bytes.data(), buffer, std::min<std::size_t>(count, r.bytes.size()));
  }
  return Around(r, [&](Record& rec) {
    const FT_STATUS status = real.write(handle, buffer, count, written);
    rec.moved = written != nullptr ? *written : 0;
    return status;
  });
}

FT_STATUS ZO_D2XX_CALL Read(FT_HANDLE handle, void* buffer, FT_DWORD count, FT_DWORD* read) {
  Record r = Begin(Call::kRead);
  r.asked = count;
  return Around(r, [&](Record& rec) {
    const FT_STATUS status = real.read(handle, buffer, count, read);
    rec.moved = read != nullptr ? *read : 0;
    return status;
  });
}

// The place of the n-th (from 0) entry of that name in the entry-point table.
std::size_t EntryIndex(std::string_view name, int nth = 0) {
  for (std::size_t i = 0; i < EntryPointNames.size(); ++i) {
    if (name == EntryPointNames[i] && nth-- == 0) return i;
  }
  throw std::runtime_error("no entry point " + std::string(name));
}

template <typename Function>
void Route(Function& keep, Function through, std::string_view name, int nth = 0) {
  void*& entry = EntryPoints[EntryIndex(name, nth)];
  keep = reinterpret_cast<Function>(entry);
  entry = reinterpret_cast<void*>(through);
}

}  // namespace

const char* CallName(Call call) {
  switch (call) {
    case Call::kOpenEx:
      return "FT_OpenEx";
    case Call::kClose:
      return "FT_Close";
    case Call::kResetDevice:
      return "FT_ResetDevice";
    case Call::kPurge:
      return "FT_Purge";
    case Call::kSetTimeouts:
      return "FT_SetTimeouts";
    case Call::kListCount:
      return "FT_ListDevices(count)";
    case Call::kListByIndex:
      return "FT_ListDevices(index)";
    case Call::kWrite:
      return "FT_Write";
    case Call::kRead:
      return "FT_Read";
  }
  return "?";
}

void Start(const std::string& workFolder) {
  // The default scenario (one instrument, serial number KR7N2P64), without a transcript.
  scenarioPath = (std::filesystem::path(workFolder) / "scenario.json").string();
  {
    std::ofstream out(scenarioPath, std::ios::trunc);
    out << "{}\n";
    if (!out) throw std::runtime_error("cannot write " + scenarioPath);
  }
  LoadDriverLibraryWith(plat::OsVersion{false, 0, 0, 0}, plat::DriverLibraryFileName());
  if (DriverLibrary == nullptr) {
    throw std::runtime_error(std::string("cannot load the simulator ") +
                             plat::DriverLibraryFileName() + " from the program's folder");
  }
  real.zosimReset = reinterpret_cast<PZosimReset>(plat::LookupSymbol(DriverLibrary, "ZOSIM_Reset"));
  if (real.zosimReset == nullptr) {
    throw std::runtime_error("the driver library found is not the simulator");
  }
  Route(real.openEx, &OpenEx, "FT_OpenEx");
  Route(real.close, &Close, "FT_Close");
  Route(real.reset, &ResetDevice, "FT_ResetDevice");
  Route(real.purge, &Purge, "FT_Purge");
  Route(real.setTimeouts, &SetTimeouts, "FT_SetTimeouts");
  Route(real.listCount, &ListCount, "FT_ListDevices", 0);
  Route(real.listByIndex, &ListByIndex, "FT_ListDevices", 1);
  Route(real.write, &Write, "FT_Write");
  Route(real.read, &Read, "FT_Read");
  records.reserve(4096);
  ResetSimulator();
}

void ResetSimulator() {
  inLibrary = true;
  if (real.zosimReset(scenarioPath.c_str()) != kFtOk) {
    inLibrary = false;
    throw std::runtime_error("the simulator refused the scenario");
  }
  inLibrary = false;
  ReportFtErrors = true;
  UsbHandle = nullptr;
  UsbIoStatus = 0;
  UsbDeviceCount = 0;
  UsbDeviceName.clear();
  ClearRecords();
}

void Stop() { UnloadDriverLibrary(); }

void SetRecording(bool on) { recording = on; }
const std::vector<Record>& Records() { return records; }
void ClearRecords() { records.clear(); }

void Replay(const std::vector<Record>& calls) {
  static FT_HANDLE handle = nullptr;
  std::array<uint8_t, 64> out{};
  std::array<uint8_t, 64> in{};
  std::array<char, kFtMaxNameBytes> name{};
  std::array<char, 65> serial{};
  for (const Record& r : calls) {
    FT_DWORD count = 0;
    switch (r.call) {
      case Call::kOpenEx:
        std::memcpy(serial.data(), r.bytes.data(), r.bytes.size());
        real.openEx(serial.data(), r.flags, &handle);
        break;
      case Call::kClose:
        real.close(handle);
        break;
      case Call::kResetDevice:
        real.reset(handle);
        break;
      case Call::kPurge:
        real.purge(handle, r.flags);
        break;
      case Call::kSetTimeouts:
        real.setTimeouts(handle, r.readTimeout, r.writeTimeout);
        break;
      case Call::kListCount:
        real.listCount(&count, nullptr, r.flags);
        break;
      case Call::kListByIndex: {
        // The device index goes in the pointer argument, as the driver's interface has it.
        void* index = reinterpret_cast<void*>(r.index);  // NOLINT(performance-no-int-to-ptr)
        real.listByIndex(index, name.data(), r.flags);
        break;
      }
      case Call::kWrite:
        out = r.bytes;
        real.write(handle, out.data(), std::min<FT_DWORD>(r.asked, out.size()), &count);
        break;
      case Call::kRead:
        real.read(handle, in.data(), std::min<FT_DWORD>(r.asked, in.size()), &count);
        break;
    }
  }
}

bool InLibrary() { return inLibrary; }

}  // namespace probe

/*
 * Puts nine wrappers into the driver layer's entry-point table, each of which logs its call and
 * forwards it to the function it replaced. Start loads the library, keeps the original table in
 * real, installs the wrappers and ends with ResetSimulator. A wrapper fills a Record from its
 * arguments and passes it to Around, which raises inLibrary around the real call and stores the
 * record. Replay calls through real, so it adds no records and does not touch inLibrary. All this
 * state is plain globals without locks, so calls must come from one thread at a time.
 */
#include "exchange_probe.h"

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string_view>

#include "instrument/D2XXUnit.h"
#include "platform.h"

namespace probe {

uint64_t ourAllocations = 0;
uint64_t libraryAllocations = 0;

namespace {

using PZosimReset = FT_STATUS(ZO_D2XX_CALL*)(const char* scenarioPath);

// The library's own functions, behind the probe's.
tEntryPoints real;
// Null until Start finds the export; ResetSimulator calls it unchecked, so Start must have got
// that far first.
PZosimReset zosimReset = nullptr;

std::string scenarioPath;
std::vector<Record> records;
bool recording = true;
bool inLibrary = false;

// Runs one library call: the allocation counter sees it as the library's; the record, made
// after it, is the probe's and not counted as ours either.
template <typename Body>
FT_STATUS Around(Record record, Body body) {
  // Taken before the call, so the difference between two successive records is what the program
  // allocated between those calls.
  record.ourAllocations = ourAllocations;
  inLibrary = true;
  // The body receives Around's own copy, not the wrapper's r, so results known only after the
  // call, such as moved, must be written through this reference.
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
  Record r = Begin(Call::FT_OpenEx);
  r.flags = flags;
  if (arg != nullptr) {
    const auto* name = static_cast<const char*>(arg);
    // Copies at most 63 bytes into the zeroed array, so a terminator always remains; an
    // 8-character serial fills bytes 0 to 7.
    std::memcpy(r.bytes.data(), name, strnlen(name, r.bytes.size() - 1));
  }
  return Around(r, [&](Record&) { return real.FT_OpenEx(arg, flags, handle); });
}

FT_STATUS ZO_D2XX_CALL Close(FT_HANDLE handle) {
  return Around(Begin(Call::FT_Close), [&](Record&) { return real.FT_Close(handle); });
}

FT_STATUS ZO_D2XX_CALL ResetDevice(FT_HANDLE handle) {
  return Around(Begin(Call::FT_ResetDevice), [&](Record&) { return real.FT_ResetDevice(handle); });
}

FT_STATUS ZO_D2XX_CALL Purge(FT_HANDLE handle, FT_DWORD mask) {
  Record r = Begin(Call::FT_Purge);
  r.flags = mask;
  return Around(r, [&](Record&) { return real.FT_Purge(handle, mask); });
}

FT_STATUS ZO_D2XX_CALL SetTimeouts(FT_HANDLE handle, FT_DWORD readTimeout, FT_DWORD writeTimeout) {
  Record r = Begin(Call::FT_SetTimeouts);
  r.readTimeout = readTimeout;
  r.writeTimeout = writeTimeout;
  return Around(r, [&](Record&) { return real.FT_SetTimeouts(handle, readTimeout, writeTimeout); });
}

FT_STATUS ZO_D2XX_CALL ListCount(void* arg1, void* arg2, FT_DWORD flags) {
  Record r = Begin(Call::ListDevicesCount);
  r.flags = flags;
  return Around(r, [&](Record&) { return real.ListDevicesCount(arg1, arg2, flags); });
}

FT_STATUS ZO_D2XX_CALL ListByIndex(void* arg1, void* arg2, FT_DWORD flags) {
  Record r = Begin(Call::ListDevicesByIndex);
  r.flags = flags;
  r.index = reinterpret_cast<uintptr_t>(arg1);
  return Around(r, [&](Record&) { return real.ListDevicesByIndex(arg1, arg2, flags); });
}

FT_STATUS ZO_D2XX_CALL Write(FT_HANDLE handle, void* buffer, FT_DWORD count, FT_DWORD* written) {
  Record r = Begin(Call::FT_Write);
  r.asked = count;
  if (buffer != nullptr) {
    // Keeps at most 64 bytes while asked holds the full count: a 100-byte write stores 64 bytes
    // with asked = 100.
    std::memcpy(r.bytes.data(), buffer, std::min<std::size_t>(count, r.bytes.size()));
  }
  return Around(r, [&](Record& rec) {
    const FT_STATUS status = real.FT_Write(handle, buffer, count, written);
    rec.moved = written != nullptr ? *written : 0;
    return status;
  });
}

FT_STATUS ZO_D2XX_CALL Read(FT_HANDLE handle, void* buffer, FT_DWORD count, FT_DWORD* read) {
  Record r = Begin(Call::FT_Read);
  r.asked = count;
  return Around(r, [&](Record& rec) {
    const FT_STATUS status = real.FT_Read(handle, buffer, count, read);
    rec.moved = read != nullptr ? *read : 0;
    return status;
  });
}

}  // namespace

// Relies on EntryPointTable having the order of ZO_ENTRY_POINTS, from which the Call values are
// numbered.
const char* CallName(Call call) { return EntryPointTable[static_cast<std::size_t>(call)].slot; }

void Start(const std::string& workFolder) {
  // The default scenario (one instrument, serial number KR7N2P64), without a transcript.
  scenarioPath = (std::filesystem::path(workFolder) / "scenario.json").string();
  {
    // The inner scope closes the stream, and so flushes the file, before ResetSimulator passes its
    // path to the library.
    std::ofstream out(scenarioPath, std::ios::trunc);
    out << "{}\n";
    if (!out) throw std::runtime_error("cannot write " + scenarioPath);
  }
  LoadDriverLibraryWith(plat::OsVersion{false, 0, 0, 0}, plat::DriverLibraryFileName());
  if (DriverLibrary == nullptr) {
    throw std::runtime_error(std::string("cannot load the simulator ") +
                             plat::DriverLibraryFileName() + " from the program's folder");
  }
  zosimReset = reinterpret_cast<PZosimReset>(plat::LookupSymbol(DriverLibrary, "ZOSIM_Reset"));
  if (zosimReset == nullptr) {
    throw std::runtime_error("the driver library found is not the simulator");
  }
  // Must precede the assignments below: copied after them, real would hold the wrappers and each
  // would call itself endlessly.
  real = EntryPoints;
  EntryPoints.FT_OpenEx = &OpenEx;
  EntryPoints.FT_Close = &Close;
  EntryPoints.FT_ResetDevice = &ResetDevice;
  EntryPoints.FT_Purge = &Purge;
  EntryPoints.FT_SetTimeouts = &SetTimeouts;
  EntryPoints.ListDevicesCount = &ListCount;
  EntryPoints.ListDevicesByIndex = &ListByIndex;
  EntryPoints.FT_Write = &Write;
  EntryPoints.FT_Read = &Read;
  // Reserved ahead so that recording rarely reallocates; clearing the vector keeps this capacity.
  records.reserve(4096);
  ResetSimulator();
}

void ResetSimulator() {
  // Set by hand because this call bypasses Around; the failure path clears it too, before
  // throwing.
  inLibrary = true;
  if (zosimReset(scenarioPath.c_str()) != kFtOk) {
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
// Returns the live vector, which ResetSimulator empties; copy it before a reset if the run is to
// be replayed afterwards.
const std::vector<Record>& Records() { return records; }
void ClearRecords() { records.clear(); }

void Replay(const std::vector<Record>& calls) {
  // Records hold no handle, so the one from the latest replayed open serves the calls after it,
  // even in a later Replay.
  static FT_HANDLE handle = nullptr;
  std::array<uint8_t, 64> out{};
  std::array<uint8_t, 64> in{};
  std::array<char, kFtMaxNameBytes> name{};
  // One byte longer than Record::bytes, so the last byte stays zero and ends the string.
  std::array<char, 65> serial{};
  for (const Record& r : calls) {
    FT_DWORD count = 0;
    switch (r.call) {
      case Call::FT_OpenEx:
        std::memcpy(serial.data(), r.bytes.data(), r.bytes.size());
        real.FT_OpenEx(serial.data(), r.flags, &handle);
        break;
      case Call::FT_Close:
        real.FT_Close(handle);
        break;
      case Call::FT_ResetDevice:
        real.FT_ResetDevice(handle);
        break;
      case Call::FT_Purge:
        real.FT_Purge(handle, r.flags);
        break;
      case Call::FT_SetTimeouts:
        real.FT_SetTimeouts(handle, r.readTimeout, r.writeTimeout);
        break;
      case Call::ListDevicesCount:
        real.ListDevicesCount(&count, nullptr, r.flags);
        break;
      case Call::ListDevicesByIndex: {
        // The device index goes in the pointer argument, as the driver's interface has it.
        void* index = reinterpret_cast<void*>(r.index);  // NOLINT(performance-no-int-to-ptr)
        real.ListDevicesByIndex(index, name.data(), r.flags);
        break;
      }
      case Call::FT_Write:
        out = r.bytes;
        // Capped at the 64 bytes a record keeps, so a longer write is replayed as its first 64.
        real.FT_Write(handle, out.data(), std::min<FT_DWORD>(r.asked, out.size()), &count);
        break;
      case Call::FT_Read:
        real.FT_Read(handle, in.data(), std::min<FT_DWORD>(r.asked, in.size()), &count);
        break;
      default:  // the layer makes no other calls; the probe routes none
        break;
    }
  }
}

bool InLibrary() { return inLibrary; }

}  // namespace probe

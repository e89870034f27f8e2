#include "instrument/D2XXUnit.h"

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <new>

// ---- Module state ----------------------------------------------------------------------------
namespace {

// The program's own pair, and whether a thread has taken it. It is never handed on: every
// thread starts with zeroed buffers, as every thread started with its own before.
UsbTransferBuffers programBuffers{};
std::atomic<bool> programBuffersTaken{false};

// A thread's pair: the program's, or one of its own, made zeroed by calloc (fresh pages from the
// system, zero without being written) and freed when the thread ends.
class ThreadBuffers {
 public:
  ThreadBuffers() = default;
  ~ThreadBuffers() {
    if (set_ != &programBuffers) {
      std::free(set_);  // NOLINT(cppcoreguidelines-no-malloc): made by calloc below
    }
  }
  ThreadBuffers(const ThreadBuffers&) = delete;
  ThreadBuffers& operator=(const ThreadBuffers&) = delete;

  UsbTransferBuffers& Get() {
    if (set_ != nullptr) return *set_;
    bool taken = false;
    if (programBuffersTaken.compare_exchange_strong(taken, true)) {
      set_ = &programBuffers;
    } else {
      // NOLINTNEXTLINE(cppcoreguidelines-no-malloc): zeroed pages that need no writing
      set_ = static_cast<UsbTransferBuffers*>(std::calloc(1, sizeof(UsbTransferBuffers)));
      if (set_ == nullptr) throw std::bad_alloc();
    }
    return *set_;
  }

 private:
  UsbTransferBuffers* set_ = nullptr;
};

thread_local ThreadBuffers threadBuffers;

}  // namespace

UsbTransferBuffers& ThreadTransferBuffers() { return threadBuffers.Get(); }

bool UsbSupported = false;
plat::LibraryHandle DriverLibrary = nullptr;
tEntryPoints EntryPoints;
thread_local FT_HANDLE UsbHandle = nullptr;
thread_local FT_STATUS UsbIoStatus = 0;
thread_local bool ReportFtErrors = true;
// Raises only where a thread did not make its pair first (see ThreadTransferBuffers).
// NOLINTNEXTLINE(cert-err58-cpp,bugprone-throwing-static-initialization)
thread_local std::array<uint8_t, kUsbInBufferSize>& UsbInBuffer = ThreadTransferBuffers().in;
// NOLINTNEXTLINE(cert-err58-cpp,bugprone-throwing-static-initialization)
thread_local std::array<uint8_t, kUsbOutBufferSize>& UsbOutBuffer = ThreadTransferBuffers().out;
thread_local uint32_t UsbDeviceCount = 0;
thread_local std::array<char, kUsbNameBufferSize> UsbNameBuffer{};
thread_local std::string UsbDeviceName;

const std::array<EntryPointInfo, kEntryPointCount> EntryPointTable = {{
#define ZO_ENTRY_INFO(slot, function, needed) {#slot, #function, needed},
    ZO_ENTRY_POINTS(ZO_ENTRY_INFO)
#undef ZO_ENTRY_INFO
}};

namespace {

// What a wrapper returns when its entry is empty: the library is gone, so no device is open.
constexpr FT_STATUS kNoEntryStatus = kFtDeviceNotOpened;

// Every needed slot holds a function.
bool TableComplete() {
  bool complete = true;
#define ZO_ENTRY_NEEDED(slot, function, needed) \
  if ((needed) && EntryPoints.slot == nullptr) complete = false;
  ZO_ENTRY_POINTS(ZO_ENTRY_NEEDED)
#undef ZO_ENTRY_NEEDED
  return complete;
}

// The most devices a listing of locations looks at.
constexpr FT_DWORD kMostListedDevices = 64;

// The driver writes a listed name here; at most 49 characters of it reach UsbNameBuffer.
thread_local std::array<char, kFtMaxNameBytes> listScratch{};

FT_STATUS ListByIndex(uint32_t index, FT_DWORD what, std::string_view label) {
  const auto list = EntryPoints.ListDevicesByIndex;
  if (list == nullptr) return kNoEntryStatus;
  // The by-index form takes the index itself in the pointer argument.
  // NOLINTNEXTLINE(performance-no-int-to-ptr)
  const FT_STATUS status = list(reinterpret_cast<void*>(static_cast<uintptr_t>(index)),
                                listScratch.data(), kFtListByIndex | what);
  if (status == kFtOk) {
    const std::size_t length =
        std::min(strnlen(listScratch.data(), listScratch.size()), kUsbNameBufferSize - 1);
    std::memcpy(UsbNameBuffer.data(), listScratch.data(), length);
    UsbNameBuffer[length] = '\0';
    UsbNameBuffer[kUsbNameBufferSize - 1] = '\0';
    UsbDeviceName.assign(UsbNameBuffer.data(), strnlen(UsbNameBuffer.data(), kUsbNameBufferSize));
  } else {
    Report_FT_Status(label, status);
  }
  return status;
}

FT_STATUS Checked(FT_STATUS status, std::string_view label) {
  if (status != kFtOk) Report_FT_Status(label, status);
  return status;
}

void CheckTransferCount(int32_t n, std::size_t bufferSize) {
  if (n < 0 || static_cast<std::size_t>(n) > bufferSize) throw ERangeError();
}

int32_t CountResult(FT_DWORD count) {
  return static_cast<int32_t>(
      std::min<FT_DWORD>(count, static_cast<FT_DWORD>(std::numeric_limits<int32_t>::max())));
}

}  // namespace

// ---- Start-up and shut-down ------------------------------------------------------------------

bool OsSupportsUsb(const plat::OsVersion& os) {
  if (!os.isWindows) return true;
  if (os.platformId == 2) return os.major > 4;              // NT line: 2000 and later
  return (os.major == 4 && os.minor > 0) || os.major >= 5;  // 98, Me and later
}

void LoadDriverLibrary() {
  const plat::OsVersion os = plat::GetOsVersion();
  // The platform may serve the interface itself (Linux: through the kernel's serial driver).
  if (const D2xxFunctions* own = OsSupportsUsb(os) ? plat::StartDriverBackend() : nullptr) {
    UseD2xxFunctions(*own);
    return;
  }
  LoadDriverLibraryWith(os, plat::DriverLibraryFileName());
}

void LoadDriverLibraryWith(const plat::OsVersion& os, const char* libraryFileName) {
  UnloadDriverLibrary();
  UsbSupported = OsSupportsUsb(os);
  if (!UsbSupported) return;
  DriverLibrary = plat::LoadDriverLibraryFile(libraryFileName);
  if (DriverLibrary == nullptr) return;
    // The library's exports are looked up by name; the platform's loader returns untyped
    // addresses, and each is given the type of its slot's function here.
#define ZO_ENTRY_LOOKUP(slot, function, needed) \
  EntryPoints.slot = reinterpret_cast<P##function>(plat::LookupSymbol(DriverLibrary, #function));
  ZO_ENTRY_POINTS(ZO_ENTRY_LOOKUP)
#undef ZO_ENTRY_LOOKUP
  // A library without every function we call counts as no library at all: nothing may ever
  // call an empty entry.
  if (!TableComplete()) UnloadDriverLibrary();
}

bool UseD2xxFunctions(const D2xxFunctions& functions) {
  UnloadDriverLibrary();
  UsbSupported = true;
#define ZO_ENTRY_FROM(slot, function, needed) EntryPoints.slot = functions.function;
  ZO_ENTRY_POINTS(ZO_ENTRY_FROM)
#undef ZO_ENTRY_FROM
  if (TableComplete()) return true;
  EntryPoints = tEntryPoints{};
  return false;
}

bool EntryPointPresent(std::size_t i) {
  const std::array<bool, kEntryPointCount> present = {
#define ZO_ENTRY_PRESENT(slot, function, needed) EntryPoints.slot != nullptr,
      ZO_ENTRY_POINTS(ZO_ENTRY_PRESENT)
#undef ZO_ENTRY_PRESENT
  };
  return i < present.size() && present[i];
}

void UnloadDriverLibrary() {
  plat::StopDriverBackend();
  if (DriverLibrary != nullptr) plat::FreeDriverLibraryFile(DriverLibrary);
  DriverLibrary = nullptr;
  EntryPoints = tEntryPoints{};
}

// ---- Status reporting ----------------------------------------------------------------------

std::string FtStatusMessage(std::string_view label, FT_STATUS status) {
  static constexpr std::array<const char*, 19> kTexts = {
      nullptr,
      " - Invalid Handle...",
      " - Device Not Found....",
      " - Device Not Opened...",
      " - General IO Error...",
      " - Insufficient Resources...",
      " - Invalid Parameter ...",
      " - Invalid baud rate ...",
      " Device not opened for erase  ...",
      " Device not opened for write ...",
      " - Failed to write ...",
      " - EEPROM read Failed ...",
      " - EEPROM write failed ...",
      " - EEPROM erase failed ...",
      " - EEPROM not present ...",
      " - EEPROM not programmed ...",
      " - invalid Arguments ...",
      nullptr,
      " - other error  ...",
  };
  std::string message(label);
  if (status < kTexts.size() && kTexts[status] != nullptr) {
    message += kTexts[status];
  } else if (status == kFtNotSupported) {
    message += " - Not supported (status 17) ...";
  } else {
    message += " - Unknown status " + std::to_string(status) + " ...";
  }
  return message;
}

void Report_FT_Status(std::string_view label, FT_STATUS status) {
  // The connection switches reporting off from its own module; the analyser sees only this one.
  // cppcheck-suppress knownConditionTrueFalse
  if (!ReportFtErrors || status == kFtOk) return;
  plat::ShowErrorDialog("Error", FtStatusMessage(label, status));
}

// ---- Wrappers ----------------------------------------------------------------------------------

FT_STATUS GetFTDeviceCount() {
  const auto list = EntryPoints.ListDevicesCount;
  if (list == nullptr) return kNoEntryStatus;
  return Checked(list(&UsbDeviceCount, nullptr, kFtListNumberOnly), "GetFTDeviceCount");
}

FT_STATUS GetFTDeviceSerialNo(uint32_t index) {
  return ListByIndex(index, kFtOpenBySerialNumber, "GetFTDeviceSerialNo");
}

FT_STATUS GetFTDeviceDescription(uint32_t index) {
  return ListByIndex(index, kFtOpenByDescription, "GetFTDeviceDescription");
}

FT_STATUS Open_USB_Device_By_Serial_Number(std::string_view serialNumber) {
  if (!UsbSupported) throw EUSBDriverError(kNoUsbSupportText);
  // Without a library (or a backend of ours) the table is empty.
  if (EntryPoints.FT_OpenEx == nullptr) throw EUSBDriverError(kNoDriverLibraryText);
  const std::size_t length = std::min(serialNumber.size(), kUsbNameBufferSize - 1);
  std::memcpy(UsbNameBuffer.data(), serialNumber.data(), length);
  UsbNameBuffer[length] = '\0';
  const auto open = EntryPoints.FT_OpenEx;
  return Checked(open(UsbNameBuffer.data(), kFtOpenBySerialNumber, &UsbHandle),
                 "Open_USB_Device_By_Serial_Number");
}

FT_STATUS Close_USB_Device() {
  const auto close = EntryPoints.FT_Close;
  return Checked(close == nullptr ? kNoEntryStatus : close(UsbHandle), "FT_Close");
}

FT_STATUS Reset_USB_Device() {
  const auto reset = EntryPoints.FT_ResetDevice;
  return Checked(reset == nullptr ? kNoEntryStatus : reset(UsbHandle), "FT_ResetDevice");
}

FT_STATUS Purge_USB_RX() {
  const auto purge = EntryPoints.FT_Purge;
  return Checked(purge == nullptr ? kNoEntryStatus : purge(UsbHandle, kFtPurgeRx), "FT_Purge RX");
}

FT_STATUS Purge_USB_TX() {
  const auto purge = EntryPoints.FT_Purge;
  return Checked(purge == nullptr ? kNoEntryStatus : purge(UsbHandle, kFtPurgeTx), "FT_Purge TX");
}

FT_STATUS Set_USB_Timeouts(uint32_t readTimeoutMs, uint32_t writeTimeoutMs) {
  const auto set = EntryPoints.FT_SetTimeouts;
  return Checked(set == nullptr ? kNoEntryStatus : set(UsbHandle, readTimeoutMs, writeTimeoutMs),
                 "FT_SetTimeouts");
}

int32_t Write_USB_Buffer(int32_t n) {
  CheckTransferCount(n, UsbOutBuffer.size());
  const auto write = EntryPoints.FT_Write;
  FT_DWORD count = 0;
  UsbIoStatus = write == nullptr
                    ? kNoEntryStatus
                    : write(UsbHandle, UsbOutBuffer.data(), static_cast<FT_DWORD>(n), &count);
  Report_FT_Status("FT_Write", UsbIoStatus);
  return CountResult(count);
}

int32_t Read_USB_Buffer(int32_t n) {
  CheckTransferCount(n, UsbInBuffer.size());
  const auto read = EntryPoints.FT_Read;
  FT_DWORD count = 0;
  UsbIoStatus = read == nullptr
                    ? kNoEntryStatus
                    : read(UsbHandle, UsbInBuffer.data(), static_cast<FT_DWORD>(n), &count);
  Report_FT_Status("FT_Read", UsbIoStatus);
  return CountResult(count);
}

// ---- Wrappers beyond the window's --------------------------------------------------------------

FT_STATUS Open_USB_Device_By_Index(uint32_t index) {
  if (!UsbSupported) throw EUSBDriverError(kNoUsbSupportText);
  if (EntryPoints.FT_OpenEx == nullptr) throw EUSBDriverError(kNoDriverLibraryText);
  const auto open = EntryPoints.FT_Open;
  if (open == nullptr) return kFtNotSupported;
  if (index > static_cast<uint32_t>(std::numeric_limits<int>::max())) return kFtDeviceNotFound;
  return Checked(open(static_cast<int>(index), &UsbHandle), "Open_USB_Device_By_Index");
}

FT_STATUS GetFTDeviceInfo(UsbDeviceInfo& info) {
  const auto get = EntryPoints.FT_GetDeviceInfo;
  if (get == nullptr) return kFtNotSupported;
  // One more byte each than the driver writes, so that a name without its terminator still ends.
  std::array<char, kFtDeviceInfoSerialBytes + 1> serial{};
  std::array<char, kFtDeviceInfoDescriptionBytes + 1> description{};
  FT_DEVICE_SLOT type = 0;
  FT_DWORD id = 0;
  const FT_STATUS status = Checked(
      get(UsbHandle, &type, &id, serial.data(), description.data(), nullptr), "GetFTDeviceInfo");
  if (status == kFtOk) {
    info.chipType = static_cast<uint32_t>(type & 0xFFFFFFFFu);
    info.id = id;
    info.serial.assign(serial.data(), strnlen(serial.data(), kFtDeviceInfoSerialBytes));
    info.description.assign(description.data(),
                            strnlen(description.data(), kFtDeviceInfoDescriptionBytes));
  }
  return status;
}

FT_STATUS GetFTDeviceLocations(ListedLocations& locations) {
  locations = ListedLocations{};
  const auto create = EntryPoints.FT_CreateDeviceInfoList;
  const auto detail = EntryPoints.FT_GetDeviceInfoDetail;
  if (create == nullptr || detail == nullptr) return kFtNotSupported;
  FT_DWORD count = 0;
  const FT_STATUS status = Checked(create(&count), "GetFTDeviceLocations");
  if (status != kFtOk) return status;
  for (FT_DWORD i = 0; i < count && i < kMostListedDevices; ++i) {
    // Room for every name the driver may write, and one byte more.
    std::array<char, kFtMaxNameBytes + 1> serial{};
    std::array<char, kFtMaxNameBytes + 1> description{};
    FT_DWORD flags = 0;
    FT_DWORD type = 0;
    FT_DWORD id = 0;
    FT_DWORD location = 0;
    FT_HANDLE handle = nullptr;
    const FT_STATUS one =
        detail(i, &flags, &type, &id, &location, serial.data(), description.data(), &handle);
    locations.ids.push_back(one == kFtOk ? location : 0);
    if (one == kFtOk && handle != nullptr && handle == UsbHandle) {
      locations.opened = i;
      locations.openedDescription.assign(description.data(),
                                         strnlen(description.data(), kFtMaxNameBytes));
    }
  }
  return kFtOk;
}

FT_STATUS Open_USB_Device_By_Location(uint32_t locationId) {
  if (!UsbSupported) throw EUSBDriverError(kNoUsbSupportText);
  const auto open = EntryPoints.FT_OpenEx;
  if (open == nullptr) throw EUSBDriverError(kNoDriverLibraryText);
  // The id travels in the pointer argument itself.
  void* const arg = reinterpret_cast<void*>(  // NOLINT(performance-no-int-to-ptr)
      static_cast<uintptr_t>(locationId));
  return Checked(open(arg, kFtOpenByLocation, &UsbHandle), "Open_USB_Device_By_Location");
}

FT_STATUS Set_USB_LatencyTimer(uint8_t milliseconds) {
  const auto set = EntryPoints.FT_SetLatencyTimer;
  if (set == nullptr) return kFtNotSupported;
  return Checked(set(UsbHandle, milliseconds), "FT_SetLatencyTimer");
}

FT_STATUS Get_USB_LatencyTimer(uint8_t& milliseconds) {
  const auto get = EntryPoints.FT_GetLatencyTimer;
  if (get == nullptr) return kFtNotSupported;
  return Checked(get(UsbHandle, &milliseconds), "FT_GetLatencyTimer");
}

// ---- Locations for people ------------------------------------------------------------------

namespace zo {

std::string LocationText(uint32_t locationId) {
  if (locationId == 0) return {};
  std::string name = plat::BackendLocationName(locationId);
  if (!name.empty()) return name;
  char text[16];
  static_cast<void>(std::snprintf(text, sizeof text, "0x%x", static_cast<unsigned>(locationId)));
  return text;
}

std::optional<uint32_t> ParseLocation(const std::string& text) {
  if (const uint32_t id = plat::BackendLocationId(text); id != 0) return id;
  const bool hex = text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X');
  const std::string digits = hex ? text.substr(2) : text;
  if (digits.empty() || digits.size() > (hex ? 8u : 10u)) return std::nullopt;
  uint64_t value = 0;
  for (const char c : digits) {
    int digit = -1;
    if (c >= '0' && c <= '9') digit = c - '0';
    if (hex && c >= 'a' && c <= 'f') digit = c - 'a' + 10;
    if (hex && c >= 'A' && c <= 'F') digit = c - 'A' + 10;
    if (digit < 0) return std::nullopt;
    value = value * (hex ? 16 : 10) + static_cast<uint64_t>(digit);
  }
  if (value == 0 || value > UINT32_MAX) return std::nullopt;
  return static_cast<uint32_t>(value);
}

}  // namespace zo

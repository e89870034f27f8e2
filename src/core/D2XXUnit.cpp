#include "D2XXUnit.h"

#include <algorithm>
#include <cstring>
#include <limits>

// ---- Module state ----------------------------------------------------------------------------
bool UsbSupported = false;
plat::LibraryHandle DriverLibrary = nullptr;
std::array<void*, kEntryPointCount> EntryPoints{};
FT_HANDLE UsbHandle = nullptr;
FT_STATUS UsbIoStatus = 0;
bool ReportFtErrors = true;
std::array<uint8_t, kUsbInBufferSize> UsbInBuffer{};
std::array<uint8_t, kUsbOutBufferSize> UsbOutBuffer{};
uint32_t UsbDeviceCount = 0;
std::array<char, kUsbNameBufferSize> UsbNameBuffer{};
std::string UsbDeviceName;

const std::array<const char*, kEntryPointCount> EntryPointNames = {
    "FT_Open",
    "FT_Close",
    "FT_Read",
    "FT_Write",
    "FT_SetBaudRate",
    "FT_SetDataCharacteristics",
    "FT_SetFlowControl",
    "FT_ResetDevice",
    "FT_SetDtr",
    "FT_ClrDtr",
    "FT_SetRts",
    "FT_ClrRts",
    "FT_GetModemStatus",
    "FT_SetChars",
    "FT_Purge",
    "FT_SetTimeouts",
    "FT_GetQueueStatus",
    "FT_ListDevices",
    "FT_ListDevices",
    "FT_OpenEx",
    "FT_SetLatencyTimer",
    "FT_GetLatencyTimer",
    "FT_SetBitMode",
    "FT_GetBitMode",
    "FT_SetUSBParameters",
    "FT_GetDeviceInfo",
    "FT_EE_Read",
    "FT_EE_Program",
    "FT_EE_UASize",
    "FT_EE_UAWrite",
    "FT_EE_UARead",
    "FT_ReadEE",
    "FT_WriteEE",
    "FT_EraseEE",
    "FT_StopInTask",
    "FT_RestartInTask",
    "FT_SetResetPipeRetryCount",
    "FT_ResetPort",
    "FT_CyclePort",
};

namespace {

// Places in the entry-point table of the functions that have wrappers.
enum Entry : std::size_t {
  kClose = 1,
  kRead = 2,
  kWrite = 3,
  kResetDevice = 7,
  kPurge = 14,
  kSetTimeouts = 15,
  kListDevicesCount = 17,
  kListDevicesByIndex = 18,
  kOpenEx = 19,
};
constexpr std::array<std::size_t, 9> kCalledEntries = {kClose,
                                                       kRead,
                                                       kWrite,
                                                       kResetDevice,
                                                       kPurge,
                                                       kSetTimeouts,
                                                       kListDevicesCount,
                                                       kListDevicesByIndex,
                                                       kOpenEx};

// What a wrapper returns when its entry is empty: the library is gone, so no device is open.
constexpr FT_STATUS kNoEntryStatus = kFtDeviceNotOpened;

template <typename Function>
Function EntryAt(std::size_t index) {
  return reinterpret_cast<Function>(EntryPoints[index]);
}

// The driver writes a listed name here; at most 49 characters of it reach UsbNameBuffer.
std::array<char, kFtMaxNameBytes> listScratch{};

FT_STATUS ListByIndex(uint32_t index, FT_DWORD what, std::string_view label) {
  const auto list = EntryAt<PFT_ListDevices>(kListDevicesByIndex);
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
  LoadDriverLibraryWith(plat::GetOsVersion(), plat::DriverLibraryFileName());
}

void LoadDriverLibraryWith(const plat::OsVersion& os, const char* libraryFileName) {
  UnloadDriverLibrary();
  UsbSupported = OsSupportsUsb(os);
  if (!UsbSupported) return;
  DriverLibrary = plat::LoadDriverLibraryFile(libraryFileName);
  if (DriverLibrary == nullptr) return;
  for (std::size_t i = 0; i < kEntryPointCount; ++i) {
    EntryPoints[i] = plat::LookupSymbol(DriverLibrary, EntryPointNames[i]);
  }
  // A library without every function we call counts as no library at all: nothing may ever
  // call an empty entry.
  const bool complete = std::all_of(kCalledEntries.begin(), kCalledEntries.end(),
                                    [](std::size_t i) { return EntryPoints[i] != nullptr; });
  if (!complete) UnloadDriverLibrary();
}

void UnloadDriverLibrary() {
  if (DriverLibrary != nullptr) plat::FreeDriverLibraryFile(DriverLibrary);
  DriverLibrary = nullptr;
  EntryPoints.fill(nullptr);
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
  if (!ReportFtErrors || status == kFtOk) return;
  plat::ShowErrorDialog("Error", FtStatusMessage(label, status));
}

// ---- Wrappers ----------------------------------------------------------------------------------

FT_STATUS GetFTDeviceCount() {
  const auto list = EntryAt<PFT_ListDevices>(kListDevicesCount);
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
  if (DriverLibrary == nullptr) throw EUSBDriverError(kNoDriverLibraryText);
  const std::size_t length = std::min(serialNumber.size(), kUsbNameBufferSize - 1);
  std::memcpy(UsbNameBuffer.data(), serialNumber.data(), length);
  UsbNameBuffer[length] = '\0';
  const auto open = EntryAt<PFT_OpenEx>(kOpenEx);
  return Checked(open(UsbNameBuffer.data(), kFtOpenBySerialNumber, &UsbHandle),
                 "Open_USB_Device_By_Serial_Number");
}

FT_STATUS Close_USB_Device() {
  const auto close = EntryAt<PFT_Close>(kClose);
  return Checked(close == nullptr ? kNoEntryStatus : close(UsbHandle), "FT_Close");
}

FT_STATUS Reset_USB_Device() {
  const auto reset = EntryAt<PFT_ResetDevice>(kResetDevice);
  return Checked(reset == nullptr ? kNoEntryStatus : reset(UsbHandle), "FT_ResetDevice");
}

FT_STATUS Purge_USB_RX() {
  const auto purge = EntryAt<PFT_Purge>(kPurge);
  return Checked(purge == nullptr ? kNoEntryStatus : purge(UsbHandle, kFtPurgeRx), "FT_Purge RX");
}

FT_STATUS Purge_USB_TX() {
  const auto purge = EntryAt<PFT_Purge>(kPurge);
  return Checked(purge == nullptr ? kNoEntryStatus : purge(UsbHandle, kFtPurgeTx), "FT_Purge TX");
}

FT_STATUS Set_USB_Timeouts(uint32_t readTimeoutMs, uint32_t writeTimeoutMs) {
  const auto set = EntryAt<PFT_SetTimeouts>(kSetTimeouts);
  return Checked(set == nullptr ? kNoEntryStatus : set(UsbHandle, readTimeoutMs, writeTimeoutMs),
                 "FT_SetTimeouts");
}

int32_t Write_USB_Buffer(int32_t n) {
  CheckTransferCount(n, UsbOutBuffer.size());
  const auto write = EntryAt<PFT_Write>(kWrite);
  FT_DWORD count = 0;
  UsbIoStatus = write == nullptr
                    ? kNoEntryStatus
                    : write(UsbHandle, UsbOutBuffer.data(), static_cast<FT_DWORD>(n), &count);
  Report_FT_Status("FT_Write", UsbIoStatus);
  return CountResult(count);
}

int32_t Read_USB_Buffer(int32_t n) {
  CheckTransferCount(n, UsbInBuffer.size());
  const auto read = EntryAt<PFT_Read>(kRead);
  FT_DWORD count = 0;
  UsbIoStatus = read == nullptr
                    ? kNoEntryStatus
                    : read(UsbHandle, UsbInBuffer.data(), static_cast<FT_DWORD>(n), &count);
  Report_FT_Status("FT_Read", UsbIoStatus);
  return CountResult(count);
}

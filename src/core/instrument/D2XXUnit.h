// The driver access layer: the program's only contact with the D2XX driver library.
// It binds the library at start-up, owns the device handle and the transfer buffers (one set per
// thread), and wraps each D2XX call with status reporting.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <iterator>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "d2xx_api.h"
#include "errors.h"
#include "platform.h"

inline constexpr std::size_t kUsbInBufferSize = 1048576;  // 2^20
inline constexpr std::size_t kUsbOutBufferSize = 32768;   // 2^15
inline constexpr std::size_t kUsbNameBufferSize = 50;     // at most 49 characters and a zero

// The entry-point table: the names looked up at start-up, in lookup order, FT_ListDevices twice
// (once for each of the two ways the wrappers call it):
//   X(slot, D2XX function, whether a wrapper of the window's needs it)
// A library that lacks a needed entry counts as no library at all.
#define ZO_ENTRY_POINTS(X)                                       \
  X(FT_Open, FT_Open, false)                                     \
  X(FT_Close, FT_Close, true)                                    \
  X(FT_Read, FT_Read, true)                                      \
  X(FT_Write, FT_Write, true)                                    \
  X(FT_SetBaudRate, FT_SetBaudRate, false)                       \
  X(FT_SetDataCharacteristics, FT_SetDataCharacteristics, false) \
  X(FT_SetFlowControl, FT_SetFlowControl, false)                 \
  X(FT_ResetDevice, FT_ResetDevice, true)                        \
  X(FT_SetDtr, FT_SetDtr, false)                                 \
  X(FT_ClrDtr, FT_ClrDtr, false)                                 \
  X(FT_SetRts, FT_SetRts, false)                                 \
  X(FT_ClrRts, FT_ClrRts, false)                                 \
  X(FT_GetModemStatus, FT_GetModemStatus, false)                 \
  X(FT_SetChars, FT_SetChars, false)                             \
  X(FT_Purge, FT_Purge, true)                                    \
  X(FT_SetTimeouts, FT_SetTimeouts, true)                        \
  X(FT_GetQueueStatus, FT_GetQueueStatus, false)                 \
  X(ListDevicesCount, FT_ListDevices, true)                      \
  X(ListDevicesByIndex, FT_ListDevices, true)                    \
  X(FT_OpenEx, FT_OpenEx, true)                                  \
  X(FT_SetLatencyTimer, FT_SetLatencyTimer, false)               \
  X(FT_GetLatencyTimer, FT_GetLatencyTimer, false)               \
  X(FT_SetBitMode, FT_SetBitMode, false)                         \
  X(FT_GetBitMode, FT_GetBitMode, false)                         \
  X(FT_SetUSBParameters, FT_SetUSBParameters, false)             \
  X(FT_CreateDeviceInfoList, FT_CreateDeviceInfoList, false)     \
  X(FT_GetDeviceInfoDetail, FT_GetDeviceInfoDetail, false)       \
  X(FT_GetDeviceInfo, FT_GetDeviceInfo, false)                   \
  X(FT_EE_Read, FT_EE_Read, false)                               \
  X(FT_EE_Program, FT_EE_Program, false)                         \
  X(FT_EE_UASize, FT_EE_UASize, false)                           \
  X(FT_EE_UAWrite, FT_EE_UAWrite, false)                         \
  X(FT_EE_UARead, FT_EE_UARead, false)                           \
  X(FT_ReadEE, FT_ReadEE, false)                                 \
  X(FT_WriteEE, FT_WriteEE, false)                               \
  X(FT_EraseEE, FT_EraseEE, false)                               \
  X(FT_StopInTask, FT_StopInTask, false)                         \
  X(FT_RestartInTask, FT_RestartInTask, false)                   \
  X(FT_SetResetPipeRetryCount, FT_SetResetPipeRetryCount, false) \
  X(FT_ResetPort, FT_ResetPort, false)                           \
  X(FT_CyclePort, FT_CyclePort, false)

// One typed pointer per slot; empty when the library is not loaded or lacks the name.
struct tEntryPoints {
#define ZO_ENTRY_SLOT(slot, function, needed) \
  P##function slot = nullptr;  // NOLINT(bugprone-macro-parentheses): a declaration
  ZO_ENTRY_POINTS(ZO_ENTRY_SLOT)
#undef ZO_ENTRY_SLOT
};

// The slots' names, in lookup order.
inline constexpr const char* kEntryPointSlots[] = {
#define ZO_ENTRY_SLOT_NAME(slot, function, needed) #slot,
    ZO_ENTRY_POINTS(ZO_ENTRY_SLOT_NAME)
#undef ZO_ENTRY_SLOT_NAME
};
inline constexpr std::size_t kEntryPointCount = std::size(kEntryPointSlots);
static_assert(kEntryPointCount == 41);

// What the table holds, slot by slot, in lookup order: for listings and tests.
struct EntryPointInfo {
  const char* slot;      // the member of tEntryPoints
  const char* function;  // the exported name looked up
  bool needed;           // a wrapper of the window's calls it
};
extern const std::array<EntryPointInfo, kEntryPointCount> EntryPointTable;

inline constexpr const char* kNoUsbSupportText =
    "USB driver could not be found. No operating system support for USB in Win95 and NT4.";
inline constexpr const char* kNoDriverLibraryText =
    "USB driver library could not be found. Suggest re-install, or check for ftd2xx.dll in "
    "system directory.";

// ---- Module state: exists for the whole run ------------------------------------------------
// The library and its entry points are the program's, set up at start-up.
extern bool UsbSupported;
extern plat::LibraryHandle DriverLibrary;
extern tEntryPoints EntryPoints;
// The open device, its transfer buffers and the last results are each thread's own, so that
// several threads can each drive an instrument of their own; a program with one thread (the
// window) has exactly one set.
extern thread_local FT_HANDLE UsbHandle;
extern thread_local FT_STATUS UsbIoStatus;
extern thread_local bool ReportFtErrors;
// The transfer buffers: the program's static pair for the first thread that uses them (the
// window's only thread), and a zeroed pair made at its first use for every other thread, kept
// until that thread ends. They are not part of each thread's start-up block: a thread that never
// uses the link costs nothing for them, and one that does touches only the pages it uses.
struct UsbTransferBuffers {
  std::array<uint8_t, kUsbInBufferSize> in;
  std::array<uint8_t, kUsbOutBufferSize> out;
};
// This thread's pair. Raises std::bad_alloc when a pair cannot be made; a thread other than the
// first should call it before its first exchange, where the failure can be handled: at the first
// use of UsbInBuffer or UsbOutBuffer it would end the program.
UsbTransferBuffers& ThreadTransferBuffers();
// The driver layer's per-thread link state for as long as it lives: the thread's transfer buffers
// made (std::bad_alloc when there is no memory for them, here where it can be handled rather than
// at the first exchange) and driver status codes reported to the caller only, never in a dialog.
// What it found is put back at its end, so it may be nested.
class ThreadLink {
 public:
  ThreadLink() : reportFtErrors_(ReportFtErrors) {
    ThreadTransferBuffers();
    ReportFtErrors = false;
  }
  ~ThreadLink() { ReportFtErrors = reportFtErrors_; }
  ThreadLink(const ThreadLink&) = delete;
  ThreadLink& operator=(const ThreadLink&) = delete;

 private:
  bool reportFtErrors_;
};
extern thread_local std::array<uint8_t, kUsbInBufferSize>& UsbInBuffer;
extern thread_local std::array<uint8_t, kUsbOutBufferSize>& UsbOutBuffer;
extern thread_local uint32_t UsbDeviceCount;
extern thread_local std::array<char, kUsbNameBufferSize> UsbNameBuffer;
extern thread_local std::string UsbDeviceName;

// Whether slot i of the table (in lookup order) holds a function.
bool EntryPointPresent(std::size_t i);

// ---- Start-up and shut-down ------------------------------------------------------------------
// Operating system check, then the backend the platform chooses: loading the library and looking
// up the entry points, or the platform's own implementation of the interface.
void LoadDriverLibrary();
// The same with a given system version and library file name (start-up and tests).
void LoadDriverLibraryWith(const plat::OsVersion& os, const char* libraryFileName);
// Frees the library, if loaded, and forgets the entry points.
void UnloadDriverLibrary();
// Fills the table from an implementation of the interface that lives in the program itself (a
// backend of ours, a test double) instead of a loaded library; the OS check is passed. A table
// without every needed function is refused like a library without them: false, table empty.
bool UseD2xxFunctions(const D2xxFunctions& functions);
// Whether a system of this version can use USB at all.
bool OsSupportsUsb(const plat::OsVersion& os);

// Runs the start-up for its lifetime and the shut-down at its end.
class DriverLibraryScope {
 public:
  DriverLibraryScope() { LoadDriverLibrary(); }
  ~DriverLibraryScope() { UnloadDriverLibrary(); }
  DriverLibraryScope(const DriverLibraryScope&) = delete;
  DriverLibraryScope& operator=(const DriverLibraryScope&) = delete;
};

// ---- Status reporting ----------------------------------------------------------------------
// The dialog text for a non-zero status code: the label directly followed by the code's text.
std::string FtStatusMessage(std::string_view label, FT_STATUS status);
// Shows a non-zero status code in a modal error dialog while ReportFtErrors is on.
void Report_FT_Status(std::string_view label, FT_STATUS status);

// ---- Wrappers: one D2XX call each; they return the status code ----------------------------
FT_STATUS GetFTDeviceCount();
FT_STATUS GetFTDeviceSerialNo(uint32_t index);
FT_STATUS GetFTDeviceDescription(uint32_t index);
// Raises EUSBDriverError without USB support or without a usable driver library.
FT_STATUS Open_USB_Device_By_Serial_Number(std::string_view serialNumber);
FT_STATUS Close_USB_Device();
FT_STATUS Reset_USB_Device();
FT_STATUS Purge_USB_RX();
FT_STATUS Purge_USB_TX();
FT_STATUS Set_USB_Timeouts(uint32_t readTimeoutMs, uint32_t writeTimeoutMs);
// Sends the first n bytes of UsbOutBuffer; returns the count written (0 when the driver gave none).
// A count outside 0..kUsbOutBufferSize is refused with ERangeError before anything is sent.
int32_t Write_USB_Buffer(int32_t n);
// Reads up to n bytes to the start of UsbInBuffer; returns the count read (0 when the driver gave
// none). A count outside 0..kUsbInBufferSize is refused with ERangeError.
int32_t Read_USB_Buffer(int32_t n);

// ---- Wrappers beyond the window's ------------------------------------------------------------
// Their entries are optional: an empty one gives kFtNotSupported and reports nothing.
// Opens the device at that place of the driver's list; raises like the open by serial number.
FT_STATUS Open_USB_Device_By_Index(uint32_t index);
// The open device's chip type, USB vendor/product id, serial number and description.
struct UsbDeviceInfo {
  uint32_t chipType = 0;
  uint32_t id = 0;  // vendor id in the high 16 bits, product id in the low 16
  std::string serial;
  std::string description;
};
FT_STATUS GetFTDeviceInfo(UsbDeviceInfo& info);
// The driver's location id of each attached device, by index, from one fresh listing (the driver's
// device information list); `opened` receives the index of the device this thread has open, when
// the driver names it there. Empty with the status when the driver cannot list them.
struct ListedLocations {
  std::vector<uint32_t> ids;  // [i] belongs to index i; 0 where the driver tells none
  std::optional<uint32_t> opened;
  std::string openedDescription;  // the driver's description of the device this program opened
};
FT_STATUS GetFTDeviceLocations(ListedLocations& locations);
// Opens the device at that location id; raises like the open by serial number.
FT_STATUS Open_USB_Device_By_Location(uint32_t locationId);
FT_STATUS Set_USB_LatencyTimer(uint8_t milliseconds);
FT_STATUS Get_USB_LatencyTimer(uint8_t& milliseconds);

namespace zo {

// A driver location id as people read it: the backend's own name for it (Linux's serial driver:
// the USB port path, "1-1.4"), else the number in hex as the D2XX library's tools show it
// ("0x1011"); "" for 0, which the driver gives when it does not know.
std::string LocationText(uint32_t locationId);
// The location id a user's text names: a name the backend gave, or a number (decimal or 0x hex).
// None for anything else and for 0.
std::optional<uint32_t> ParseLocation(const std::string& text);

}  // namespace zo

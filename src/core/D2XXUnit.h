// The driver access layer: the program's only contact with the D2XX driver library.
// It binds the library at start-up, owns the one device handle and the shared transfer
// buffers, and wraps each D2XX call with status reporting.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "d2xx_api.h"
#include "errors.h"
#include "platform.h"

inline constexpr std::size_t kUsbInBufferSize = 1048576;  // 2^20
inline constexpr std::size_t kUsbOutBufferSize = 32768;   // 2^15
inline constexpr std::size_t kUsbNameBufferSize = 50;     // at most 49 characters and a zero
inline constexpr std::size_t kEntryPointCount = 39;

inline constexpr const char* kNoUsbSupportText =
    "USB driver could not be found. No operating system support for USB in Win95 and NT4.";
inline constexpr const char* kNoDriverLibraryText =
    "USB driver library could not be found. Suggest re-install, or check for ftd2xx.dll in "
    "system directory.";

// ---- Module state: exists for the whole run ------------------------------------------------
extern bool UsbSupported;
extern plat::LibraryHandle DriverLibrary;
extern std::array<void*, kEntryPointCount> EntryPoints;  // in the order of EntryPointNames
extern FT_HANDLE UsbHandle;
extern FT_STATUS UsbIoStatus;
extern bool ReportFtErrors;
extern std::array<uint8_t, kUsbInBufferSize> UsbInBuffer;
extern std::array<uint8_t, kUsbOutBufferSize> UsbOutBuffer;
extern uint32_t UsbDeviceCount;
extern std::array<char, kUsbNameBufferSize> UsbNameBuffer;
extern std::string UsbDeviceName;

// The 39 names looked up at start-up, in lookup order (FT_ListDevices twice).
extern const std::array<const char*, kEntryPointCount> EntryPointNames;

// ---- Start-up and shut-down ------------------------------------------------------------------
// Operating system check, loading the library, looking up the entry points.
void LoadDriverLibrary();
// The same with a given system version and library file name (start-up and tests).
void LoadDriverLibraryWith(const plat::OsVersion& os, const char* libraryFileName);
// Frees the library, if loaded, and forgets the entry points.
void UnloadDriverLibrary();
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

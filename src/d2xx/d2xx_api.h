// Our own declarations of the D2XX types, values and functions that the driver access layer,
// its backends and the instrument simulator share. The one list of functions below is the only
// place a D2XX function's prototype is written: the typedefs, the typed tables and the
// simulator's exports are all made from it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <iterator>

// The calling convention of the library's exported functions: the system's own on Windows
// (stdcall, which only 32-bit x86 tells apart), the C one elsewhere.
#ifdef _WIN32
#define ZO_D2XX_CALL __stdcall
#else
#define ZO_D2XX_CALL
#endif

using FT_HANDLE = void*;     // pointer-sized, so that 64-bit builds keep the whole handle
using FT_STATUS = uint32_t;  // 0 is success
using FT_DWORD = uint32_t;

inline constexpr FT_STATUS kFtOk = 0;
inline constexpr FT_STATUS kFtInvalidHandle = 1;
inline constexpr FT_STATUS kFtDeviceNotFound = 2;
inline constexpr FT_STATUS kFtDeviceNotOpened = 3;
inline constexpr FT_STATUS kFtIoError = 4;
inline constexpr FT_STATUS kFtInsufficientResources = 5;
inline constexpr FT_STATUS kFtInvalidParameter = 6;
inline constexpr FT_STATUS kFtInvalidArgs = 16;
inline constexpr FT_STATUS kFtNotSupported = 17;
inline constexpr FT_STATUS kFtOtherError = 18;

// FT_ListDevices flags.
inline constexpr FT_DWORD kFtListNumberOnly = 0x80000000u;
inline constexpr FT_DWORD kFtListByIndex = 0x40000000u;
inline constexpr FT_DWORD kFtListAll = 0x20000000u;
inline constexpr FT_DWORD kFtOpenBySerialNumber = 1;
inline constexpr FT_DWORD kFtOpenByDescription = 2;
// FT_OpenEx by location: the argument is the location id itself, cast to a pointer.
inline constexpr FT_DWORD kFtOpenByLocation = 4;
// FT_Purge masks.
inline constexpr FT_DWORD kFtPurgeRx = 1;
inline constexpr FT_DWORD kFtPurgeTx = 2;
// The most that D2XX writes for one device name, terminator included.
inline constexpr unsigned kFtMaxNameBytes = 64;

// FT_GetDeviceInfo's chip type; the library writes it as an unsigned long, so the caller passes
// room for 64 bits.
using FT_DEVICE_SLOT = uint64_t;
// FT_GetDeviceInfo writes at most this many bytes of serial number and of description.
inline constexpr unsigned kFtDeviceInfoSerialBytes = 16;
inline constexpr unsigned kFtDeviceInfoDescriptionBytes = 64;
// FT_GetDeviceInfoDetail's flags: bit 0 set while the device is open (by any program).
inline constexpr FT_DWORD kFtDeviceFlagOpened = 1;

// Every D2XX function the program knows, in the library's documented order:
//   X(name, (parameters), (arguments))
// The argument list repeats the parameter names, so that a table can forward a call.
#define ZO_D2XX_FUNCTIONS(X)                                                                    \
  X(FT_Open, (int deviceNumber, FT_HANDLE* handle), (deviceNumber, handle))                     \
  X(FT_Close, (FT_HANDLE handle), (handle))                                                     \
  X(FT_Read, (FT_HANDLE handle, void* buffer, FT_DWORD count, FT_DWORD* read),                  \
    (handle, buffer, count, read))                                                              \
  X(FT_Write, (FT_HANDLE handle, void* buffer, FT_DWORD count, FT_DWORD* written),              \
    (handle, buffer, count, written))                                                           \
  X(FT_SetBaudRate, (FT_HANDLE handle, FT_DWORD baudRate), (handle, baudRate))                  \
  X(FT_SetDataCharacteristics,                                                                  \
    (FT_HANDLE handle, uint8_t wordLength, uint8_t stopBits, uint8_t parity),                   \
    (handle, wordLength, stopBits, parity))                                                     \
  X(FT_SetFlowControl, (FT_HANDLE handle, uint16_t flowControl, uint8_t xon, uint8_t xoff),     \
    (handle, flowControl, xon, xoff))                                                           \
  X(FT_ResetDevice, (FT_HANDLE handle), (handle))                                               \
  X(FT_SetDtr, (FT_HANDLE handle), (handle))                                                    \
  X(FT_ClrDtr, (FT_HANDLE handle), (handle))                                                    \
  X(FT_SetRts, (FT_HANDLE handle), (handle))                                                    \
  X(FT_ClrRts, (FT_HANDLE handle), (handle))                                                    \
  X(FT_GetModemStatus, (FT_HANDLE handle, FT_DWORD * modemStatus), (handle, modemStatus))       \
  X(FT_SetChars,                                                                                \
    (FT_HANDLE handle, uint8_t eventChar, uint8_t eventEnabled, uint8_t errorChar,              \
     uint8_t errorEnabled),                                                                     \
    (handle, eventChar, eventEnabled, errorChar, errorEnabled))                                 \
  X(FT_Purge, (FT_HANDLE handle, FT_DWORD mask), (handle, mask))                                \
  X(FT_SetTimeouts, (FT_HANDLE handle, FT_DWORD readTimeout, FT_DWORD writeTimeout),            \
    (handle, readTimeout, writeTimeout))                                                        \
  X(FT_GetQueueStatus, (FT_HANDLE handle, FT_DWORD * queued), (handle, queued))                 \
  X(FT_ListDevices, (void* arg1, void* arg2, FT_DWORD flags), (arg1, arg2, flags))              \
  X(FT_OpenEx, (void* arg, FT_DWORD flags, FT_HANDLE* handle), (arg, flags, handle))            \
  X(FT_SetLatencyTimer, (FT_HANDLE handle, uint8_t timerMs), (handle, timerMs))                 \
  X(FT_GetLatencyTimer, (FT_HANDLE handle, uint8_t * timerMs), (handle, timerMs))               \
  X(FT_SetBitMode, (FT_HANDLE handle, uint8_t mask, uint8_t enable), (handle, mask, enable))    \
  X(FT_GetBitMode, (FT_HANDLE handle, uint8_t * mode), (handle, mode))                          \
  X(FT_SetUSBParameters, (FT_HANDLE handle, FT_DWORD inSize, FT_DWORD outSize),                 \
    (handle, inSize, outSize))                                                                  \
  X(FT_CreateDeviceInfoList, (FT_DWORD * count), (count))                                       \
  X(FT_GetDeviceInfoDetail,                                                                     \
    (FT_DWORD index, FT_DWORD * flags, FT_DWORD * type, FT_DWORD * id, FT_DWORD * location,     \
     void* serial, void* description, FT_HANDLE* handle),                                       \
    (index, flags, type, id, location, serial, description, handle))                            \
  X(FT_GetDeviceInfo,                                                                           \
    (FT_HANDLE handle, FT_DEVICE_SLOT * type, FT_DWORD * id, char* serial, char* description,   \
     void* reserved),                                                                           \
    (handle, type, id, serial, description, reserved))                                          \
  X(FT_EE_Read, (FT_HANDLE handle, void* data), (handle, data))                                 \
  X(FT_EE_Program, (FT_HANDLE handle, void* data), (handle, data))                              \
  X(FT_EE_UASize, (FT_HANDLE handle, FT_DWORD * size), (handle, size))                          \
  X(FT_EE_UAWrite, (FT_HANDLE handle, uint8_t * data, FT_DWORD length), (handle, data, length)) \
  X(FT_EE_UARead, (FT_HANDLE handle, uint8_t * data, FT_DWORD length, FT_DWORD * read),         \
    (handle, data, length, read))                                                               \
  X(FT_ReadEE, (FT_HANDLE handle, FT_DWORD offset, uint16_t * value), (handle, offset, value))  \
  X(FT_WriteEE, (FT_HANDLE handle, FT_DWORD offset, uint16_t value), (handle, offset, value))   \
  X(FT_EraseEE, (FT_HANDLE handle), (handle))                                                   \
  X(FT_StopInTask, (FT_HANDLE handle), (handle))                                                \
  X(FT_RestartInTask, (FT_HANDLE handle), (handle))                                             \
  X(FT_SetResetPipeRetryCount, (FT_HANDLE handle, FT_DWORD count), (handle, count))             \
  X(FT_ResetPort, (FT_HANDLE handle), (handle))                                                 \
  X(FT_CyclePort, (FT_HANDLE handle), (handle))

// PFT_<name>: the type of a pointer to that function.
// The list's macros paste declarations, not expressions: their arguments take no parentheses.
// NOLINTBEGIN(bugprone-macro-parentheses)
extern "C" {
#define ZO_D2XX_TYPEDEF(name, params, args) using P##name = FT_STATUS(ZO_D2XX_CALL*) params;
ZO_D2XX_FUNCTIONS(ZO_D2XX_TYPEDEF)
#undef ZO_D2XX_TYPEDEF
}

// One implementation of the interface: a typed pointer per function, empty where that
// implementation has none. The library loaded at run time fills one by name; the simulator and
// the other backends fill one with their own functions; tests replace single members.
struct D2xxFunctions {
#define ZO_D2XX_MEMBER(name, params, args) P##name name = nullptr;
  ZO_D2XX_FUNCTIONS(ZO_D2XX_MEMBER)
#undef ZO_D2XX_MEMBER
};
// NOLINTEND(bugprone-macro-parentheses)

// The exported names, in the list's order.
inline constexpr const char* kD2xxFunctionNames[] = {
#define ZO_D2XX_NAME(name, params, args) #name,
    ZO_D2XX_FUNCTIONS(ZO_D2XX_NAME)
#undef ZO_D2XX_NAME
};
inline constexpr std::size_t kD2xxFunctionCount = std::size(kD2xxFunctionNames);

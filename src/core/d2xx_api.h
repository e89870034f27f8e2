// Our own declarations of the few D2XX types, values and function signatures that the
// driver access layer and the instrument simulator use.
#pragma once

#include <cstdint>

#include "d2xx_callconv.h"

using FT_HANDLE = void*;     // pointer-sized, so that 64-bit builds keep the whole handle
using FT_STATUS = uint32_t;  // 0 is success
using FT_DWORD = uint32_t;

inline constexpr FT_STATUS kFtOk = 0;
inline constexpr FT_STATUS kFtInvalidHandle = 1;
inline constexpr FT_STATUS kFtDeviceNotFound = 2;
inline constexpr FT_STATUS kFtDeviceNotOpened = 3;
inline constexpr FT_STATUS kFtIoError = 4;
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
// FT_Purge masks.
inline constexpr FT_DWORD kFtPurgeRx = 1;
inline constexpr FT_DWORD kFtPurgeTx = 2;
// The most that D2XX writes for one device name, terminator included.
inline constexpr unsigned kFtMaxNameBytes = 64;

extern "C" {
using PFT_ListDevices = FT_STATUS(ZO_D2XX_CALL*)(void* arg1, void* arg2, FT_DWORD flags);
using PFT_OpenEx = FT_STATUS(ZO_D2XX_CALL*)(void* arg, FT_DWORD flags, FT_HANDLE* handle);
using PFT_Close = FT_STATUS(ZO_D2XX_CALL*)(FT_HANDLE handle);
using PFT_ResetDevice = FT_STATUS(ZO_D2XX_CALL*)(FT_HANDLE handle);
using PFT_Purge = FT_STATUS(ZO_D2XX_CALL*)(FT_HANDLE handle, FT_DWORD mask);
using PFT_SetTimeouts = FT_STATUS(ZO_D2XX_CALL*)(FT_HANDLE handle, FT_DWORD readTimeout,
                                                 FT_DWORD writeTimeout);
using PFT_Write = FT_STATUS(ZO_D2XX_CALL*)(FT_HANDLE handle, void* buffer, FT_DWORD count,
                                           FT_DWORD* written);
using PFT_Read = FT_STATUS(ZO_D2XX_CALL*)(FT_HANDLE handle, void* buffer, FT_DWORD count,
                                          FT_DWORD* read);
}

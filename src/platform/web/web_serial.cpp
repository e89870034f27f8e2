// The D2XX interface over Web Serial. The device is the port the user chose in the browser's
// chooser; the core opens it by whichever serial number it asks for first, since Web Serial tells
// none. Every call that has to wait for the port (open, read, write, purge, close) awaits the
// script's promise through asyncify, so the core's calls block as they do over a driver.
// The script (web_serial.js) only moves bytes; what they mean is the core's.
#include <emscripten.h>

#include <cstdint>
#include <cstring>
#include <string>

#include "web_serial.h"

namespace plat::web {
namespace {

// clang-format off
EM_JS(int, JsPortChosen, (), { return Module.zoSerial.chosen() ? 1 : 0; });
EM_ASYNC_JS(int, JsOpen, (), { return await Module.zoSerial.open(); });
// Whatever the page wrote to its files reaches the browser's storage before a byte goes to the
// instrument: a page closed during a write leaves the backup and the "writing" line behind. When
// the storage cannot take them (its quota is used up, the user cleared it), nothing is sent: the
// write fails before its first byte, and the page says why.
EM_ASYNC_JS(int, JsWrite, (const uint8_t* data, int count), {
  await Module.zoStorage.persist();
  if (Module.zoStorage.dirty) {
    if (Module.zoPage) {
      Module.zoPage.show("problem", "The browser's storage could not keep the backup and the " +
        "audit line (" + (Module.zoStorage.error || "no reason given") + "), so nothing was " +
        "sent to the instrument.");
    }
    return -1;
  }
  return await Module.zoSerial.write(HEAPU8.slice(data, data + count));
});
EM_ASYNC_JS(int, JsRead, (uint8_t* buffer, int count, int timeoutMs), {
  const got = await Module.zoSerial.read(count, timeoutMs);
  if (got === null) return -1;
  HEAPU8.set(got, buffer);
  return got.length;
});
EM_ASYNC_JS(int, JsPurge, (), { return await Module.zoSerial.purge(); });
EM_ASYNC_JS(void, JsClose, (), { await Module.zoSerial.close(); });
EM_JS(int, JsProblemKind, (), { return Module.zoSerial.problem.kind; });
EM_JS(void, JsProblemText, (char* buffer, int size), {
  stringToUTF8(Module.zoSerial.problem.text, buffer, size);
});
EM_JS(void, JsPortName, (char* buffer, int size), {
  stringToUTF8(Module.zoSerial.portName(), buffer, size);
});
// clang-format on

// The one device's handle: never null, never another.
// NOLINTNEXTLINE(performance-no-int-to-ptr): a token, never dereferenced
FT_HANDLE const kHandle = reinterpret_cast<FT_HANDLE>(uintptr_t{0x5E71A1});

// The serial number the user read on the instrument's label ("" takes any name): Web Serial tells
// none, and the core opens an instrument by its serial number.
std::string portSerial;
OpenProblem lastProblem;

struct Link {
  bool open = false;
  std::string openedAs;  // the serial number the core opened it by
  FT_DWORD readTimeoutMs = 0;
};
Link link;

// A read without a timeout set waits this long at most: a page never hangs.
constexpr FT_DWORD kLongestReadMs = 10000;

bool Ours(FT_HANDLE handle) { return handle == kHandle && link.open; }

std::string PortName() {
  char buffer[128] = {};
  JsPortName(buffer, sizeof buffer);
  return buffer;
}

void CopyName(const std::string& name, void* to) {
  const std::size_t n = name.size() < kFtMaxNameBytes ? name.size() + 1 : kFtMaxNameBytes;
  std::memcpy(to, name.c_str(), n);
}

OpenProblem ProblemOfLastOpen() {
  OpenProblem problem;
  switch (JsProblemKind()) {
    case 1:
      problem.kind = OpenProblem::Kind::kBusy;
      break;
    case 2:
      problem.kind = OpenProblem::Kind::kPermission;
      break;
    default:
      return problem;
  }
  char text[512] = {};
  JsProblemText(text, sizeof text);
  problem.text = text;
  return problem;
}

FT_STATUS OpenChosen(const std::string& as, FT_HANDLE* handle) {
  lastProblem = {};
  if (handle == nullptr) return kFtInvalidParameter;
  if (JsPortChosen() == 0) return kFtDeviceNotFound;
  if (link.open) return kFtDeviceNotOpened;
  const int status = JsOpen();
  if (status != 0) {
    lastProblem = ProblemOfLastOpen();
    return static_cast<FT_STATUS>(status);
  }
  link = Link{true, as, 0};
  *handle = kHandle;
  return kFtOk;
}

FT_STATUS ZO_D2XX_CALL ListDevices(void* arg1, void* arg2, FT_DWORD flags) {
  const bool chosen = JsPortChosen() != 0;
  if (flags == kFtListNumberOnly) {
    if (arg1 == nullptr) return kFtInvalidParameter;
    *static_cast<FT_DWORD*>(arg1) = chosen ? 1 : 0;
    return kFtOk;
  }
  if ((flags & kFtListByIndex) == 0 || arg2 == nullptr) return kFtInvalidParameter;
  if (!chosen || reinterpret_cast<uintptr_t>(arg1) != 0) return kFtDeviceNotFound;
  switch (flags & ~kFtListByIndex) {
    case kFtOpenBySerialNumber:
      CopyName(link.openedAs, arg2);
      return kFtOk;
    case kFtOpenByDescription:
      CopyName(PortName(), arg2);
      return kFtOk;
    default:
      return kFtInvalidParameter;
  }
}

FT_STATUS ZO_D2XX_CALL OpenEx(void* arg, FT_DWORD flags, FT_HANDLE* handle) {
  // The chosen port answers to the serial number the user gave, or to any name without one.
  const std::string as = flags == kFtOpenBySerialNumber && arg != nullptr
                             ? std::string(static_cast<const char*>(arg))
                             : std::string();
  if (flags == kFtOpenBySerialNumber && !portSerial.empty() && as != portSerial) {
    lastProblem = {};
    return kFtDeviceNotFound;
  }
  return OpenChosen(as.empty() ? portSerial : as, handle);
}

FT_STATUS ZO_D2XX_CALL Open(int deviceNumber, FT_HANDLE* handle) {
  if (deviceNumber != 0) return kFtDeviceNotFound;
  return OpenChosen({}, handle);
}

FT_STATUS ZO_D2XX_CALL Close(FT_HANDLE handle) {
  if (!Ours(handle)) return kFtInvalidHandle;
  link.open = false;
  JsClose();
  return kFtOk;
}

FT_STATUS ZO_D2XX_CALL Read(FT_HANDLE handle, void* buffer, FT_DWORD count, FT_DWORD* read) {
  if (!Ours(handle)) return kFtInvalidHandle;
  if (buffer == nullptr || read == nullptr) return kFtInvalidParameter;
  *read = 0;
  if (count == 0) return kFtOk;
  const FT_DWORD timeout = link.readTimeoutMs == 0 ? kLongestReadMs : link.readTimeoutMs;
  const int got =
      JsRead(static_cast<uint8_t*>(buffer), static_cast<int>(count), static_cast<int>(timeout));
  if (got < 0) return kFtIoError;
  *read = static_cast<FT_DWORD>(got);
  return kFtOk;
}

FT_STATUS ZO_D2XX_CALL Write(FT_HANDLE handle, void* buffer, FT_DWORD count, FT_DWORD* written) {
  if (!Ours(handle)) return kFtInvalidHandle;
  if (buffer == nullptr || written == nullptr) return kFtInvalidParameter;
  *written = 0;
  if (JsWrite(static_cast<const uint8_t*>(buffer), static_cast<int>(count)) != 0) {
    return kFtIoError;
  }
  *written = count;
  return kFtOk;
}

// Web Serial has no reset and no purge: the receive side is emptied by cancelling the reader and
// taking a new one. Writes go out at once, so the transmit side holds nothing to drop.
FT_STATUS ZO_D2XX_CALL ResetDevice(FT_HANDLE handle) {
  if (!Ours(handle)) return kFtInvalidHandle;
  return JsPurge() == 0 ? kFtOk : kFtIoError;
}

FT_STATUS ZO_D2XX_CALL Purge(FT_HANDLE handle, FT_DWORD mask) {
  if (!Ours(handle)) return kFtInvalidHandle;
  if ((mask & kFtPurgeRx) != 0 && JsPurge() != 0) return kFtIoError;
  return kFtOk;
}

FT_STATUS ZO_D2XX_CALL SetTimeouts(FT_HANDLE handle, FT_DWORD readTimeout, FT_DWORD /*write*/) {
  if (!Ours(handle)) return kFtInvalidHandle;
  link.readTimeoutMs = readTimeout;
  return kFtOk;
}

D2xxFunctions MakeFunctions() {
  D2xxFunctions f;
  f.FT_Open = Open;
  f.FT_OpenEx = OpenEx;
  f.FT_Close = Close;
  f.FT_Read = Read;
  f.FT_Write = Write;
  f.FT_ResetDevice = ResetDevice;
  f.FT_Purge = Purge;
  f.FT_SetTimeouts = SetTimeouts;
  f.FT_ListDevices = ListDevices;
  return f;
}

}  // namespace

const D2xxFunctions& WebSerialFunctions() {
  static const D2xxFunctions functions = MakeFunctions();
  return functions;
}

void CloseWebSerialPort() {
  if (link.open) Close(kHandle);
}

OpenProblem LastOpenProblem() { return lastProblem; }

void SetPortSerial(const std::string& serial) { portSerial = serial; }

}  // namespace plat::web

// The window logic's start-up, two clicks on Apply and the close, against a scripted driver whose
// every status code, device count, device name and reply (its length and its bytes) comes from
// the fuzzer's input. Once the input runs out every answer is the honest one, so the empty input
// is a clean run.
//
// What must hold whatever the driver does:
// - success is shown only when the four reads and the four writes were each acknowledged in full,
//   and then it is shown;
// - nothing is written back unless all four reads arrived whole, and what is written back is what
//   was read, with only bytes 8 to 11 set from the flags;
// - a failed apply that had already sent a piece says that a write failed;
// - a start-up that did not sign on leaves Apply disabled after telling the user why;
// - the close sends the low-power request and closes the device once, only after a successful
//   open, and nothing reaches the driver after the close; no driver dialog is ever shown.
//
// Control bytes, one per call: FT_Write: >= 0xF0 fails with a status (nothing is delivered);
// else bit 7: the reply is the next byte's count of input bytes; bit 6: the honest reply cut to
// (next byte) modulo its length + 1; bit 5: the honest reply followed by (next byte % 64) input
// bytes. FT_Read: >= 0xF8 fails. Other calls: >= 0xF0 fail. FT_ListDevices count: the byte XOR 1
// is the count (0xFF: the next four bytes). By index: 0 is the honest name, else its length is the
// byte % 65 (64 bytes leave no terminator) and the input gives its bytes.
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <string>
#include <string_view>
#include <vector>

#include "form_hosts.h"
#include "instrument/D2XXUnit.h"
#include "instrument/usb_base.h"
#include "platform.h"
#include "scratch_folder.h"
#include "window/main.h"

namespace {

constexpr std::size_t kBoardSize = 65536;
constexpr int32_t kPieces = 4;
// The configuration written for every run: flags Y, N, Y, Y, so OptionWord 6 and FlagWord 1.
constexpr std::array<uint8_t, 4> kPatched = {0x06, 0x00, 0x01, 0x00};
constexpr const char* kConfLine = "MTIzNDU2Nzg5MDEyWU5ZWQ==";  // "123456789012YNYY"

// The one device handle the scripted driver hands out.
int deviceTag = 0;
FT_HANDLE const kHandle = &deviceTag;

class Script {
 public:
  void Reset(const uint8_t* data, std::size_t size) {
    data_ = data;
    size_ = size;
  }
  uint8_t Next() {
    if (size_ == 0) return 0;
    --size_;
    return *data_++;
  }
  std::vector<uint8_t> Take(std::size_t n) {
    n = std::min(n, size_);
    std::vector<uint8_t> bytes(data_, data_ + n);
    data_ += n;
    size_ -= n;
    return bytes;
  }

 private:
  const uint8_t* data_ = nullptr;
  std::size_t size_ = 0;
};

struct Read {
  FT_DWORD asked = 0;
  FT_STATUS status = 0;
  std::vector<uint8_t> bytes;
};

// One FT_Write and the reads that followed it.
struct Exchange {
  std::vector<uint8_t> request;
  FT_STATUS status = 0;
  std::vector<Read> reads;
};

struct World {
  Script script;
  std::array<uint8_t, kBoardSize> board{};
  std::vector<uint8_t> queue;  // what the instrument has sent and the host not yet read
  std::vector<Exchange> exchanges;
  FT_DWORD deviceCount = 1;
  int closes = 0;
  int callsAfterClose = 0;
  int dialogs = 0;
};
World world;

[[noreturn]] void Finding(const char* what);

FT_STATUS StatusFrom(uint8_t control, uint8_t firstFailing) {
  return control >= firstFailing ? static_cast<FT_STATUS>(control - firstFailing + 1) : kFtOk;
}

void Called() {
  if (world.closes > 0) ++world.callsAfterClose;
}

std::vector<uint8_t> HonestReply(const std::vector<uint8_t>& command) {
  if (command.empty()) return {};
  switch (command[0]) {
    case kCmdSignOn:
      return {'Z', 'I', 'V', 'O', 'Z', 'O', 0};
    case kCmdFirmwareVersion:
      return {'2', '.', '0', '5', 0};
    case kCmdLowPowerOld:
    case kCmdLowPowerNew:
      return {kAck};
    case kCmdReadPcbIDData: {
      if (command.size() != 4) return {};
      const std::size_t address = command[1] | std::size_t{command[2]} << 8;
      std::vector<uint8_t> reply;
      reply.reserve(std::size_t{command[3]} + 1);
      for (std::size_t i = 0; i < command[3]; ++i) {
        reply.push_back(world.board[(address + i) % kBoardSize]);
      }
      reply.push_back(kAck);
      return reply;
    }
    case kCmdWritePcbIDData: {
      if (command.size() < 4 || command.size() != 4u + command[3]) return {};
      const std::size_t address = command[1] | std::size_t{command[2]} << 8;
      for (std::size_t i = 0; i < command[3]; ++i) {
        world.board[(address + i) % kBoardSize] = command[4 + i];
      }
      return {kAck};
    }
    default:
      return {};
  }
}

// ---- The scripted driver -------------------------------------------------------------------

FT_STATUS ZO_D2XX_CALL FakeListDevices(void* arg1, void* arg2, FT_DWORD flags) {
  Called();
  const uint8_t control = world.script.Next();
  if (flags == kFtListNumberOnly) {
    if (StatusFrom(control, 0xF0) != kFtOk && control != 0xFF) return StatusFrom(control, 0xF0);
    FT_DWORD count = control ^ 1u;
    if (control == 0xFF) {
      const std::vector<uint8_t> bytes = world.script.Take(4);
      count = 0;
      for (const uint8_t b : bytes) count = count << 8 | b;
    }
    world.deviceCount = count;
    std::memcpy(arg1, &count, sizeof count);
    return kFtOk;
  }
  if (StatusFrom(control, 0xF0) != kFtOk) return StatusFrom(control, 0xF0);
  const auto index = reinterpret_cast<uintptr_t>(arg1);
  if (index >= world.deviceCount) return kFtDeviceNotFound;
  std::vector<uint8_t> name;
  if (control == 0) {
    const std::string_view honest =
        (flags & kFtOpenBySerialNumber) != 0 ? std::string_view(kSerialNumber1) : "ZORadiradez";
    name.assign(honest.begin(), honest.end());
  } else {
    name = world.script.Take(control % (kFtMaxNameBytes + 1));
  }
  std::copy(name.begin(), name.end(), static_cast<char*>(arg2));
  if (name.size() < kFtMaxNameBytes) static_cast<char*>(arg2)[name.size()] = '\0';
  return kFtOk;
}

FT_STATUS ZO_D2XX_CALL FakeOpenEx(void* arg, FT_DWORD flags, FT_HANDLE* handle) {
  Called();
  if (flags != kFtOpenBySerialNumber || arg == nullptr || handle == nullptr) {
    return kFtInvalidParameter;
  }
  if (strnlen(static_cast<const char*>(arg), kUsbNameBufferSize) >= kUsbNameBufferSize) {
    Finding("the serial number is not terminated");
  }
  const FT_STATUS status = StatusFrom(world.script.Next(), 0xF0);
  if (status != kFtOk) return status;
  world.queue.clear();
  *handle = kHandle;
  return kFtOk;
}

FT_STATUS ZO_D2XX_CALL FakeClose(FT_HANDLE) {
  Called();
  ++world.closes;
  return StatusFrom(world.script.Next(), 0xF0);
}

FT_STATUS ZO_D2XX_CALL FakeResetDevice(FT_HANDLE) {
  Called();
  const FT_STATUS status = StatusFrom(world.script.Next(), 0xF0);
  if (status == kFtOk) world.queue.clear();
  return status;
}

FT_STATUS ZO_D2XX_CALL FakePurge(FT_HANDLE, FT_DWORD mask) {
  Called();
  const FT_STATUS status = StatusFrom(world.script.Next(), 0xF0);
  if (status == kFtOk && (mask & kFtPurgeRx) != 0) world.queue.clear();
  return status;
}

FT_STATUS ZO_D2XX_CALL FakeSetTimeouts(FT_HANDLE, FT_DWORD, FT_DWORD) {
  Called();
  return StatusFrom(world.script.Next(), 0xF0);
}

FT_STATUS ZO_D2XX_CALL FakeWrite(FT_HANDLE, void* buffer, FT_DWORD count, FT_DWORD* written) {
  Called();
  Exchange exchange;
  const auto* bytes = static_cast<const uint8_t*>(buffer);
  exchange.request.assign(bytes, bytes + count);
  const uint8_t control = world.script.Next();
  exchange.status = StatusFrom(control, 0xF0);
  if (exchange.status == kFtOk) {
    *written = count;
    std::vector<uint8_t> reply = HonestReply(exchange.request);
    if ((control & 0x80) != 0) {
      reply = world.script.Take(world.script.Next());
    } else if ((control & 0x40) != 0) {
      reply.resize(world.script.Next() % (reply.size() + 1));
    } else if ((control & 0x20) != 0) {
      const std::vector<uint8_t> extra = world.script.Take(world.script.Next() % 64);
      reply.insert(reply.end(), extra.begin(), extra.end());
    }
    world.queue.insert(world.queue.end(), reply.begin(), reply.end());
  }
  world.exchanges.push_back(std::move(exchange));
  return world.exchanges.back().status;
}

FT_STATUS ZO_D2XX_CALL FakeRead(FT_HANDLE, void* buffer, FT_DWORD count, FT_DWORD* read) {
  Called();
  Read r;
  r.asked = count;
  r.status = StatusFrom(world.script.Next(), 0xF8);
  if (r.status == kFtOk) {
    const std::size_t n = std::min<std::size_t>(count, world.queue.size());
    r.bytes.assign(world.queue.begin(), world.queue.begin() + static_cast<std::ptrdiff_t>(n));
    world.queue.erase(world.queue.begin(), world.queue.begin() + static_cast<std::ptrdiff_t>(n));
    std::copy(r.bytes.begin(), r.bytes.end(), static_cast<uint8_t*>(buffer));
    *read = static_cast<FT_DWORD>(n);
  }
  if (!world.exchanges.empty()) world.exchanges.back().reads.push_back(r);
  return r.status;
}

void RecordDialog(const std::string&, const std::string&) { ++world.dialogs; }

// ---- The window toolkit stand-in -----------------------------------------------------------

using Host = testhosts::RecordingHost;

std::string folder;

std::string HexOf(const std::vector<uint8_t>& bytes) {
  static constexpr char kDigits[] = "0123456789ABCDEF";
  std::string hex;
  for (const uint8_t b : bytes) {
    hex += kDigits[b >> 4];
    hex += kDigits[b & 15];
  }
  return hex;
}

// Prints what went over the link, then stops the run.
[[noreturn]] void Finding(const char* what) {
  std::cerr << "connection finding: " << what << "\nexchanges:\n";
  for (const Exchange& e : world.exchanges) {
    std::cerr << "  write " << HexOf(e.request) << " -> " << e.status << "\n";
    for (const Read& r : e.reads) {
      std::cerr << "    read " << r.asked << " -> " << r.status << " " << HexOf(r.bytes) << "\n";
    }
  }
  std::abort();
}

void Require(bool condition, const char* what) {
  if (!condition) Finding(what);
}

bool IsPiece(const Exchange& e, uint8_t command) {
  return e.request.size() >= 4 && e.request[0] == command;
}

bool HeaderIs(const Exchange& e, uint8_t command, int32_t address) {
  return e.request.size() >= 4 && e.request[0] == command &&
         e.request[1] == static_cast<uint8_t>(address & 0xFF) &&
         e.request[2] == static_cast<uint8_t>(address >> 8) && e.request[3] == kMaxPcbPiece;
}

bool AckedInFull(const Read& r) {
  return r.status == kFtOk && r.asked == 1 && r.bytes.size() == 1 && r.bytes[0] == kAck;
}

bool ReadInFull(const Exchange& e, int32_t address) {
  return e.status == kFtOk && HeaderIs(e, kCmdReadPcbIDData, address) && e.request.size() == 4 &&
         e.reads.size() == 2 && e.reads[0].status == kFtOk &&
         e.reads[0].asked == static_cast<FT_DWORD>(kMaxPcbPiece) &&
         e.reads[0].bytes.size() == static_cast<std::size_t>(kMaxPcbPiece) &&
         AckedInFull(e.reads[1]);
}

bool WrittenInFull(const Exchange& e, int32_t address) {
  return e.status == kFtOk && HeaderIs(e, kCmdWritePcbIDData, address) &&
         e.request.size() == 4u + kMaxPcbPiece && e.reads.size() == 1 && AckedInFull(e.reads[0]);
}

// The exchanges of one click on Apply, [begin, end) of world.exchanges.
void CheckClick(std::size_t begin, std::size_t end, bool enabledBefore,
                const std::vector<std::string>& boxes) {
  const std::vector<Exchange> click(world.exchanges.begin() + static_cast<std::ptrdiff_t>(begin),
                                    world.exchanges.begin() + static_cast<std::ptrdiff_t>(end));
  if (!enabledBefore) {
    Require(click.empty() && boxes.empty(), "a disabled Apply button did something");
    return;
  }
  Require(boxes.size() == 1, "an apply did not end with exactly one message");
  const bool success = boxes[0] == kTextApplied;

  constexpr auto kPieceCount = static_cast<std::size_t>(kPieces);
  bool allInFull = click.size() == 2 * kPieceCount;
  for (std::size_t p = 0; allInFull && p < kPieceCount; ++p) {
    const int32_t address = static_cast<int32_t>(p) * kMaxPcbPiece;
    allInFull = ReadInFull(click[p], address) && WrittenInFull(click[kPieceCount + p], address);
  }
  Require(success == allInFull,
          success ? "success shown although an exchange was not acknowledged in full"
                  : "failure shown although every exchange was acknowledged in full");
  if (!success) {
    Require(boxes[0].rfind(kTextApplyFailed, 0) == 0, "a failed apply did not say so");
  }

  // Nothing goes back unless all four reads arrived whole, and what goes back is what was read.
  bool anyWriteDelivered = false;
  for (std::size_t k = 0; k < click.size(); ++k) {
    if (!IsPiece(click[k], kCmdWritePcbIDData)) continue;
    Require(k >= static_cast<std::size_t>(kPieces), "a piece was written before four reads");
    for (int32_t i = 0; i < kPieces; ++i) {
      Require(ReadInFull(click[static_cast<std::size_t>(i)], i * kMaxPcbPiece),
              "a piece was written back after a read that did not arrive whole");
    }
    const std::size_t piece = k - static_cast<std::size_t>(kPieces);
    Require(
        piece < static_cast<std::size_t>(kPieces) &&
            HeaderIs(click[k], kCmdWritePcbIDData, static_cast<int32_t>(piece) * kMaxPcbPiece) &&
            click[k].request.size() == 4u + kMaxPcbPiece,
        "a write went to the wrong place");
    const std::vector<uint8_t>& read = click[piece].reads[0].bytes;
    for (std::size_t b = 0; b < static_cast<std::size_t>(kMaxPcbPiece); ++b) {
      const std::size_t offset = piece * kMaxPcbPiece + b;
      const uint8_t expected = offset >= 8 && offset <= 11 ? kPatched[offset - 8] : read[b];
      Require(click[k].request[4 + b] == expected, "a written byte is not the intended one");
    }
    if (click[k].status == kFtOk) anyWriteDelivered = true;
  }
  if (!success && anyWriteDelivered) {
    Require(boxes[0].find("WritePcbIDData") != std::string::npos,
            "a write failed midway and the message does not say so");
  }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  folder = scratch::MakeFolderForRun("zo-fuzz-link-");
  std::ofstream(folder + kConfFileName, std::ios::binary) << kConfLine << "\r\n";

  // The scripted driver above is the program's driver: no library is loaded.
  D2xxFunctions fakes;
  fakes.FT_ListDevices = &FakeListDevices;
  fakes.FT_OpenEx = &FakeOpenEx;
  fakes.FT_Close = &FakeClose;
  fakes.FT_ResetDevice = &FakeResetDevice;
  fakes.FT_Purge = &FakePurge;
  fakes.FT_SetTimeouts = &FakeSetTimeouts;
  fakes.FT_Write = &FakeWrite;
  fakes.FT_Read = &FakeRead;
  if (!UseD2xxFunctions(fakes)) Finding("the fake driver lacks a function the wrappers need");
  plat::SetErrorDialogHandler(RecordDialog);
  plat::SetDecimalSeparatorOverride('.');
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  world = World{};
  world.script.Reset(data, size);
  for (std::size_t i = 0; i < kBoardSize; ++i) world.board[i] = static_cast<uint8_t>(i * 7 + 0x31);
  std::fill_n(world.board.begin() + 8, 4, uint8_t{0xFF});
  // What a fresh start of the program would find.
  std::fill_n(UsbInBuffer.begin(), 256, uint8_t{0});
  ReportFtErrors = true;
  UsbDeviceCount = 0;
  UsbDeviceName.clear();

  Host host(folder + "ZOConfig");
  {
    TForm1 form(host, host.exePath, zo::BackupStore{});  // no backups
    form.KeepBackups = false;  // the connection is fuzzed; thousands of backups a second are not
    form.OnCreate();
    const bool opened = form.DriverOpened;
    if (opened) {
      Require(form.ApplyEnabled() && host.boxes.empty(), "a signed-on start-up was not ready");
    } else {
      Require(!form.ApplyEnabled() && !host.boxes.empty(),
              "a failed start-up did not tell the user, or left Apply enabled");
    }

    for (int click = 0; click < 2; ++click) {
      const std::size_t begin = world.exchanges.size();
      const std::size_t boxesBefore = host.boxes.size();
      const bool enabled = form.ApplyEnabled();
      form.OnApplyClick();
      CheckClick(
          begin, world.exchanges.size(), enabled,
          std::vector<std::string>(host.boxes.begin() + static_cast<std::ptrdiff_t>(boxesBefore),
                                   host.boxes.end()));
    }

    const std::size_t beforeClose = world.exchanges.size();
    const std::size_t boxesBeforeClose = host.boxes.size();
    form.OnClose();
    const std::size_t sent = world.exchanges.size() - beforeClose;
    Require(host.boxes.size() == boxesBeforeClose, "the close showed a message");
    if (opened) {
      Require(sent == 1 && world.exchanges.back().request.size() == 1 &&
                  (world.exchanges.back().request[0] == kCmdLowPowerNew ||
                   world.exchanges.back().request[0] == kCmdLowPowerOld),
              "the close did not send exactly the low-power request");
      Require(world.closes == 1, "the device was not closed exactly once");
    } else {
      Require(sent == 0 && world.closes == 0, "the close touched a device that never signed on");
    }
  }
  Require(world.callsAfterClose == 0, "the driver was called after the device was closed");
  Require(world.dialogs == 0, "a driver dialog was shown");
  return 0;
}

#include "instrument/usb_base.h"

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <limits>

#include "errors.h"
#include "instrument/D2XXUnit.h"
#include "instrument/output_lock.h"
#include "platform.h"

tPcbIDData PcbIDData{};

namespace {

constexpr const char* kTextSignedOn = "ZIVOZO";
constexpr const char* kTextProgPic = "PROGPIC";

bool IsTrimmed(char c) { return static_cast<unsigned char>(c) <= 0x20; }

// Cuts bytes 0x20 and below (blanks and every control character, NUL included) from both ends.
std::string Trim(std::string text) {
  const auto first = std::find_if_not(text.begin(), text.end(), IsTrimmed);
  const auto last = std::find_if_not(text.rbegin(), text.rend(), IsTrimmed).base();
  return first < last ? std::string(first, last) : std::string();
}

// The first `length` bytes of the receive buffer as a text.
std::string ReplyText(int32_t length) {
  return std::string(reinterpret_cast<const char*>(UsbInBuffer.data()),
                     static_cast<std::size_t>(length));
}

// n for a board data piece: the length cut to 32; a negative length is refused.
int32_t PieceLength(int32_t length) {
  if (length < 0) throw ERangeError();
  return std::min(length, kMaxPcbPiece);
}

void PutPieceHeader(uint8_t command, int32_t address, int32_t n) {
  UsbOutBuffer[0] = command;
  UsbOutBuffer[1] = static_cast<uint8_t>(address & 0xFF);
  UsbOutBuffer[2] = static_cast<uint8_t>((address >> 8) & 0xFF);
  UsbOutBuffer[3] = static_cast<uint8_t>(n);
}

}  // namespace

double StrToFloatWithSeparator(const std::string& text, char decimalSeparator) {
  // Accepted: [sign] digits [separator digits] [e|E [sign] digits], with at least one digit
  // before the exponent; nothing else, not even blanks.
  std::string plain;
  plain.reserve(text.size());
  std::size_t i = 0;
  const auto digits = [&]() {
    const std::size_t start = i;
    while (i < text.size() && text[i] >= '0' && text[i] <= '9') plain += text[i++];
    return i - start;
  };
  bool valid = true;
  if (i < text.size() && (text[i] == '+' || text[i] == '-')) {
    if (text[i] == '-') plain += '-';
    ++i;
  }
  std::size_t mantissaDigits = digits();
  if (i < text.size() && text[i] == decimalSeparator) {
    plain += '.';
    ++i;
    mantissaDigits += digits();
  }
  if (mantissaDigits == 0) valid = false;
  if (valid && i < text.size() && (text[i] == 'e' || text[i] == 'E')) {
    plain += 'e';
    ++i;
    if (i < text.size() && (text[i] == '+' || text[i] == '-')) plain += text[i++];
    if (digits() == 0) valid = false;
  }
  if (valid && i == text.size()) {
    double value = 0.0;
#ifndef _LIBCPP_VERSION
    const auto [end, error] = std::from_chars(plain.data(), plain.data() + plain.size(), value);
    if (error == std::errc() && end == plain.data() + plain.size()) return value;
#else
    // The web page's C++ library (emscripten's libc++) has no floating-point from_chars: strtod
    // reads the same plain form in the "C" locale, which the page never changes; out of range
    // fails alike.
    errno = 0;
    char* end = nullptr;
    value = std::strtod(plain.c_str(), &end);
    if (errno == 0 && end == plain.c_str() + plain.size()) return value;
#endif
  }
  throw EConvertError("'" + text + "' is not a valid floating point value");
}

tUSBbase::tUSBbase() {
  PerfFrequency = plat::PerformanceFrequency();
  const int64_t ticks = PerfFrequency / 1000;
  if (ticks > std::numeric_limits<int32_t>::max() || ticks < 0) throw ERangeError();
  TicksPerMs = static_cast<int32_t>(ticks);
  SetLinkMode(1);
}

tUSBbase::~tUSBbase() = default;

bool tUSBbase::OpenDriver() {
  return OpenWith([this] { return OpenBySerialNumber(); });
}

bool tUSBbase::OpenDriverBySerial(const std::string& serialNumber) {
  return OpenWith([&] {
    if (Open_USB_Device_By_Serial_Number(serialNumber) != kFtOk) return DeviceOpened(false);
    OpenedSerial = serialNumber;
    return true;
  });
}

bool tUSBbase::OpenDriverByIndex(uint32_t index) {
  return OpenWith([&] {
    OpenStatus = Open_USB_Device_By_Index(index);
    return DeviceOpened(OpenStatus == kFtOk);
  });
}

bool tUSBbase::OpenDriverByIndex(uint32_t index, const std::string& listedSerial) {
  return OpenWith([&] {
    OpenStatus = Open_USB_Device_By_Index(index);
    if (!DeviceOpened(OpenStatus == kFtOk)) return false;
    // Devices come and go between a listing and an open, and the index moves with them.
    UsbDeviceInfo info;
    if (GetFTDeviceInfo(info) != kFtOk || info.serial == listedSerial) return true;
    Close_USB_Device();
    StatusText = "another device is at index " + std::to_string(index) + " now (serial \"" +
                 info.serial + "\", listed: \"" + listedSerial + "\")";
    WriteTrace("USBbase.OpenDriver(), ", StatusText);
    return false;
  });
}

bool tUSBbase::OpenDriverByLocation(uint32_t locationId, const std::string& location,
                                    const std::string& listedSerial) {
  const bool signedOn = OpenWith([&] {
    if (!DeviceOpened(Open_USB_Device_By_Location(locationId) == kFtOk)) return false;
    UsbDeviceInfo info;
    if (GetFTDeviceInfo(info) != kFtOk || info.serial == listedSerial) return true;
    Close_USB_Device();
    StatusText = "another device is at location " + location + " now (serial \"" + info.serial +
                 "\", listed: \"" + listedSerial + "\")";
    WriteTrace("USBbase.OpenDriver(), ", StatusText);
    return false;
  });
  if (Opened) location_ = location;
  return signedOn;
}

std::string tUSBbase::Location() {
  if (!Opened) return {};
  if (!location_) {
    ListedLocations locations;
    const bool listed = GetFTDeviceLocations(locations) == kFtOk && locations.opened;
    location_ = listed ? zo::LocationText(locations.ids[*locations.opened]) : std::string();
    description_ = listed ? locations.openedDescription : std::string();
  }
  return *location_;
}

std::string tUSBbase::Description() {
  static_cast<void>(Location());
  return description_;
}

template <typename OpenDevice>
bool tUSBbase::OpenWith(OpenDevice openDevice) {
  Opened = false;
  location_.reset();
  description_.clear();
  OpenedSerial.clear();
  ReportFtErrors = false;
  DeviceCount = 0;
  OpenProblem = {};
  OpenStatus.reset();
  OpenedAt = plat::PerformanceCounter();

  if (!openDevice()) return false;
  Opened = true;
  latencyLowered_ = false;
  outOfStep_ = false;
  resyncFailed_ = false;
  Reset_USB_Device();
  Set_USB_Timeouts(kLinkTimeoutMs, kLinkTimeoutMs);
  // Before the sign-on, so that every exchange of the session profits.
  if (SessionLatencyMs != 0) LowerLatencyTimer();
  ListAttachedDevices();
  if (!SignOn()) return false;

  const std::string version = GetFirmwareVersion();
  FirmwareVersion = StrToFloatWithSeparator(version, plat::LocaleDecimalSeparator());
  return true;
}

bool tUSBbase::OpenBySerialNumber() {
  FT_STATUS status = Open_USB_Device_By_Serial_Number(kSerialNumber1);
  OpenedSerial = kSerialNumber1;
  if (status != kFtOk) {
    OpenProblem = plat::LastDeviceOpenProblem();
    status = Open_USB_Device_By_Serial_Number(kSerialNumber2);
    OpenedSerial = kSerialNumber2;
  }
  if (status != kFtOk) OpenedSerial.clear();
  OpenStatus = status;
  return DeviceOpened(status == kFtOk);
}

bool tUSBbase::DeviceOpened(bool opened) {
  if (opened) {
    OpenProblem = {};
    return true;
  }
  if (OpenProblem.Empty()) OpenProblem = plat::LastDeviceOpenProblem();
  StatusText = kTextNotDetected;
  WriteTrace("USBbase.OpenDriver(), USB Device not detected!");
  return false;
}

void tUSBbase::ListAttachedDevices() {
  if (GetFTDeviceCount() == kFtOk) {
    if (UsbDeviceCount > static_cast<uint32_t>(std::numeric_limits<int32_t>::max())) {
      throw ERangeError();
    }
    DeviceCount = static_cast<int32_t>(UsbDeviceCount);
  }
  const auto listed = std::min<std::size_t>(static_cast<std::size_t>(DeviceCount), kListedDevices);
  for (std::size_t i = 0; i < listed; ++i) {
    Descriptions[i].clear();
    Serials[i].clear();
    const auto index = static_cast<uint32_t>(i);
    if (GetFTDeviceDescription(index) == kFtOk) {
      Descriptions[i] = UsbDeviceName.substr(0, kListedNameLength);
    }
    if (GetFTDeviceSerialNo(index) == kFtOk) {
      Serials[i] = UsbDeviceName.substr(0, kListedNameLength);
    }
  }
}

bool tUSBbase::SignOn() {
  std::string reply = SignOnAttempt();
  if (reply == kTextSignedOn) {
    StatusText = "Device present! (" + reply + ")";
    WriteTrace("USBbase.OpenDriver(), OK");
    return true;
  }
  // A second attempt on emptied queues; a microcontroller left in programming mode is told to
  // leave it (it does not answer that command) and the user to correct the switch.
  Purge_USB_RX();
  Purge_USB_TX();
  reply = SignOnAttempt();
  if (reply != kTextSignedOn) {
    WriteTrace("USBbase.OpenDriver(), USB-OK, Pic absent");
    StatusText = kTextPicAbsent;
    if (reply == kTextProgPic) {
      StatusText = kTextProgrammingMode;
      UsbOutBuffer[0] = kCmdLeaveProgramming;
      Write_USB_Buffer(1);
    }
    return false;
  }
  StatusText = "Device present! (" + reply + ")";
  WriteTrace("USBbase.OpenDriver(), OK, 2nd attempt.");
  return true;
}

std::string tUSBbase::SignOnAttempt(std::string_view step) {
  UsbOutBuffer[0] = kCmdSignOn;
  Write_USB_Buffer(1);
  Read_USB_Buffer(kSignOnReplyLength);
  std::string reply = ReplyText(kSignOnReplyLength);
  for (char& c : reply) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  reply = Trim(std::move(reply));
  WriteTrace("USBbase." + std::string(step) + ", SignOnRequest=", reply);
  return reply;
}

bool tUSBbase::Resynchronise() {
  if (!Opened) return false;
  if (!outOfStep_) return true;
  // Why the reset, of the three ways back: a purge empties the chip's and the driver's queues,
  // but the bytes that already reached the instrument stay in its command parser, which then
  // takes the next bytes as the rest of the half-received request; a sign-on alone would be one
  // of those bytes. Re-opening resets the device too, but it lets go of the handle, and an open
  // by serial number may then find another instrument: every instrument carries one of the same
  // two serial numbers. The device reset on the handle we hold drops the half-received command
  // (it is the first step of every open); the sign-on after it is the proof.
  const auto fail = [this](const std::string& why) {
    resyncFailed_ = true;
    StatusText = std::string(kTextOutOfStep) + " (" + why + ")";
    WriteTrace("USBbase.Resynchronise(), failed: ", why);
    SignalError();
    return false;
  };
  if (resyncFailed_)
    return fail("an earlier attempt failed; nothing more is sent until a new open");
  if (const FT_STATUS status = Reset_USB_Device(); status != kFtOk) {
    return fail(FtStatusMessage("FT_ResetDevice", status));
  }
  Set_USB_Timeouts(kLinkTimeoutMs, kLinkTimeoutMs);
  Purge_USB_RX();
  Purge_USB_TX();
  const std::string reply = SignOnAttempt("Resynchronise()");
  if (reply != kTextSignedOn) {
    return fail(reply.empty() ? std::string("no answer to the sign-on")
                              : "the sign-on was answered \"" + reply + "\"");
  }
  outOfStep_ = false;
  WriteTrace("USBbase.Resynchronise(), OK");
  return true;
}

std::string tUSBbase::GetFirmwareVersion() {
  if (!Opened) return {};
  UsbOutBuffer[0] = kCmdFirmwareVersion;
  Write_USB_Buffer(1);
  if (Read_USB_Buffer(kVersionReplyLength) != kVersionReplyLength) {
    StatusText = kTextWrongByteCount;
    SignalError();
  }
  std::string text = Trim(ReplyText(kVersionReplyLength));
  // The instrument always sends a point. The text is converted with the user's decimal
  // separator (OpenDriver) and returned and traced as the user would write the number, so its
  // first point is put in that separator's place: "2.05" stays 2.05 under a comma locale too.
  if (const auto point = text.find('.'); point != std::string::npos) {
    text[point] = plat::LocaleDecimalSeparator();
  }
  WriteTrace("USBbase.GetFirmwareVersion() = ", text);
  return text;
}

void tUSBbase::LowerLatencyTimer() {
  uint8_t current = 0;
  if (Get_USB_LatencyTimer(current) != kFtOk || current <= SessionLatencyMs) return;
  if (Set_USB_LatencyTimer(SessionLatencyMs) != kFtOk) return;
  savedLatencyMs_ = current;
  latencyLowered_ = true;
  WriteTrace("USBbase.OpenDriver(), latency timer " + std::to_string(current) + " ms -> ",
             std::to_string(SessionLatencyMs) + " ms");
}

void tUSBbase::RestoreLatencyTimer() {
  if (!latencyLowered_) return;
  latencyLowered_ = false;
  const bool back = Set_USB_LatencyTimer(savedLatencyMs_) == kFtOk;
  WriteTrace(
      "USBbase.CloseDriver(), latency timer back to " + std::to_string(savedLatencyMs_) + " ms",
      back ? "" : " failed");
}

void tUSBbase::CloseDriver() {
  if (Opened) {
    // The device is closed whatever happens before it (a trace line that cannot be written
    // raises); what was raised is raised again once it is closed.
    std::exception_ptr failure;
    try {
      RestoreLatencyTimer();
    } catch (...) {
      failure = std::current_exception();
    }
    Close_USB_Device();
    if (failure) std::rethrow_exception(failure);
  }
  WriteTrace("USBbase.CloseDriver()");
}

std::string tUSBbase::GetStatusText() const { return StatusText; }

std::string tUSBbase::FirmwareText() const {
  char text[32];
  static_cast<void>(std::snprintf(text, sizeof text, "%.2f", FirmwareVersion));
  return text;
}

uint8_t tUSBbase::LowPowerCommand() const {
  return FirmwareVersion > 1.99 ? kCmdLowPowerNew : kCmdLowPowerOld;
}

void tUSBbase::SetLowPowerMode() {
  if (!Opened) return;
  const uint8_t command = LowPowerCommand();
  const bool newer = command == kCmdLowPowerNew;
  if (BatchMode) {
    AddBatchCommand(command, 0, 1);
  } else {
    UsbOutBuffer[0] = command;
    Write_USB_Buffer(1);
    CheckAck("SetLowPowerMode");
  }
  NewPowerCommand = newer;
}

bool tUSBbase::ReadPcbIDData(int32_t address, int32_t length, std::span<uint8_t> destination) {
  if (!Opened) return false;
  const int32_t n = PieceLength(length);
  if (destination.size() < static_cast<std::size_t>(n)) throw ERangeError();
  PutPieceHeader(kCmdReadPcbIDData, address, n);
  if (!SendPiece(4, "ReadPcbIDData()")) return false;
  const int32_t got = Read_USB_Buffer(n);
  std::memcpy(destination.data(), UsbInBuffer.data(), static_cast<std::size_t>(n));
  if (got != n) {
    // A short piece holds stale bytes: make it known, so that nobody writes it back. Its
    // acknowledgement, if any, already came with the data.
    StatusText = kTextWrongByteCount;
    SignalError();
    return false;
  }
  return CheckAck("ReadPcbIDData()");
}

bool tUSBbase::WritePcbIDData(int32_t address, int32_t length, std::span<const uint8_t> source) {
  if (!Opened) return false;
  const int32_t n = PieceLength(length);
  if (source.size() < static_cast<std::size_t>(n)) throw ERangeError();
  PutPieceHeader(kCmdWritePcbIDData, address, n);
  std::memcpy(UsbOutBuffer.data() + 4, source.data(), static_cast<std::size_t>(n));
  if (!SendPiece(n + 4, "WritePcbIDData()")) return false;
  return CheckAck("WritePcbIDData()");
}

bool tUSBbase::SendPiece(int32_t n, std::string_view label) {
  // A board data request that did not go out whole must not be judged by a reply that happens
  // to be waiting.
  if (Write_USB_Buffer(n) != n || UsbIoStatus != kFtOk) {
    outOfStep_ = true;
    StatusText = std::string(kTextSendFailed) + " (" + std::string(label) + ")";
    SignalError();
    return false;
  }
  return true;
}

bool tUSBbase::DiscardPendingInput() {
  if (!Opened) return false;
  if (Purge_USB_RX() != kFtOk) {
    StatusText = kTextPurgeFailed;
    SignalError();
    return false;
  }
  return true;
}

bool tUSBbase::CheckAck(std::string_view label) {
  if (Read_USB_Buffer(1) != 1) {
    StatusText = "No ACK byte returned. (" + std::string(label) + ")";
    SignalError();
    return false;
  }
  if (UsbInBuffer[0] != kAck) {
    StatusText = "Incorrect ACK data returned. (" + std::string(label) + ")";
    SignalError();
    return false;
  }
  return true;
}

void tUSBbase::SignalError() {
  ErrorSeen = true;
  if (SignalledErrors < std::numeric_limits<int32_t>::max()) ++SignalledErrors;
  if (ShowErrors) plat::ShowErrorDialog("Error", StatusText);
}

void tUSBbase::WriteTrace(std::string_view line, std::string_view detail) {
  if (TraceFile.empty()) return;
  std::string text(line);
  text += detail;
  const std::lock_guard<std::mutex> guard(SharedOutputLock());
  plat::AppendLineToFile(TraceFile, text);
}

void tUSBbase::SetLinkMode(int32_t mode) { LinkMode = mode == 2 ? 2 : 1; }

void tUSBbase::AddBatchCommand(int32_t command, int32_t argument, int32_t byteCount) {
  const auto isByte = [](int32_t v) { return v >= 0 && v <= 0xFF; };
  if (!isByte(command) || !isByte(argument)) throw ERangeError();
  const auto room = static_cast<int32_t>(UsbOutBuffer.size());
  const int32_t needed = (BatchLength == 0 ? 1 : 0) + 1 + (byteCount > 1 ? 1 : 0);
  if (BatchLength < 0 || BatchLength > room - needed) throw ERangeError();
  if (BatchCount == std::numeric_limits<int32_t>::max()) throw ERangeError();
  if (BatchLength == 0) {
    UsbOutBuffer[0] = kCmdBatch;
    BatchLength = 1;
  }
  ++BatchCount;
  UsbOutBuffer[static_cast<std::size_t>(BatchLength++)] = static_cast<uint8_t>(command);
  if (byteCount > 1) {
    UsbOutBuffer[static_cast<std::size_t>(BatchLength++)] = static_cast<uint8_t>(argument);
  }
}

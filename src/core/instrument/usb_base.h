// The instrument connection: opening the instrument by serial number, signing on to its
// microcontroller, the firmware version, acknowledgements, low-power mode, closing, and the
// board data block. Commands are built in the driver access layer's transmit buffer and the
// replies read from its receive buffer; the connection owns no buffers of its own.
#pragma once

#include <array>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "d2xx_api.h"
#include "platform.h"

// Protocol constants.
inline constexpr uint8_t kCmdSignOn = 0x00;
inline constexpr uint8_t kCmdFirmwareVersion = 0x19;
inline constexpr uint8_t kCmdLowPowerOld = 0x16;
inline constexpr uint8_t kCmdLowPowerNew = 0x2D;
inline constexpr uint8_t kCmdLeaveProgramming = 0x63;
inline constexpr uint8_t kCmdReadPcbIDData = 0x25;
inline constexpr uint8_t kCmdWritePcbIDData = 0x26;
inline constexpr uint8_t kCmdBatch = 0x1F;
inline constexpr uint8_t kAck = 0xAA;
inline constexpr int32_t kSignOnReplyLength = 7;
inline constexpr int32_t kVersionReplyLength = 5;
inline constexpr int32_t kMaxPcbPiece = 32;
inline constexpr uint32_t kLinkTimeoutMs = 500;
// The chip's latency timer as FTDI's driver sets it at every open.
inline constexpr uint8_t kDriverLatencyMs = 16;
inline constexpr const char* kSerialNumber1 = "KR7N2P64";
inline constexpr const char* kSerialNumber2 = "USBZV-v2B";
inline constexpr std::size_t kListedDevices = 10;
inline constexpr std::size_t kListedNameLength = 50;

inline constexpr const char* kTextNotDetected = "USB Device not detected!";
inline constexpr const char* kTextPicAbsent = "USB Device present!, ZivOzo absent, restart app!";
inline constexpr const char* kTextProgrammingMode =
    "Switch is set to programming mode, please disconnect and correct!";
inline constexpr const char* kTextWrongByteCount = "Incorrect number of bytes returned.";
inline constexpr const char* kTextSendFailed = "The command could not be sent completely.";
inline constexpr const char* kTextPurgeFailed = "Unread bytes could not be discarded.";
inline constexpr const char* kTextOutOfStep =
    "The link could not be put back in step after a request that did not go out whole.";

// The first 98 bytes of the board data block. Words are little-endian, as on every target.
struct tPcbIDData {
  uint8_t Head[8];
  uint16_t OptionWord;  // bit 0 ConfFlag2, bit 1 ConfFlag3, bit 2 ConfFlag4
  uint16_t FlagWord;    // bit 0 ConfFlag1
  uint8_t Tail[86];
};
static_assert(sizeof(tPcbIDData) == 98);
static_assert(offsetof(tPcbIDData, OptionWord) == 8);
static_assert(offsetof(tPcbIDData, FlagWord) == 10);
static_assert(std::endian::native == std::endian::little);

// The apply operation's working copy.
extern tPcbIDData PcbIDData;

class tUSBbase {
 public:
  tUSBbase();
  virtual ~tUSBbase();
  tUSBbase(const tUSBbase&) = delete;
  tUSBbase& operator=(const tUSBbase&) = delete;

  // Opens the instrument, signs on and reads the firmware version. True when it signed on.
  // May raise EUSBDriverError (no USB support or driver library) or EConvertError (a version
  // text that is not a number).
  bool OpenDriver();
  // The same with the device chosen by its serial number, or by its place in the driver's list.
  bool OpenDriverBySerial(const std::string& serialNumber);
  bool OpenDriverByIndex(uint32_t index);
  // By index, for a device listed before: after the open and before anything is sent, the device
  // opened must report the serial number listed there (where the driver tells it); another is
  // closed again, with the reason in StatusText.
  bool OpenDriverByIndex(uint32_t index, const std::string& listedSerial);
  // By the driver's location id, for a device listed there (`location` is how it was shown):
  // the device opened must report the serial number listed, as above.
  bool OpenDriverByLocation(uint32_t locationId, const std::string& location,
                            const std::string& listedSerial);
  // Where the open device is attached, as zo::LocationText shows it; "" when the driver does
  // not tell. Asked of the driver once per open (its device list), then remembered.
  std::string Location();
  // The driver's description of the open device, from the same device list as Location(); ""
  // when the driver does not tell or the device was opened by its location.
  std::string Description();
  // Puts the chip's latency timer back if the session lowered it, then closes.
  void CloseDriver();
  std::string GetStatusText() const;
  void SetLowPowerMode();
  std::string GetFirmwareVersion();

  // Board data, in pieces of at most 32 bytes. A length above 32 is cut to 32; a negative one
  // raises ERangeError. The destination or source must hold the piece, or ERangeError is raised
  // before anything is sent. Each returns whether the piece went through whole and acknowledged;
  // a failure is also recorded in StatusText, ErrorSeen and SignalledErrors. An exchange stops at
  // its first failure: after a request that did not go out whole nothing is read, and after a
  // short piece no acknowledgement is waited for, so StatusText names the cause.
  bool ReadPcbIDData(int32_t address, int32_t length, std::span<uint8_t> destination);
  bool WritePcbIDData(int32_t address, int32_t length, std::span<const uint8_t> source);

  // Drops whatever the instrument sent that nobody read (the rest of a reply to an exchange
  // that failed), so that it cannot be taken as the answer to the next request. A purge that
  // fails is signalled; returns whether it worked.
  bool DiscardPendingInput();

  // Whether a board data request did not go out whole since the last resynchronisation (fewer
  // bytes moved than asked, or a failing status, which leaves unknown how many moved). The
  // instrument may then hold the start of that request and would take the next bytes sent as the
  // rest of it: a data byte 0x26 or 0x63 would run as a command. Nothing should be sent until
  // Resynchronise has put the link back in step.
  bool OutOfStep() const { return outOfStep_; }
  // Puts the link back in step on the same handle: the device reset that every open starts with
  // (it drops a half-received command), the timeouts set again, both queues emptied, then one
  // sign-on that must be answered "ZIVOZO", which shows the instrument taking a request from its
  // first byte again. Returns whether the link is in step; a failure is signalled. After one
  // failure nothing more is tried, and sent, in this session: the link stays out of step until a
  // new open.
  bool Resynchronise();

  // Reads the acknowledgement byte; returns whether 0xAA arrived.
  bool CheckAck(std::string_view label);
  void SignalError();
  // Appends line + detail to the trace file, if one is set; nothing is built otherwise.
  void WriteTrace(std::string_view line, std::string_view detail = {});
  void SetLinkMode(int32_t mode);
  void AddBatchCommand(int32_t command, int32_t argument, int32_t byteCount);

  // Fields, in the order the connection has always kept them.
  bool Opened = false;
  std::string StatusText;
  bool ShowErrors = false;
  bool NewPowerCommand = false;
  int32_t DeviceCount = 0;
  std::array<std::string, kListedDevices> Descriptions;  // [i] belongs to driver index i
  std::array<std::string, kListedDevices> Serials;
  int64_t PerfFrequency = 0;
  int64_t OpenedAt = 0;
  int32_t TicksPerMs = 0;
  int32_t BatchLength = 0;
  int32_t BatchCount = 0;
  bool BatchMode = false;
  std::string TraceFile;
  bool ErrorSeen = false;
  int32_t LinkMode = 1;
  double FirmwareVersion = 0.0;
  // The firmware version as the instrument's texts give it: "2.05".
  std::string FirmwareText() const;
  // The low-power command this firmware takes: kCmdLowPowerNew above version 1.99, else
  // kCmdLowPowerOld.
  uint8_t LowPowerCommand() const;
  // How many errors SignalError has recorded since creation (ErrorSeen stays set after the
  // first). A record of the connection's history: whether one exchange worked is what that
  // exchange returns.
  int32_t SignalledErrors = 0;
  // A latency timer for the session, 1 to 255 ms: set right after the open when the chip's is
  // longer, and put back to the value read then by CloseDriver. 0 (the window) leaves the timer
  // alone. A driver without the latency calls, or a failing call, leaves it alone too.
  uint8_t SessionLatencyMs = 0;
  // Why the last open found no device to talk to, where the backend could tell more than "not
  // detected" (plat::LastDeviceOpenProblem: held by another program, no permission); empty
  // otherwise. With the window's rule, the first serial number's reason wins. StatusText keeps
  // the window's text.
  plat::OpenProblem OpenProblem;
  // What the driver answered the last open of a device (by index or serial number); none when
  // the open raised (no USB support, no driver library).
  std::optional<FT_STATUS> OpenStatus;
  // The serial number the device was opened by (the window's rule tries the first of the two,
  // then the second); "" when it was opened by its place in the list or not at all.
  std::string OpenedSerial;

 private:
  // The steps of OpenDriver, with the device opened by openDevice().
  template <typename OpenDevice>
  bool OpenWith(OpenDevice openDevice);
  bool OpenBySerialNumber();       // the first serial number, else the second
  bool DeviceOpened(bool opened);  // false: "not detected" in StatusText and the trace
  void ListAttachedDevices();      // Descriptions and Serials of the first ten devices
  bool SignOn();                   // two attempts; tells a microcontroller in programming mode
  // One sign-on request; the reply trimmed and in upper case. `step` names the caller in the
  // trace.
  std::string SignOnAttempt(std::string_view step = "OpenDriver()");
  // Sends the first n bytes of the transmit buffer; a failed or partial send is signalled.
  bool SendPiece(int32_t n, std::string_view label);
  void LowerLatencyTimer();    // SessionLatencyMs, remembering the chip's own value
  void RestoreLatencyTimer();  // the chip's own value back, if it was lowered

  uint8_t savedLatencyMs_ = kDriverLatencyMs;
  bool latencyLowered_ = false;
  std::optional<std::string> location_;  // once known for this open
  std::string description_;              // from the list that told location_
  bool outOfStep_ = false;               // a board data request did not go out whole
  bool resyncFailed_ = false;  // Resynchronise failed since the open: the link stays as it is
};

// Converts a decimal text with the given separator to a number; the whole text must be the
// number. Raises EConvertError "'<text>' is not a valid floating point value".
double StrToFloatWithSeparator(const std::string& text, char decimalSeparator);

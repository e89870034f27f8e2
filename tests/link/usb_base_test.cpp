// The instrument connection against scenarios of the simulated instrument.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <filesystem>
#include <string>
#include <vector>

#include "instrument/D2XXUnit.h"
#include "instrument/usb_base.h"
#include "sim_fixture.h"
#include "test_bytes.h"

namespace {

// Runs the instrument connection against a simulated driver whose devices, replies and faults are
// written as JSON. A test builds the scenario text, hands it over with a new connection, opens it
// and calls its methods. The outcome is then checked from several sides: the connection's own
// status and counters, the simulator's transcript of driver calls, the bytes written, the trace
// file and the recorded dialogs. The scenario must be in place before the driver is opened. Groups
// of similar cases are tables of parameters, and the board data tests add a file that the
// simulated instrument reads and writes.
std::vector<std::string> dialogs;
void RecordDialog(const std::string& title, const std::string& text) {
  dialogs.push_back(title + "|" + text);
}

// An instrument on the first serial number, with the given members of its "instrument" object.
std::string Instrument(const std::string& members, const std::string& serial = "KR7N2P64") {
  // The members are pasted in as they are, so they must be valid JSON members without the outer
  // braces. An empty string gives "instrument": {}.
  return R"([{"serial": ")" + serial + R"(", "description": "ZORadiradez", "instrument": {)" +
         members + "}}]";
}

// Returns the lines that end in CR LF; text after the last CR LF is dropped. "a\r\nb\r\n" gives a
// and b, but "a\r\nb" gives just a, so a trace line written without its ending shows up as
// missing.
std::vector<std::string> ReadLines(const std::filesystem::path& path) {
  std::vector<std::string> lines;
  std::string text = simfix::ReadFile(path);
  std::size_t start = 0;
  for (std::size_t end; (end = text.find("\r\n", start)) != std::string::npos; start = end + 2) {
    lines.push_back(text.substr(start, end - start));
  }
  return lines;
}

// Shared set-up for the connection tests. The dialog handler and the decimal separator belong to
// the whole process, not to the connection, so they are put back after a test.
class Connection : public simfix::SimTest {
 protected:
  void SetUp() override {
    dialogs.clear();
    previous_ = plat::SetErrorDialogHandler(RecordDialog);
  }
  void TearDown() override {
    plat::SetErrorDialogHandler(previous_);
    // A comma set by one test would otherwise change how the next one reads the firmware version.
    plat::SetDecimalSeparatorOverride('\0');
    simfix::SimTest::TearDown();
  }
  // Gives the simulator the scenario and makes a connection that traces into the test folder.
  tUSBbase& Connect(const std::string& devices) {
    // The scenario comes first, so the connection is created with the simulated devices already in
    // place.
    simfix::UseScenario(devices);
    device_ = std::make_unique<tUSBbase>();
    device_->TraceFile = TracePath().string();
    return *device_;
  }
  static std::filesystem::path TracePath() { return simfix::TestDir() / "trace.txt"; }
  static std::vector<std::string> Trace() { return ReadLines(TracePath()); }
  // Counts whole-line matches: a line with another status or byte count is not included.
  static int Count(const std::vector<std::string>& v, const std::string& s) {
    return static_cast<int>(std::count(v.begin(), v.end(), s));
  }

  // Owns the connection. The reference returned by Connect is valid until another Connect replaces
  // the object or the fixture is destroyed.
  std::unique_ptr<tUSBbase> device_;
  plat::ErrorDialogHandler previous_ = nullptr;
};

}  // namespace

// Finding no device is an ordinary result here, not an exception: the open returns false, leaves
// its reason in the status text and the trace, and sends nothing. The driver's own error dialogs
// are left switched off.
TEST_F(Connection, NoDeviceUnderEitherSerialNumber) {
  tUSBbase& d = Connect("[]");
  EXPECT_FALSE(d.OpenDriver());
  EXPECT_FALSE(d.Opened);
  EXPECT_EQ(d.GetStatusText(), "USB Device not detected!");
  EXPECT_EQ(d.DeviceCount, 0);
  EXPECT_TRUE(simfix::WrittenHex().empty());
  EXPECT_EQ(Trace(), std::vector<std::string>{"USBbase.OpenDriver(), USB Device not detected!"});
  EXPECT_TRUE(dialogs.empty());
  EXPECT_FALSE(ReportFtErrors);
}

// The serial numbers are tried in a fixed order, and status 2 from the first is an expected answer
// that must not reach the user. More calls follow the second open, hence the lower bound on the
// line count.
TEST_F(Connection, SecondSerialNumberOpensWithoutADialogForTheFirst) {
  tUSBbase& d = Connect(Instrument("", "USBZV-v2B"));
  EXPECT_TRUE(d.OpenDriver());
  EXPECT_TRUE(dialogs.empty());
  const auto lines = simfix::Transcript();
  ASSERT_GE(lines.size(), 2u);
  EXPECT_EQ(lines[0], "FT_OpenEx serial=\"KR7N2P64\" -> 2");
  EXPECT_EQ(lines[1], "FT_OpenEx serial=\"USBZV-v2B\" -> 0");
}

// Exact equality makes this the reference for the opening order: open, reset, timeouts, device
// list, sign-on, version. An extra or moved driver call fails here. The sign-on request is byte 00
// with a 7-byte reply, "ZIVOZO" and a NUL; the version request is byte 19 with a 5-byte reply,
// "2.05" and a NUL. No latency call appears, because no session latency was asked for.
TEST_F(Connection, SuccessfulOpenRunsTheWholeSequence) {
  tUSBbase& d = Connect(Instrument(R"("firmware": "2.05")"));
  EXPECT_TRUE(d.OpenDriver());
  EXPECT_TRUE(d.Opened);
  EXPECT_EQ(d.GetStatusText(), "Device present! (ZIVOZO)");
  EXPECT_DOUBLE_EQ(d.FirmwareVersion, 2.05);
  EXPECT_EQ(d.DeviceCount, 1);
  EXPECT_EQ(d.Descriptions[0], "ZORadiradez");
  EXPECT_EQ(d.Serials[0], "KR7N2P64");
  EXPECT_FALSE(d.ErrorSeen);
  EXPECT_EQ(
      simfix::Transcript(),
      (std::vector<std::string>{
          "FT_OpenEx serial=\"KR7N2P64\" -> 0", "FT_ResetDevice -> 0",
          "FT_SetTimeouts read=500 write=500 -> 0", "FT_ListDevices count -> 0 devices=1",
          "FT_ListDevices index=0 description -> 0 name=\"ZORadiradez\"",
          "FT_ListDevices index=0 serial -> 0 name=\"KR7N2P64\"",
          "FT_Write n=1 -> 0 written=1 data=00", "FT_Read n=7 -> 0 read=7 data=5A49564F5A4F00",
          "FT_Write n=1 -> 0 written=1 data=19", "FT_Read n=5 -> 0 read=5 data=322E303500"}));
  EXPECT_EQ(Trace(), (std::vector<std::string>{"USBbase.OpenDriver(), SignOnRequest=ZIVOZO",
                                               "USBbase.OpenDriver(), OK",
                                               "USBbase.GetFirmwareVersion() = 2.05"}));
}

// The replies are handed out one for each sign-on request, and the last one repeats when the list
// runs out.
struct SignOnCase {
  const char* name;
  const char* signon;  // JSON list of replies
  bool result;
  const char* status;
  // Receive and transmit purges added together, so one retry counts as 2.
  int purges;
  // How often byte 63 is sent, which happens after the final reply names the programming mode.
  int leaveProgrammingBytes;
};

class SignOn : public Connection, public testing::WithParamInterface<SignOnCase> {};

// The result and the Opened flag are separate: a failed sign-on returns false, yet the USB device
// stays open and the flag stays true. A caller that tests just the flag would take a silent
// instrument for a working one.
TEST_P(SignOn, DecidesByTheUpperCasedTrimmedReply) {
  const SignOnCase& c = GetParam();
  tUSBbase& d = Connect(Instrument(std::string(R"("signon": )") + c.signon));
  EXPECT_EQ(d.OpenDriver(), c.result) << c.name;
  EXPECT_TRUE(d.Opened) << c.name;
  EXPECT_EQ(d.GetStatusText(), c.status) << c.name;
  const auto lines = simfix::Transcript();
  EXPECT_EQ(Count(lines, "FT_Purge mask=1 -> 0") + Count(lines, "FT_Purge mask=2 -> 0"), c.purges)
      << c.name;
  EXPECT_EQ(Count(lines, "FT_Write n=1 -> 0 written=1 data=63"), c.leaveProgrammingBytes) << c.name;
}

// Case and surrounding blanks are forgiven at the first attempt, so those rows have no purge.
// Other replies lead to one retry, and the second reply alone decides: "PROGPIC" followed by "HUH"
// counts as absent and sends no byte 63. A NUL in the middle is not skipped, so "ZIV", NUL, "OZO"
// does not pass.
INSTANTIATE_TEST_SUITE_P(
    Replies, SignOn,
    testing::Values(
        SignOnCase{"lower case", R"(["zivozo"])", true, "Device present! (ZIVOZO)", 0, 0},
        SignOnCase{"leading blank", R"([" ZIVOZO"])", true, "Device present! (ZIVOZO)", 0, 0},
        SignOnCase{"garbage first", R"(["XQ#Z", "ZIVOZO"])", true, "Device present! (ZIVOZO)", 2,
                   0},
        SignOnCase{"silent", R"([""])", false, "USB Device present!, ZivOzo absent, restart app!",
                   2, 0},
        SignOnCase{"NUL inside", R"(["ZIV\u0000OZO"])", false,
                   "USB Device present!, ZivOzo absent, restart app!", 2, 0},
        SignOnCase{"programming mode", R"(["PROGPIC"])", false,
                   "Switch is set to programming mode, please disconnect and correct!", 2, 1},
        SignOnCase{"programming mode only first", R"(["PROGPIC", "HUH"])", false,
                   "USB Device present!, ZivOzo absent, restart app!", 2, 0}));

// Both directions are emptied before the request is repeated, so leftovers of the first reply
// cannot be taken for the second.
TEST_F(Connection, SecondAttemptIsTracedAfterBothPurges) {
  tUSBbase& d = Connect(Instrument(R"("signon": ["GARBAGE", "ZIVOZO"])"));
  ASSERT_TRUE(d.OpenDriver());
  const auto trace = Trace();
  ASSERT_GE(trace.size(), 3u);
  EXPECT_EQ(trace[0], "USBbase.OpenDriver(), SignOnRequest=GARBAGE");
  EXPECT_EQ(trace[1], "USBbase.OpenDriver(), SignOnRequest=ZIVOZO");
  EXPECT_EQ(trace[2], "USBbase.OpenDriver(), OK, 2nd attempt.");
  const auto lines = simfix::Transcript();
  const auto purgeRx = static_cast<std::size_t>(
      std::find(lines.begin(), lines.end(), "FT_Purge mask=1 -> 0") - lines.begin());
  // If no purge is found, the index equals the number of lines and this check stops the test
  // before the accesses below run past the end.
  ASSERT_LT(purgeRx + 2, lines.size());
  EXPECT_EQ(lines[purgeRx + 1], "FT_Purge mask=2 -> 0");
  EXPECT_EQ(lines[purgeRx + 2], "FT_Write n=1 -> 0 written=1 data=00");
}

// The bytes are two sign-on requests and then 63. The absence of 19 shows that the version is not
// asked for after a failed sign-on.
TEST_F(Connection, FailedSignOnIsTracedAndSendsNoVersionRequest) {
  tUSBbase& d = Connect(Instrument(R"("signon": ["PROGPIC"])"));
  EXPECT_FALSE(d.OpenDriver());
  EXPECT_EQ(Trace().back(), "USBbase.OpenDriver(), USB-OK, Pic absent");
  EXPECT_EQ(simfix::WrittenHex(), (std::vector<std::string>{"00", "00", "63"}));
}

// The low-power byte is the hexadecimal text of the expected command: 16 for versions below 2, 2D
// from 2 upwards.
struct VersionCase {
  const char* name;
  const char* firmware;  // JSON value
  double version;
  const char* lowPowerByte;
  bool newCommand;
};

class Version : public Connection, public testing::WithParamInterface<VersionCase> {};

// The command is chosen from the version read during the open, so the low-power request must come
// after it. Closing must then be the last driver call and the last trace line.
TEST_P(Version, ChoosesTheLowPowerCommandByTheVersion) {
  const VersionCase& c = GetParam();
  tUSBbase& d = Connect(Instrument(std::string(R"("firmware": )") + c.firmware));
  ASSERT_TRUE(d.OpenDriver()) << c.name;
  EXPECT_DOUBLE_EQ(d.FirmwareVersion, c.version) << c.name;
  d.SetLowPowerMode();
  EXPECT_EQ(simfix::WrittenHex().back(), c.lowPowerByte) << c.name;
  EXPECT_EQ(d.NewPowerCommand, c.newCommand) << c.name;
  EXPECT_FALSE(d.ErrorSeen) << c.name;
  d.CloseDriver();
  EXPECT_EQ(simfix::Transcript().back(), "FT_Close -> 0");
  EXPECT_EQ(Trace().back(), "USBbase.CloseDriver()");
}

// 1.99 and 2.00 sit on either side of the limit. 10.1 shows that numbers are compared: as text,
// "10.1" would sort before "2" and pick the old command. The blanks around 1.5 must be trimmed
// before the conversion, which itself refuses them.
INSTANTIATE_TEST_SUITE_P(Versions, Version,
                         testing::Values(VersionCase{"1.99", R"("1.99")", 1.99, "16", false},
                                         VersionCase{"1.5 padded", R"(" 1.5 ")", 1.5, "16", false},
                                         VersionCase{"2.00", R"("2.00")", 2.0, "2D", true},
                                         VersionCase{"2", R"("2")", 2.0, "2D", true},
                                         VersionCase{"10.1", R"("10.1")", 10.1, "2D", true}));

// The error flag tells a reply that arrived in full but is no number from one that was too short.
struct BadVersionCase {
  const char* name;
  const char* instrument;
  const char* message;
  bool errorSeen;
};

class BadVersion : public Connection, public testing::WithParamInterface<BadVersionCase> {};

// The exception leaves the open half way: the device is open and signed on, but the version is
// still 0. Whoever catches it still has a device to close.
TEST_P(BadVersion, RaisesTheConversionErrorAfterSigningOn) {
  const BadVersionCase& c = GetParam();
  tUSBbase& d = Connect(Instrument(c.instrument));
  try {
    d.OpenDriver();
    FAIL() << c.name << ": no exception";
  } catch (const EConvertError& e) {
    EXPECT_STREQ(e.what(), c.message) << c.name;
  }
  EXPECT_TRUE(d.Opened) << c.name;
  EXPECT_DOUBLE_EQ(d.FirmwareVersion, 0.0) << c.name;
  EXPECT_EQ(d.ErrorSeen, c.errorSeen) << c.name;
  EXPECT_EQ(d.GetStatusText(),
            c.errorSeen ? "Incorrect number of bytes returned." : "Device present! (ZIVOZO)")
      << c.name;
}

// The input buffer is not cleared between replies, and five bytes are converted however many
// arrived. After the sign-on it holds "ZIVOZO", so no reply at all gives "ZIVOZ", and the three
// bytes "2.0" on top of it give "2.0OZ". Command 25 in the fault is 0x19, the version request.
INSTANTIATE_TEST_SUITE_P(
    Replies, BadVersion,
    testing::Values(
        BadVersionCase{"not a number", R"("firmware": "abc")",
                       "'abc' is not a valid floating point value", false},
        BadVersionCase{"no reply: the sign-on reply's first bytes", R"("firmware": null)",
                       "'ZIVOZ' is not a valid floating point value", true},
        BadVersionCase{"three bytes and two stale ones",
                       R"("firmware": "2.05", "faults": [{"command": 25, "occurrence": 1,
                          "kind": "short_reply", "bytes": 3}])",
                       "'2.0OZ' is not a valid floating point value", true}));

// The instrument sends a point whatever the user's settings are. The text is turned to the user's
// separator and converted with that same separator, so the value stays 2.05 while the returned and
// traced text reads "2,05".
TEST_F(Connection, VersionFollowsTheUsersDecimalSeparator) {
  plat::SetDecimalSeparatorOverride(',');
  tUSBbase& d = Connect(Instrument(R"("firmware": "2.05")"));
  ASSERT_TRUE(d.OpenDriver());
  EXPECT_DOUBLE_EQ(d.FirmwareVersion, 2.05);
  EXPECT_EQ(d.GetFirmwareVersion(), "2,05");
  EXPECT_EQ(Trace().back(), "USBbase.GetFirmwareVersion() = 2,05");
}

// Digits may be missing on one side of the separator but not on both, so "+.5" and "7." pass and
// "." fails. The refused texts are all tried with a comma, which makes "2.05" wrong here. The list
// also holds forms that the C library's strtod would take, such as "nan", "inf", "0x10" and a
// leading blank.
TEST(FloatConversion, AcceptsOnlyAWholeDecimalNumber) {
  EXPECT_DOUBLE_EQ(StrToFloatWithSeparator("2,05", ','), 2.05);
  EXPECT_DOUBLE_EQ(StrToFloatWithSeparator("-1.5e2", '.'), -150.0);
  EXPECT_DOUBLE_EQ(StrToFloatWithSeparator("+.5", '.'), 0.5);
  EXPECT_DOUBLE_EQ(StrToFloatWithSeparator("7.", '.'), 7.0);
  for (const char* bad : {"", ".", "2.05", "1e", "nan", "inf", " 1", "1 ", "1,2,3", "0x10"}) {
    EXPECT_THROW(StrToFloatWithSeparator(bad, ','), EConvertError) << bad;
  }
}

struct AckCase {
  const char* kind;
  const char* status;
};

class LowPowerAck : public Connection, public testing::WithParamInterface<AckCase> {};

// The fault is tied to command 45, which is 0x2D, the low-power request for firmware 2 and above,
// so it depends on the simulator's default version choosing that command. A missing
// acknowledgement and a missing reply look the same from this side. The failure is recorded and
// counted once; nothing is thrown.
TEST_P(LowPowerAck, RecordsAMissingOrWrongAcknowledgement) {
  tUSBbase& d = Connect(Instrument(std::string(R"("faults": [{"command": 45, "occurrence": 1,
                                                "kind": ")") +
                                   GetParam().kind + "\"}]"));
  ASSERT_TRUE(d.OpenDriver());
  d.SetLowPowerMode();
  EXPECT_EQ(d.GetStatusText(), GetParam().status);
  EXPECT_TRUE(d.ErrorSeen);
  EXPECT_EQ(d.SignalledErrors, 1);
  EXPECT_TRUE(dialogs.empty());  // ShowErrors is off
}

INSTANTIATE_TEST_SUITE_P(
    Faults, LowPowerAck,
    testing::Values(AckCase{"bad_ack", "Incorrect ACK data returned. (SetLowPowerMode)"},
                    AckCase{"no_ack", "No ACK byte returned. (SetLowPowerMode)"},
                    AckCase{"no_reply", "No ACK byte returned. (SetLowPowerMode)"}));

// The switch is turned on after the open, so the list holds just the dialog of the failed request,
// with the status text as its body.
TEST_F(Connection, ShowErrorsShowsTheStatusTextInADialog) {
  tUSBbase& d = Connect(Instrument(R"("faults": [{"command": 45, "occurrence": 1,
                                      "kind": "no_ack"}])"));
  ASSERT_TRUE(d.OpenDriver());
  d.ShowErrors = true;
  d.SetLowPowerMode();
  EXPECT_EQ(dialogs, std::vector<std::string>{"Error|No ACK byte returned. (SetLowPowerMode)"});
}

// The device count and the lists differ in size: thirteen devices are counted, while ten are asked
// for and stored. A loop over the names must therefore stop at kListedDevices and not at
// DeviceCount.
TEST_F(Connection, TwelveDevicesListTheFirstTen) {
  std::string devices = "[";
  for (int i = 0; i < 12; ++i) {
    if (i > 0) devices += ',';
    devices += R"({"serial": "S)";
    devices += std::to_string(i);
    devices += R"(", "description": "D)";
    devices += std::to_string(i);
    devices += "\"}";
  }
  // The instrument comes last, at index 12. It is opened by its serial number, so it is found
  // although it is not among the listed ten.
  devices += R"(, {"serial": "KR7N2P64", "instrument": {}}])";
  tUSBbase& d = Connect(devices);
  ASSERT_TRUE(d.OpenDriver());
  EXPECT_EQ(d.DeviceCount, 13);
  for (std::size_t i = 0; i < kListedDevices; ++i) {
    EXPECT_EQ(d.Serials[i], "S" + std::to_string(i));
    EXPECT_EQ(d.Descriptions[i], "D" + std::to_string(i));
  }
  EXPECT_FALSE(d.ErrorSeen);
  // Index 10 is the first one past the lists and must not be requested.
  EXPECT_EQ(Count(simfix::Transcript(), "FT_ListDevices index=10 serial -> 0 name=\"S10\""), 0);
}

// The status text and the data are set to known values first, so a method that touches them
// without a connection is caught. Closing sends no driver call either, yet it still leaves its
// line in the trace.
TEST_F(Connection, NothingIsSentWhileNotOpened) {
  tUSBbase& d = Connect("[]");
  ASSERT_FALSE(d.OpenDriver());
  d.StatusText = "before";
  std::array<uint8_t, 32> data{};
  data.fill(0x5A);
  d.ReadPcbIDData(0, 32, data);
  d.WritePcbIDData(0, 32, data);
  d.SetLowPowerMode();
  EXPECT_EQ(d.GetFirmwareVersion(), "");
  d.CloseDriver();
  EXPECT_EQ(d.StatusText, "before");
  EXPECT_EQ(data[0], 0x5A);
  EXPECT_TRUE(simfix::WrittenHex().empty());
  EXPECT_EQ(Count(simfix::Transcript(), "FT_Close -> 0"), 0);
  EXPECT_EQ(Trace().back(), "USBbase.CloseDriver()");
}

TEST_F(Connection, TraceFileIsCreatedOnlyWhenNamed) {
  simfix::UseScenario("[]");
  tUSBbase untraced;
  untraced.OpenDriver();
  EXPECT_TRUE(std::filesystem::is_empty(simfix::TestDir()) ||
              !std::filesystem::exists(TracePath()));
  // A failed open writes one line, so two lines after two opens show that the file is extended and
  // not started afresh.
  tUSBbase traced;
  traced.TraceFile = TracePath().string();
  traced.OpenDriver();
  traced.OpenDriver();
  EXPECT_EQ(Trace().size(), 2u);
}

// The parent folder does not exist, so the file cannot be created. The error leaves the open as an
// exception and is not turned into a status text.
TEST_F(Connection, TraceFileThatCannotBeWrittenRaisesAnInputOutputError) {
  tUSBbase& d = Connect("[]");
  d.TraceFile = (simfix::TestDir() / "no-such-folder" / "trace.txt").string();
  EXPECT_THROW(d.OpenDriver(), EInOutError);
}

// The trace cannot be written while the session closes (the file became a folder): the error is
// raised, and the device is closed all the same, its latency timer put back first.
TEST_F(Connection, ATraceThatFailsWhileClosingStillClosesTheDevice) {
  tUSBbase& d = Connect(Instrument(""));
  d.SessionLatencyMs = 2;
  ASSERT_TRUE(d.OpenDriver());
  // The open has already written the file. A folder of the same name takes its place, so the next
  // attempt to write the trace fails.
  std::filesystem::remove(TracePath());
  std::filesystem::create_directory(TracePath());
  EXPECT_THROW(d.CloseDriver(), EInOutError);
  const auto transcript = simfix::Transcript();
  EXPECT_EQ(Count(transcript, "FT_SetLatencyTimer ms=16 -> 0"), 1);
  ASSERT_FALSE(transcript.empty());
  EXPECT_EQ(transcript.back(), "FT_Close -> 0");
}

// In batch mode a command goes into the output buffer instead of to the driver. Byte 1F comes
// first, then 2D from the low-power request, then 25 7F from the two-byte command: four bytes but
// two commands, since the leading byte is not counted as one. The last argument of AddBatchCommand
// is the number of bytes the command takes.
TEST_F(Connection, BatchCollectsCommandsInsteadOfSendingThem) {
  tUSBbase& d = Connect(Instrument(""));
  ASSERT_TRUE(d.OpenDriver());
  const auto sentBefore = simfix::WrittenHex().size();
  d.BatchMode = true;
  d.SetLowPowerMode();
  d.AddBatchCommand(0x25, 0x7F, 2);
  EXPECT_EQ(simfix::WrittenHex().size(), sentBefore);
  EXPECT_EQ(d.BatchLength, 4);
  EXPECT_EQ(d.BatchCount, 2);
  EXPECT_EQ(UsbOutBuffer[0], 0x1F);
  EXPECT_EQ(UsbOutBuffer[1], 0x2D);
  EXPECT_EQ(UsbOutBuffer[2], 0x25);
  EXPECT_EQ(UsbOutBuffer[3], 0x7F);
  // 256 and -1 do not fit into a byte, so they are refused rather than cut to their low 8 bits.
  EXPECT_THROW(d.AddBatchCommand(256, 0, 1), ERangeError);
  EXPECT_THROW(d.AddBatchCommand(1, -1, 2), ERangeError);
  // Leaves room for a single byte, so a two-byte command no longer fits. The refused commands must
  // not raise the count, which stays at 2.
  d.BatchLength = static_cast<int32_t>(kUsbOutBufferSize) - 1;
  EXPECT_THROW(d.AddBatchCommand(1, 1, 2), ERangeError);
  EXPECT_EQ(d.BatchCount, 2);
}

// Setting 7 after 2 shows that an unknown value falls back to 1 and does not keep the mode set
// before.
TEST(LinkMode, IsTwoOnlyWhenAskedForTwo) {
  tUSBbase d;
  EXPECT_EQ(d.LinkMode, 1);
  d.SetLinkMode(2);
  EXPECT_EQ(d.LinkMode, 2);
  d.SetLinkMode(7);
  EXPECT_EQ(d.LinkMode, 1);
  EXPECT_EQ(d.TicksPerMs, d.PerfFrequency / 1000);
}

// ---- Board data --------------------------------------------------------------------------------

class BoardData : public Connection {
 protected:
  // An opened connection to an instrument whose board data starts with bytes 0, 1, 2, ...
  tUSBbase& OpenWithBlock(const std::string& faults = "[]") {
    std::string block(4096, '\0');
    // Byte i holds i * 3 + 1 in its low 8 bits: 1, 4, 7 and so on, with byte 96 holding 289 - 256
    // = 33. Values repeat after 256 bytes, so a read from a nearby wrong address gives different
    // data.
    for (std::size_t i = 0; i < block.size(); ++i) block[i] = static_cast<char>(i * 3 + 1);
    blockPath_ = simfix::TestDir() / "board.bin";
    simfix::WriteFile(blockPath_, block);
    std::string path;
    // The path is placed inside a JSON string, where a backslash must be doubled.
    for (const char c : blockPath_.string()) {
      if (c == '\\') path += '\\';
      path += c;
    }
    tUSBbase& d = Connect(Instrument(R"("board_data": ")" + path + R"(", "faults": )" + faults));
    EXPECT_TRUE(d.OpenDriver());
    // Marks where the sign-on and version requests end, so the tests can look at their own traffic
    // alone.
    sentBefore_ = simfix::WrittenHex().size();
    return d;
  }
  std::vector<std::string> SentSinceOpen() {
    const auto all = simfix::WrittenHex();
    return std::vector<std::string>(all.begin() + static_cast<std::ptrdiff_t>(sentBefore_),
                                    all.end());
  }
  // The simulated instrument also stores written data in this file, so a test can read it back
  // from there.
  std::filesystem::path blockPath_;
  std::size_t sentBefore_ = 0;
};

// The request 25 60 00 20 is the command, the address 96 with its low byte first, and the length
// 32. The data and the acknowledgement AA are fetched by two separate reads. The destination is
// longer than the piece, so its byte 32 must keep the fill value.
TEST_F(BoardData, ReadSendsTheRequestAndCopiesThePiece) {
  tUSBbase& d = OpenWithBlock();
  std::array<uint8_t, 40> dest{};
  dest.fill(0xEE);
  d.ReadPcbIDData(96, 32, dest);
  EXPECT_EQ(SentSinceOpen(), std::vector<std::string>{"25600020"});
  for (std::size_t i = 0; i < 32; ++i) EXPECT_EQ(dest[i], static_cast<uint8_t>((96 + i) * 3 + 1));
  EXPECT_EQ(dest[32], 0xEE);
  const auto lines = simfix::Transcript();
  EXPECT_EQ(lines[lines.size() - 2].rfind("FT_Read n=32 -> 0 read=32 ", 0), 0u);
  EXPECT_EQ(lines.back(), "FT_Read n=1 -> 0 read=1 data=AA");
  EXPECT_FALSE(d.ErrorSeen);
}

// Address 0x1234 goes out as 34 12. A length of 0 is still a complete request: the header is sent
// and acknowledged, without data. The length byte carries the limited value, so 40 appears as 20
// hexadecimal.
TEST_F(BoardData, AddressAndLengthBytes) {
  tUSBbase& d = OpenWithBlock();
  std::array<uint8_t, 48> buffer{};
  buffer.fill(0xEE);
  d.ReadPcbIDData(0x1234, 0, buffer);
  d.ReadPcbIDData(0x7001234, 40, buffer);  // only the low 16 bits of the address go out
  EXPECT_EQ(buffer[32], 0xEE);             // a length above 32 moves 32 bytes
  d.WritePcbIDData(0x20, 0, buffer);
  EXPECT_EQ(SentSinceOpen(), (std::vector<std::string>{"25341200", "25341220", "26200000"}));
  EXPECT_FALSE(d.ErrorSeen);
}

// Header and data go out in a single write. Of the 40 bytes given, 32 are sent, so block byte 63
// becomes C0 + 31 = DF. Byte 64 keeps its old value, 193 or C1, where a longer write would have
// left E0.
TEST_F(BoardData, WriteSendsHeaderAndDataAndTheInstrumentStoresThem) {
  tUSBbase& d = OpenWithBlock();
  std::array<uint8_t, 40> source{};
  for (std::size_t i = 0; i < source.size(); ++i) source[i] = static_cast<uint8_t>(0xC0 + i);
  d.WritePcbIDData(32, 40, source);
  const std::string expected =
      "26200020" + testbytes::Hex(std::string(source.begin(), source.begin() + 32));
  EXPECT_EQ(SentSinceOpen(), std::vector<std::string>{expected});
  EXPECT_FALSE(d.ErrorSeen);
  const std::string block = simfix::ReadFile(blockPath_);
  EXPECT_EQ(static_cast<uint8_t>(block[32]), 0xC0);
  EXPECT_EQ(static_cast<uint8_t>(block[63]), 0xDF);
  EXPECT_EQ(static_cast<uint8_t>(block[64]), static_cast<uint8_t>(64 * 3 + 1));
}

// The memory holds 16 bytes, so 17 is the smallest length that must fail. The check comes before
// the request because a header without its data would leave the instrument waiting.
TEST_F(BoardData, NegativeLengthOrTooSmallMemoryIsRefusedBeforeAnythingIsSent) {
  tUSBbase& d = OpenWithBlock();
  std::array<uint8_t, 16> small{};
  EXPECT_THROW(d.ReadPcbIDData(0, -1, small), ERangeError);
  EXPECT_THROW(d.WritePcbIDData(0, -1, small), ERangeError);
  EXPECT_THROW(d.ReadPcbIDData(0, 32, small), ERangeError);
  EXPECT_THROW(d.WritePcbIDData(0, 17, small), ERangeError);
  EXPECT_TRUE(SentSinceOpen().empty());
}

struct PieceFaultCase {
  const char* name;
  int command;
  const char* kind;
  const char* status;
  int errors;
};

class PieceFault : public BoardData, public testing::WithParamInterface<PieceFaultCase> {};

// The command number both places the fault in the simulator and selects the method to call. These
// methods return nothing, so a caller learns of a fault from the status text, the flag and the
// counter.
TEST_P(PieceFault, IsRecordedAndTheCallReturns) {
  const PieceFaultCase& c = GetParam();
  tUSBbase& d = OpenWithBlock(R"([{"command": )" + std::to_string(c.command) +
                              R"(, "occurrence": 1, "kind": ")" + c.kind + "\"}]");
  std::array<uint8_t, 32> data{};
  if (c.command == 0x25) {
    d.ReadPcbIDData(64, 32, data);
  } else {
    d.WritePcbIDData(64, 32, data);
  }
  EXPECT_EQ(d.GetStatusText(), c.status) << c.name;
  EXPECT_TRUE(d.ErrorSeen) << c.name;
  EXPECT_EQ(d.SignalledErrors, c.errors) << c.name;
  EXPECT_TRUE(dialogs.empty()) << c.name;
}

// The last row expects one error and not two: when no data comes back, the acknowledgement is not
// waited for, so its absence is not counted as well.
INSTANTIATE_TEST_SUITE_P(
    Faults, PieceFault,
    testing::Values(PieceFaultCase{"write, wrong ACK", 0x26, "bad_ack",
                                   "Incorrect ACK data returned. (WritePcbIDData())", 1},
                    PieceFaultCase{"write, no ACK", 0x26, "no_ack",
                                   "No ACK byte returned. (WritePcbIDData())", 1},
                    PieceFaultCase{"read, no ACK", 0x25, "no_ack",
                                   "No ACK byte returned. (ReadPcbIDData())", 1},
                    PieceFaultCase{"read, nothing back: no ACK awaited", 0x25, "no_reply",
                                   "Incorrect number of bytes returned.", 1}));

// Command 37 is 0x25, the read request. The read asks for 32 bytes and gets 11, so the
// acknowledgement is already used up as data. The count has just a lower bound here, since the
// short read is enough to signal.
TEST_F(BoardData, ShortReadIsSignalledEvenWhenTheAckArrives) {
  tUSBbase& d =
      OpenWithBlock(R"([{"command": 37, "occurrence": 1, "kind": "short_reply", "bytes": 10}])");
  std::array<uint8_t, 32> data{};
  d.ReadPcbIDData(0, 32, data);
  // Ten data bytes and the ACK arrived; the ACK was taken as the eleventh data byte.
  EXPECT_GE(d.SignalledErrors, 1);
  EXPECT_TRUE(d.ErrorSeen);
  EXPECT_EQ(data[10], 0xAA);
}

// The data is handed over although the call failed, so a filled destination does not prove
// success; the error flag has to be checked. Byte 5 holds 5 * 3 + 1 = 16.
TEST_F(BoardData, MissingAckAfterAReadKeepsTheDataInTheDestination) {
  tUSBbase& d = OpenWithBlock(R"([{"command": 37, "occurrence": 1, "kind": "no_ack"}])");
  std::array<uint8_t, 32> data{};
  d.ReadPcbIDData(0, 32, data);
  EXPECT_EQ(d.GetStatusText(), "No ACK byte returned. (ReadPcbIDData())");
  EXPECT_EQ(data[5], static_cast<uint8_t>(5 * 3 + 1));
}

// ---- The session's latency timer
// -----------------------------------------------------------------

struct LatencyCase {
  const char* name;
  const char* timing;  // the scenario's "timing" object; "" : untimed (the driver's 16 ms)
  const char* faults;  // the instrument's faults
  std::vector<std::string> calls;  // the latency calls, in order, from the open to the close
};

class SessionLatency : public Connection, public testing::WithParamInterface<LatencyCase> {};

// Lowered after the open and before the sign-on, put back after the low-power request and before
// the close; left alone where it cannot be read or set, or is short already.
TEST_P(SessionLatency, IsLoweredForTheSessionAndPutBackBeforeTheClose) {
  // The connection is made here and not through Connect, which has no way to pass the timing
  // object. It has no trace file.
  const LatencyCase& c = GetParam();
  simfix::UseScenario(Instrument(std::string(R"("faults": [)") + c.faults + "]"),
                      *c.timing != '\0' ? std::string(R"("timing": )") + c.timing : "");
  tUSBbase d;
  // Must be set before the open, which is when the timer is read and lowered.
  d.SessionLatencyMs = 2;
  ASSERT_TRUE(d.OpenDriver()) << c.name;
  d.SetLowPowerMode();
  d.CloseDriver();

  const auto lines = simfix::Transcript();
  std::vector<std::string> calls;
  // Ends up as the index of the last latency call, which is the put-back when there are three
  // calls.
  std::ptrdiff_t lastLatency = -1;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    if (lines[i].find("LatencyTimer") != std::string::npos) {
      calls.push_back(lines[i]);
      lastLatency = static_cast<std::ptrdiff_t>(i);
    }
  }
  EXPECT_EQ(calls, c.calls) << c.name;
  // Gives the index of the first line that starts with the prefix, or the number of lines if there
  // is none. A missing latency query therefore fails the comparison below, since its index cannot
  // be lower than another.
  const auto at = [&lines](const std::string& prefix) {
    return std::find_if(lines.begin(), lines.end(),
                        [&](const std::string& l) { return l.rfind(prefix, 0) == 0; }) -
           lines.begin();
  };
  // Before the sign-on's request; the put-back after the low-power request, before the close.
  EXPECT_LT(at("FT_GetLatencyTimer"), at("FT_Write n=1 -> 0 written=1 data=00")) << c.name;
  // Three calls mean read, lower and put back. With fewer calls the timer was never changed, so
  // there is no put-back whose place could be checked.
  if (c.calls.size() == 3) {  // put back
    EXPECT_LT(at("FT_Write n=1 -> 0 written=1 data=2D"), lastLatency) << c.name;
    EXPECT_LT(lastLatency, at("FT_Close")) << c.name;
  }
  // The first close is also the last line, so the device is closed exactly once and nothing is
  // sent afterwards.
  EXPECT_EQ(at("FT_Close"), static_cast<std::ptrdiff_t>(lines.size()) - 1) << c.name;
  EXPECT_TRUE(dialogs.empty()) << c.name;
}

// The 7 ms row shows that the value put back is the one read, not a fixed 16. In the 1 ms row the
// timer is already below the 2 ms asked for, and setting it would make it slower. A failed read or
// set leaves the open successful and shows no dialog.
INSTANTIATE_TEST_SUITE_P(
    Cases, SessionLatency,
    testing::Values(LatencyCase{"the driver's 16 ms",
                                "",
                                "",
                                {"FT_GetLatencyTimer -> 0 ms=16", "FT_SetLatencyTimer ms=2 -> 0",
                                 "FT_SetLatencyTimer ms=16 -> 0"}},
                    LatencyCase{"the chip's own 7 ms comes back",
                                R"({"latency_timer_ms": 7})",
                                "",
                                {"FT_GetLatencyTimer -> 0 ms=7", "FT_SetLatencyTimer ms=2 -> 0",
                                 "FT_SetLatencyTimer ms=7 -> 0"}},
                    LatencyCase{"already 1 ms: left alone",
                                R"({"latency_timer_ms": 1})",
                                "",
                                {"FT_GetLatencyTimer -> 0 ms=1"}},
                    LatencyCase{"cannot be read: left alone",
                                "",
                                R"({"call": "FT_GetLatencyTimer", "kind": "status", "status": 17})",
                                {"FT_GetLatencyTimer -> 17"}},
                    LatencyCase{
                        "cannot be set: nothing to put back",
                        "",
                        R"({"call": "FT_SetLatencyTimer", "kind": "status", "status": 4})",
                        {"FT_GetLatencyTimer -> 0 ms=16", "FT_SetLatencyTimer ms=2 -> 4"}}));

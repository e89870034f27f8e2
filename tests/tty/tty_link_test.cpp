// The instrument connection through the serial-driver backend and a real terminal: opening,
// signing on, the version, low power, board data, and the protocol faults that can happen on a
// serial line (no reply, short reply, wrong or missing acknowledgement, the device vanishing).
#include <array>
#include <cstring>
#include <ostream>
#include <string>
#include <vector>

#include "instrument/usb_base.h"
#include "tty_fixture.h"

namespace {

using zosim::ProtocolFault;
using Kind = zosim::ProtocolFault::Kind;

// Connect starts the instrument and binds the backend before it creates the connection, and
// TearDown destroys the connection before the backend is unloaded. Keep both orders: the
// connection works through the driver functions that Serve binds and the base TearDown unloads.
class TtyLink : public ttytest::TtyTest {
 protected:
  tUSBbase& Connect(zosim::InstrumentSpec spec = {}, ttytest::FakePort port = {}) {
    Serve(std::move(spec), std::move(port));
    device_ = std::make_unique<tUSBbase>();
    return *device_;
  }
  void TearDown() override {
    device_.reset();
    TtyTest::TearDown();
  }
  std::unique_ptr<tUSBbase> device_;
};

TEST_F(TtyLink, OpensSignsOnAndClosesThroughTheTerminal) {
  zosim::InstrumentSpec spec;
  spec.firmware = "2.05";
  tUSBbase& d = Connect(spec);
  ASSERT_TRUE(d.OpenDriver());
  EXPECT_EQ(d.GetStatusText(), "Device present! (ZIVOZO)");
  EXPECT_DOUBLE_EQ(d.FirmwareVersion, 2.05);
  EXPECT_EQ(d.DeviceCount, 1);
  EXPECT_EQ(d.Serials[0], "KR7N2P64");
  EXPECT_EQ(d.Descriptions[0], "ZORadiradez");
  d.SetLowPowerMode();
  EXPECT_FALSE(d.ErrorSeen);
  d.CloseDriver();
  // Signing on sends 00, the version request is 19 and low power is 2D, so these three bytes also
  // show that nothing else was sent in between.
  EXPECT_EQ(server_->ReceivedHex(3), "00192D");
}

TEST_F(TtyLink, SecondSerialNumberAndNoDevice) {
  ttytest::FakePort second;
  second.serial = "USBZV-v2B";
  tUSBbase& d = Connect({}, second);
  // OpenDriver gets no serial number from the test, so it must find this second one by itself.
  EXPECT_TRUE(d.OpenDriver());
  d.CloseDriver();

  system_->Remove(port_);
  tUSBbase absent;
  EXPECT_FALSE(absent.OpenDriver());
  EXPECT_EQ(absent.GetStatusText(), kTextNotDetected);
}

TEST_F(TtyLink, ABusyInstrumentIsNotOpened) {
  tUSBbase& d = Connect();
  ASSERT_TRUE(d.OpenDriver());
  tUSBbase second;  // a second program's connection, as far as the lock can tell
  EXPECT_FALSE(second.OpenDriver());
  EXPECT_EQ(second.GetStatusText(), kTextNotDetected);
  EXPECT_EQ(server_->ReceivedHex(2), "0019") << "nothing reached the instrument from the second";
  d.CloseDriver();
}

// signon lists the instrument's replies to sign-on, and sent is what it must have received, two
// hex digits a byte. With XQ#Z and then ZIVOZO it receives 00 for the rejected reply, 00 again for
// the good one and 19 for the version, hence 000019. An empty reply ends after two tries, 0000,
// with no version request.
struct SignOnRow {
  const char* name;
  std::vector<std::string> signon;
  bool result;
  const char* status;
  const char* sent;
};

// GoogleTest finds this by the argument type and prints the row's name instead of its raw bytes.
void PrintTo(const SignOnRow& row, std::ostream* out) { *out << row.name; }

class TtySignOn : public TtyLink, public testing::WithParamInterface<SignOnRow> {};

TEST_P(TtySignOn, DecidesByTheReply) {
  const SignOnRow& row = GetParam();
  zosim::InstrumentSpec spec;
  spec.signon = row.signon;
  tUSBbase& d = Connect(spec);
  EXPECT_EQ(d.OpenDriver(), row.result) << row.name;
  EXPECT_EQ(d.GetStatusText(), row.status) << row.name;
  EXPECT_EQ(server_->ReceivedHex(std::strlen(row.sent) / 2), row.sent) << row.name;
}

INSTANTIATE_TEST_SUITE_P(
    Replies, TtySignOn,
    testing::Values(
        SignOnRow{"lower case", {"zivozo"}, true, "Device present! (ZIVOZO)", "0019"},
        SignOnRow{"garbage first", {"XQ#Z", "ZIVOZO"}, true, "Device present! (ZIVOZO)", "000019"},
        SignOnRow{"silent", {""}, false, kTextPicAbsent, "0000"},
        SignOnRow{"programming mode", {"PROGPIC"}, false, kTextProgrammingMode, "000063"}),
    [](const testing::TestParamInfo<SignOnRow>& row) {
      std::string name = row.param.name;
      // GoogleTest accepts only letters, digits and underscores in these names, so "lower case"
      // becomes lower_case.
      for (char& c : name) c = c == ' ' ? '_' : c;
      return name;
    });

struct FaultRow {
  const char* name;
  uint8_t command;
  Kind kind;
  const char* status;
};

void PrintTo(const FaultRow& row, std::ostream* out) { *out << row.name; }

class TtyLowPowerFault : public TtyLink, public testing::WithParamInterface<FaultRow> {};

// The rows put their faults on command 2D alone, so sign-on and version succeed and the open can
// be asserted first. The error is then left in the status text and ErrorSeen, not thrown.
TEST_P(TtyLowPowerFault, IsRecordedAndTheCallReturns) {
  const FaultRow& row = GetParam();
  tUSBbase& d = Connect(ttytest::WithFaults({ProtocolFault{row.command, 1, row.kind, {}}}));
  ASSERT_TRUE(d.OpenDriver());
  d.SetLowPowerMode();
  EXPECT_EQ(d.GetStatusText(), row.status) << row.name;
  EXPECT_TRUE(d.ErrorSeen) << row.name;
  d.CloseDriver();
}

INSTANTIATE_TEST_SUITE_P(Faults, TtyLowPowerFault,
                         testing::Values(FaultRow{"wrong_ack", 0x2D, Kind::kBadAck,
                                                  "Incorrect ACK data returned. (SetLowPowerMode)"},
                                         FaultRow{"no_ack", 0x2D, Kind::kNoAck,
                                                  "No ACK byte returned. (SetLowPowerMode)"},
                                         FaultRow{"no_reply", 0x2D, Kind::kNoReply,
                                                  "No ACK byte returned. (SetLowPowerMode)"}),
                         [](const testing::TestParamInfo<FaultRow>& row) {
                           return std::string(row.param.name);
                         });

TEST_F(TtyLink, ShortVersionReplyIsTheWrongByteCount) {
  zosim::InstrumentSpec spec = ttytest::WithFaults({ProtocolFault{0x19, 1, Kind::kShortReply, 3}});
  tUSBbase& d = Connect(spec);
  // Unlike a failed low-power command, a short version reply makes OpenDriver throw. The status
  // text and ErrorSeen are set by then, so both are checked after the exception.
  EXPECT_THROW(d.OpenDriver(), EConvertError);
  EXPECT_EQ(d.GetStatusText(), kTextWrongByteCount);
  EXPECT_TRUE(d.ErrorSeen);
}

// ---- Board data --------------------------------------------------------------------------------

class TtyBoard : public TtyLink {
 protected:
  // Byte i holds i * 3 + 1 cut to 8 bits, so byte 96 is 289 - 256 = 33. Faults passed in must
  // leave the sign-on and version commands alone, because the open is expected to succeed here.
  tUSBbase& OpenWithBlock(std::vector<ProtocolFault> faults = {}) {
    std::string block(256, '\0');
    for (std::size_t i = 0; i < block.size(); ++i) block[i] = static_cast<char>(i * 3 + 1);
    simfix::WriteFile(BlockPath(), block);
    zosim::InstrumentSpec spec = ttytest::WithFaults(std::move(faults));
    spec.boardDataPath = BlockPath().string();
    tUSBbase& d = Connect(spec);
    EXPECT_TRUE(d.OpenDriver());
    return d;
  }
  static std::filesystem::path BlockPath() { return simfix::TestDir() / "board.bin"; }
};

TEST_F(TtyBoard, ReadAndWriteAPieceByteForByte) {
  tUSBbase& d = OpenWithBlock();
  std::array<uint8_t, 32> data{};
  d.ReadPcbIDData(96, 32, data);
  for (std::size_t i = 0; i < 32; ++i) EXPECT_EQ(data[i], static_cast<uint8_t>((96 + i) * 3 + 1));
  for (std::size_t i = 0; i < 32; ++i) data[i] = static_cast<uint8_t>(0xC0 + i);
  d.WritePcbIDData(32, 32, data);
  EXPECT_FALSE(d.ErrorSeen) << d.GetStatusText();
  const std::string block = simfix::ReadFile(BlockPath());
  // The write covers bytes 32 to 63, with C0 + 31 = DF as its last value. Byte 64 must still be
  // 193 (C1), which shows that the write stopped at the end of the piece.
  EXPECT_EQ(static_cast<uint8_t>(block[32]), 0xC0);
  EXPECT_EQ(static_cast<uint8_t>(block[63]), 0xDF);
  EXPECT_EQ(static_cast<uint8_t>(block[64]), static_cast<uint8_t>(64 * 3 + 1));
  // Six bytes come before the write: 00, 19 and the read request 25 60 00 20, for 32 bytes from
  // 96. The write is 36 bytes, its request 26 20 00 20 and then 32 of data. substr counts digits,
  // so the second request starts at 12.
  const std::string sent = server_->ReceivedHex(6 + 36);
  EXPECT_EQ(sent.substr(0, 12), "001925600020");
  EXPECT_EQ(sent.substr(12, 8), "26200020");
}

// bytes is given only for a short reply: read_short sets it to 10, below the 32 bytes asked for.
// It stays empty in the other rows.
struct PieceRow {
  const char* name;
  uint8_t command;
  Kind kind;
  std::optional<uint32_t> bytes;
  const char* status;
};

void PrintTo(const PieceRow& row, std::ostream* out) { *out << row.name; }

class TtyPieceFault : public TtyBoard, public testing::WithParamInterface<PieceRow> {};

TEST_P(TtyPieceFault, IsRecordedAndTheCallReturns) {
  const PieceRow& row = GetParam();
  tUSBbase& d = OpenWithBlock({ProtocolFault{row.command, 1, row.kind, row.bytes}});
  std::array<uint8_t, 32> data{};
  if (row.command == 0x25) {
    d.ReadPcbIDData(64, 32, data);
  } else {
    d.WritePcbIDData(64, 32, data);
  }
  EXPECT_TRUE(d.ErrorSeen) << row.name;
  EXPECT_EQ(d.GetStatusText(), row.status) << row.name;
}

INSTANTIATE_TEST_SUITE_P(
    Faults, TtyPieceFault,
    testing::Values(
        PieceRow{"write_wrong_ack",
                 0x26,
                 Kind::kBadAck,
                 {},
                 "Incorrect ACK data returned. (WritePcbIDData())"},
        PieceRow{
            "write_no_ack", 0x26, Kind::kNoAck, {}, "No ACK byte returned. (WritePcbIDData())"},
        PieceRow{"read_no_ack", 0x25, Kind::kNoAck, {}, "No ACK byte returned. (ReadPcbIDData())"},
        PieceRow{"read_no_reply", 0x25, Kind::kNoReply, {}, kTextWrongByteCount},
        PieceRow{"read_short", 0x25, Kind::kShortReply, 10, kTextWrongByteCount}),
    [](const testing::TestParamInfo<PieceRow>& row) { return std::string(row.param.name); });

TEST_F(TtyBoard, AnInstrumentThatVanishesMidReadFailsThePieceWithoutAHang) {
  tUSBbase& d = OpenWithBlock();
  // Sign-on and version are 2 bytes; the piece request is the next 4.
  server_->VanishAfter(2 + 4);
  std::array<uint8_t, 32> data{};
  data.fill(0xEE);
  d.ReadPcbIDData(0, 32, data);
  EXPECT_TRUE(d.ErrorSeen);
  EXPECT_EQ(UsbIoStatus, kFtIoError);
  // ErrorSeen is already set by the read, so the write is judged by UsbIoStatus instead.
  d.WritePcbIDData(0, 32, data);
  EXPECT_EQ(UsbIoStatus, kFtIoError);
  d.CloseDriver();
  // These are 00 and 19 from the open, then the read request 25 00 00 20 for 32 bytes from 0.
  EXPECT_EQ(server_->ReceivedHex(6), "001925000020");
}

}  // namespace

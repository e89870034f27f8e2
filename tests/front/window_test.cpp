// The window's logic against the instrument simulator: start-up outcomes, the flags from the
// configuration file, the apply operation with its exact bytes and its failures, and the close.
#include <algorithm>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "front_helpers.h"
#include "instrument/D2XXUnit.h"
#include "platform.h"
#include "sim_fixture.h"
#include "window/main.h"
#include "write_lock.h"

namespace {

using fronttest::CountPrefixed;
using fronttest::FromHex;
using fronttest::Hex;
using fronttest::RecordingHost;
using fronttest::Since;

constexpr const char* kLowPowerForVersion205 = "2D";

std::string JsonQuote(const std::string& text) {
  std::string quoted = "\"";
  for (char c : text) {
    if (c == '\\' || c == '"') quoted += '\\';
    quoted += c;
  }
  return quoted + "\"";
}

// A configuration file whose decoded text is twelve filler bytes followed by `flags`.
std::string ConfWithFlags(const std::string& flags) {
  return fronttest::Base64Encode("twelve bytes" + flags) + "\r\n";
}

// 256 bytes of board data, all different from their neighbours.
std::string BoardBytes() {
  std::string bytes;
  for (int i = 0; i < 256; ++i) bytes += static_cast<char>((i * 13 + 5) & 0xFF);
  return bytes;
}

struct InstrumentOptions {
  std::string signon = R"(["ZIVOZO"])";
  std::string firmware = R"("2.05")";
  std::string faults = "[]";
};

class Window : public simfix::SimTest {
 protected:
  void SetUp() override { plat::SetDecimalSeparatorOverride('.'); }
  void TearDown() override {
    plat::SetDecimalSeparatorOverride('\0');
    simfix::SimTest::TearDown();
  }

  std::string ExePath() const { return (dir_ / "ZOConfig.exe").string(); }
  std::filesystem::path ConfPath() const { return dir_ / kConfFileName; }
  std::filesystem::path BoardPath() const { return dir_ / "board.bin"; }
  void WriteConf(const std::string& bytes) const { simfix::WriteFile(ConfPath(), bytes); }

  // One instrument under the first serial number, its board data in BoardPath().
  std::string Devices(const InstrumentOptions& o = {}) const {
    return R"([{"serial": "KR7N2P64", "description": "ZORadiradez", "instrument": {"signon": )" +
           o.signon + R"(, "firmware": )" + o.firmware + R"(, "board_data": )" +
           JsonQuote(BoardPath().string()) + R"(, "faults": )" + o.faults + "}}]";
  }

  // A window that started with the given flags and the given board data.
  void StartReady(const std::string& flags, const std::string& board,
                  const InstrumentOptions& o = {}) {
    WriteConf(ConfWithFlags(flags));
    simfix::WriteFile(BoardPath(), board);
    simfix::UseScenario(Devices(o));
    form_.OnCreate();
    // The message is built only when the list is not empty.
    // cppcheck-suppress containerOutOfBounds
    ASSERT_TRUE(host_.Boxes().empty()) << host_.Boxes()[0];
    ASSERT_TRUE(form_.ApplyEnabled());
  }

  // The test's own folder holds the program and its configuration file.
  std::filesystem::path dir_ = simfix::TestDir();
  RecordingHost host_{ExePath()};
  TForm1 form_{host_, host_.exePath, zo::BackupStore{}};  // no backups
};

// ---- Start-up
// ------------------------------------------------------------------------------------

enum class Setup {
  kReady,
  kNoConfFile,
  kConfIsFolder,
  kNoUsbSupport,
  kNoLibrary,
  kNotDetected,
  kPicAbsent,
  kProgrammingMode,
  kBadFirmware,
  kConfLocked,
};

struct StartCase {
  const char* name;
  Setup setup;
  std::string box;  // "" for none; a trailing '*' matches any rest
  bool quits;
  bool hasDevice;
  bool opened;  // and so low-power and close at the window's close
  bool applyEnabled;
};

class StartUp : public Window, public ::testing::WithParamInterface<StartCase> {};

TEST_P(StartUp, ShowsWhatWentWrongAndClosesOnlyAnOpenedInstrument) {
  const StartCase& c = GetParam();
  InstrumentOptions options;
  if (c.setup == Setup::kPicAbsent) options.signon = R"(["HELLO"])";
  if (c.setup == Setup::kProgrammingMode) options.signon = R"(["PROGPIC"])";
  if (c.setup == Setup::kBadFirmware) options.firmware = R"("2.0x")";
  simfix::UseScenario(c.setup == Setup::kNotDetected ? "[]" : Devices(options));
  if (c.setup == Setup::kNoUsbSupport) {
    UnloadDriverLibrary();
    LoadDriverLibraryWith(plat::OsVersion{true, 1, 4, 0}, plat::DriverLibraryFileName());
  }
  if (c.setup == Setup::kNoLibrary) {
    UnloadDriverLibrary();
    LoadDriverLibraryWith(plat::GetOsVersion(), "zo-no-such-driver-library");
  }
  if (c.setup == Setup::kConfIsFolder) {
    std::filesystem::create_directory(ConfPath());
  } else if (c.setup != Setup::kNoConfFile) {
    WriteConf(ConfWithFlags("YNYN"));
  }

  {
    std::optional<testsupport::WriteLock> lock;
    if (c.setup == Setup::kConfLocked) {
      lock.emplace(ConfPath().string());
      ASSERT_TRUE(lock->Held());
    }
    form_.OnCreate();
  }

  const std::vector<std::string> boxes = host_.Boxes();
  if (c.box.empty()) {
    EXPECT_TRUE(boxes.empty()) << boxes[0];
  } else if (c.box.back() == '*') {
    ASSERT_EQ(boxes.size(), 1u);
    EXPECT_EQ(boxes[0].rfind(c.box.substr(0, c.box.size() - 1), 0), 0u) << boxes[0];
  } else {
    EXPECT_EQ(boxes, std::vector<std::string>{c.box});
  }
  EXPECT_EQ(CountPrefixed(host_.events, "quit"), c.quits ? 1u : 0u);
  EXPECT_EQ(form_.Device != nullptr, c.hasDevice);
  EXPECT_EQ(form_.DriverOpened, c.opened);
  EXPECT_EQ(form_.ApplyEnabled(), c.applyEnabled);
  EXPECT_EQ(form_.ConfFlag1, c.applyEnabled);
  EXPECT_FALSE(form_.ConfFlag2);
  EXPECT_EQ(form_.ConfFlag3, c.applyEnabled);
  EXPECT_FALSE(form_.ConfFlag4);
  if (!c.hasDevice) {
    EXPECT_TRUE(simfix::WrittenHex().empty());
  }

  // A click on a disabled button does nothing.
  if (!c.applyEnabled) {
    const std::size_t writes = simfix::WrittenHex().size();
    form_.OnApplyClick();
    EXPECT_EQ(simfix::WrittenHex().size(), writes);
    EXPECT_EQ(host_.Boxes(), boxes);
  }

  // The close sends the low-power request and closes the link, once each, only after a
  // successful open; it always releases the connection. A second close changes nothing.
  const std::size_t mark = simfix::WrittenHex().size();
  form_.OnClose();
  form_.OnClose();
  EXPECT_EQ(
      Since(simfix::WrittenHex(), mark),
      c.opened ? std::vector<std::string>{kLowPowerForVersion205} : std::vector<std::string>{});
  EXPECT_EQ(CountPrefixed(simfix::Transcript(), "FT_Close"), c.opened ? 1u : 0u);
  EXPECT_EQ(form_.Device, nullptr);
  EXPECT_EQ(host_.Boxes(), boxes);
}

INSTANTIATE_TEST_SUITE_P(
    Window, StartUp,
    ::testing::Values(
        StartCase{"Ready", Setup::kReady, "", false, true, true, true},
        StartCase{"NoConfFile", Setup::kNoConfFile, std::string("plain:") + kTextNoConfFile, true,
                  false, false, false},
        StartCase{"ConfIsFolder", Setup::kConfIsFolder, std::string("plain:") + kTextNoConfFile,
                  true, false, false, false},
        StartCase{"NoUsbSupport", Setup::kNoUsbSupport, std::string("error:") + kNoUsbSupportText,
                  false, true, false, false},
        StartCase{"NoDriverLibrary", Setup::kNoLibrary,
                  std::string("error:") + kNoDriverLibraryText, false, true, false, false},
        StartCase{"NotDetected", Setup::kNotDetected, "plain:USB Device not detected!", false, true,
                  false, false},
        StartCase{"PicAbsent", Setup::kPicAbsent, std::string("plain:") + kTextPicAbsent, false,
                  true, false, false},
        StartCase{"ProgrammingMode", Setup::kProgrammingMode,
                  std::string("plain:") + kTextProgrammingMode, false, true, false, false},
        StartCase{"FirmwareNotANumber", Setup::kBadFirmware,
                  "error:'2.0x' is not a valid floating point value.", false, true, false, false},
        StartCase{"ConfLocked", Setup::kConfLocked, "error:*", false, true, true, false}),
    [](const ::testing::TestParamInfo<StartCase>& param) { return std::string(param.param.name); });

TEST_F(Window, ReadyWindowKnowsItsFolderAndIsTheProgramsWindow) {
  StartReady("YNYN", BoardBytes());
  EXPECT_EQ(Form1, &form_);
  EXPECT_EQ(form_.ExeFolder, dir_.string() + plat::PathSeparator());
  EXPECT_EQ(host_.events, std::vector<std::string>{"enable:1"});
}

TEST_F(Window, ConfReadFailureNamesTheFile) {
  WriteConf(ConfWithFlags("YYYY"));
  simfix::UseScenario(Devices());
  {
    testsupport::WriteLock lock(ConfPath().string());
    ASSERT_TRUE(lock.Held());
    form_.OnCreate();
  }
  ASSERT_EQ(host_.Boxes().size(), 1u);
  EXPECT_NE(host_.Boxes()[0].find(ConfPath().string()), std::string::npos) << host_.Boxes()[0];
}

// ---- Flags from the configuration file ----------------------------------------------------------

struct FlagsCase {
  const char* name;
  std::string conf;
  bool flags[4];
};

class ConfFlags : public Window, public ::testing::WithParamInterface<FlagsCase> {};

TEST_P(ConfFlags, SetFromDecodedBytes13To16) {
  WriteConf(GetParam().conf);
  simfix::UseScenario(Devices());
  form_.OnCreate();
  EXPECT_TRUE(host_.Boxes().empty());
  EXPECT_TRUE(form_.ApplyEnabled());  // whatever the file held
  const bool* want = GetParam().flags;
  EXPECT_EQ(form_.ConfFlag1, want[0]);
  EXPECT_EQ(form_.ConfFlag2, want[1]);
  EXPECT_EQ(form_.ConfFlag3, want[2]);
  EXPECT_EQ(form_.ConfFlag4, want[3]);
}

INSTANTIATE_TEST_SUITE_P(
    Window, ConfFlags,
    ::testing::Values(
        FlagsCase{"EmptyFile", "", {false, false, false, false}},
        FlagsCase{
            "FourteenBytes", fronttest::Base64Encode("twelve bytesYY"), {true, true, false, false}},
        FlagsCase{"YesNoYesNo", ConfWithFlags("YNYN"), {true, false, true, false}},
        FlagsCase{"LowerCaseY", ConfWithFlags("yYyY"), {false, true, false, true}},
        FlagsCase{"LongerTextAccepted", ConfWithFlags("NYNY and more"), {false, true, false, true}},
        // 21 alphabet characters give 15 bytes: the fourth flag is out of reach.
        FlagsCase{"TwentyOneCharacters",
                  fronttest::Base64Encode("twelve bytesYYYY").substr(0, 21),
                  {true, true, true, false}},
        FlagsCase{
            "OnlyTheFirstLineCounts",
            fronttest::Base64Encode("twelve by") + "\r\n" + fronttest::Base64Encode("tesYYYY"),
            {false, false, false, false}}),
    [](const ::testing::TestParamInfo<FlagsCase>& param) { return std::string(param.param.name); });

// ---- Apply
// ---------------------------------------------------------------------------------------

TEST_F(Window, ApplySendsEightExchangesAndChangesOnlyBytes8To11) {
  std::string board = BoardBytes();
  board.replace(8, 4, FromHex("FFFFFFFF"));
  StartReady("YNYN", board);
  const std::size_t mark = simfix::WrittenHex().size();

  form_.OnApplyClick();

  std::string expected = board;
  expected.replace(8, 4, FromHex("02000100"));
  EXPECT_EQ(Since(simfix::WrittenHex(), mark), testbytes::ApplyRequests(expected.substr(0, 128)));
  EXPECT_EQ(Hex(simfix::ReadFile(BoardPath())), Hex(expected));
  EXPECT_EQ(host_.Boxes(), std::vector<std::string>{std::string("plain:") + kTextApplied});
  EXPECT_FALSE(form_.ApplyEnabled());
  EXPECT_EQ(host_.events.back(), "enable:0");

  // Applied: the button is disabled, and a forwarded click does nothing.
  const std::size_t afterApply = simfix::WrittenHex().size();
  form_.OnApplyClick();
  EXPECT_EQ(simfix::WrittenHex().size(), afterApply);

  // Close after success: low-power and close, once each.
  form_.OnClose();
  EXPECT_EQ(Since(simfix::WrittenHex(), afterApply),
            std::vector<std::string>{kLowPowerForVersion205});
  EXPECT_EQ(CountPrefixed(simfix::Transcript(), "FT_Close"), 1u);
  // The window leaves the chip's latency timer as the driver set it, from start to close.
  EXPECT_EQ(CountPrefixed(simfix::Transcript(), "FT_SetLatencyTimer"), 0u);
  EXPECT_EQ(CountPrefixed(simfix::Transcript(), "FT_GetLatencyTimer"), 0u);
}

struct PatchCase {
  const char* name;
  const char* flags;
  const char* before;  // bytes 8 to 11, hex
  const char* after;
};

class Patch : public Window, public ::testing::WithParamInterface<PatchCase> {};

TEST_P(Patch, OptionWordAndFlagWordReplacedWhole) {
  std::string board = BoardBytes();
  board.replace(8, 4, FromHex(GetParam().before));
  StartReady(GetParam().flags, board);
  form_.OnApplyClick();
  std::string expected = board;
  expected.replace(8, 4, FromHex(GetParam().after));
  EXPECT_EQ(Hex(simfix::ReadFile(BoardPath())), Hex(expected));
}

INSTANTIATE_TEST_SUITE_P(
    Window, Patch,
    ::testing::Values(PatchCase{"NoFlags", "NNNN", "FFFFFFFF", "00000000"},
                      PatchCase{"OnlyFlag1", "YNNN", "00000000", "00000100"},
                      PatchCase{"Flags2To4", "NYYY", "00000000", "07000000"},
                      PatchCase{"AllFlags", "YYYY", "FFFFFFFF", "07000100"},
                      PatchCase{"OnlyFlag2", "NYNN", "FFFFFFFF", "01000000"},
                      PatchCase{"OnlyFlag3", "NNYN", "12345678", "02000000"},
                      PatchCase{"OnlyFlag4", "NNNY", "FFFFFFFF", "04000000"},
                      PatchCase{"LowerCaseIsNo", "yyyy", "FFFFFFFF", "00000000"}),
    [](const ::testing::TestParamInfo<PatchCase>& param) { return std::string(param.param.name); });

struct FaultCase {
  const char* name;
  const char* fault;
  std::size_t reads;   // board data reads sent before the apply gave up
  std::size_t writes;  // board data writes sent
  const char* detail;  // the connection's status text under the error message
};

class ApplyFault : public Window, public ::testing::WithParamInterface<FaultCase> {};

// A failed exchange ends the apply with the error message and the connection's reason; after a
// failed read nothing at all is written. The button stays enabled, and the next click starts
// afresh with four reads and completes.
TEST_P(ApplyFault, ReportsTheFailureAndTheNextClickStartsAfresh) {
  const FaultCase& c = GetParam();
  InstrumentOptions options;
  options.faults = std::string("[") + c.fault + "]";
  const std::string board = BoardBytes();
  StartReady("YNYN", board, options);
  const std::size_t mark = simfix::WrittenHex().size();

  form_.OnApplyClick();

  const std::vector<std::string> sent = Since(simfix::WrittenHex(), mark);
  EXPECT_EQ(CountPrefixed(sent, "25"), c.reads);
  EXPECT_EQ(CountPrefixed(sent, "26"), c.writes);
  EXPECT_EQ(sent.size(), c.reads + c.writes);
  EXPECT_EQ(host_.Boxes(),
            std::vector<std::string>{std::string("plain:") + kTextApplyFailed + "\n" + c.detail});
  EXPECT_TRUE(form_.ApplyEnabled());
  EXPECT_EQ(CountPrefixed(host_.events, "enable:0"), 0u);
  if (c.writes == 0) {
    EXPECT_EQ(Hex(simfix::ReadFile(BoardPath())), Hex(board));
  }

  const std::size_t secondMark = simfix::WrittenHex().size();
  form_.OnApplyClick();
  std::string expected = board;
  expected.replace(8, 4, FromHex("02000100"));
  EXPECT_EQ(Since(simfix::WrittenHex(), secondMark),
            testbytes::ApplyRequests(expected.substr(0, 128)));
  EXPECT_EQ(host_.Boxes().back(), std::string("plain:") + kTextApplied);
  EXPECT_FALSE(form_.ApplyEnabled());
  EXPECT_EQ(Hex(simfix::ReadFile(BoardPath())), Hex(expected));
}

INSTANTIATE_TEST_SUITE_P(
    Window, ApplyFault,
    ::testing::Values(
        FaultCase{"ReadNoReply", R"({"command": 37, "occurrence": 1, "kind": "no_reply"})", 1, 0,
                  "Incorrect number of bytes returned."},
        FaultCase{"ReadShort",
                  R"({"command": 37, "occurrence": 2, "kind": "short_reply", "bytes": 10})", 2, 0,
                  "Incorrect number of bytes returned."},
        FaultCase{"ReadBadAck", R"({"command": 37, "occurrence": 4, "kind": "bad_ack"})", 4, 0,
                  "Incorrect ACK data returned. (ReadPcbIDData())"},
        FaultCase{"WriteNoAck", R"({"command": 38, "occurrence": 1, "kind": "no_ack"})", 4, 1,
                  "No ACK byte returned. (WritePcbIDData())"},
        FaultCase{"WriteBadAck", R"({"command": 38, "occurrence": 3, "kind": "bad_ack"})", 4, 3,
                  "Incorrect ACK data returned. (WritePcbIDData())"}),
    [](const ::testing::TestParamInfo<FaultCase>& param) { return std::string(param.param.name); });

// ---- Events while a handler's box is open ----------------------------------------------------
// A box is modal, but the toolkit keeps delivering events meanwhile. The form, not the front end,
// ignores clicks then, and holds a close back until the handler returns.

TEST_F(Window, ClickAndCloseDuringTheAppliedBoxAreIgnoredAndCarriedOutAfterIt) {
  StartReady("YNYN", BoardBytes());
  const std::size_t mark = simfix::WrittenHex().size();
  std::vector<std::string> sentWhileOpen;
  bool deviceWhileOpen = false;
  host_.whileBoxOpen = [&] {
    form_.OnApplyClick();
    form_.OnClose();
    form_.OnClose();
    sentWhileOpen = Since(simfix::WrittenHex(), mark);
    deviceWhileOpen = form_.Device != nullptr;
  };

  form_.OnApplyClick();

  // While the box was open: the one apply's eight requests, no second apply, no close yet.
  EXPECT_EQ(sentWhileOpen.size(), 8u);
  EXPECT_TRUE(deviceWhileOpen);
  // Once it was closed: the close, once, and then the window is taken down.
  const std::vector<std::string> sent = Since(simfix::WrittenHex(), mark);
  ASSERT_EQ(sent.size(), 9u);
  EXPECT_EQ(sent.back(), kLowPowerForVersion205);
  EXPECT_EQ(CountPrefixed(simfix::Transcript(), "FT_Close"), 1u);
  EXPECT_EQ(form_.Device, nullptr);
  EXPECT_EQ(host_.events,
            (std::vector<std::string>{"enable:1", std::string("plain:") + kTextApplied, "enable:0",
                                      "remove"}));

  // Closed: later clicks and closes do nothing.
  form_.OnApplyClick();
  form_.OnClose();
  EXPECT_EQ(simfix::WrittenHex().size(), mark + 9);
  EXPECT_EQ(host_.events.back(), "remove");
  EXPECT_EQ(CountPrefixed(host_.events, "remove"), 1u);
}

TEST_F(Window, ClickDuringTheFailureBoxIsIgnoredAndTheButtonStaysUsable) {
  InstrumentOptions options;
  options.faults = R"([{"command": 38, "occurrence": 1, "kind": "no_ack"}])";
  StartReady("YNYN", BoardBytes(), options);
  const std::size_t mark = simfix::WrittenHex().size();
  host_.whileBoxOpen = [&] { form_.OnApplyClick(); };

  form_.OnApplyClick();

  // Four reads and the unacknowledged write; the click meanwhile sent nothing.
  EXPECT_EQ(Since(simfix::WrittenHex(), mark).size(), 5u);
  ASSERT_EQ(host_.Boxes().size(), 1u);
  EXPECT_TRUE(form_.ApplyEnabled());
  EXPECT_EQ(CountPrefixed(host_.events, "remove"), 0u);

  // The next click is taken.
  form_.OnApplyClick();
  EXPECT_EQ(host_.Boxes().back(), std::string("plain:") + kTextApplied);
}

TEST_F(Window, CloseDuringAStartUpBoxIsCarriedOutWhenTheCreationReturns) {
  WriteConf(ConfWithFlags("YNYN"));
  simfix::UseScenario(Devices());
  std::size_t writesWhileOpen = 0;
  bool deviceWhileOpen = false;
  host_.whileBoxOpen = [&] {
    form_.OnClose();
    form_.OnApplyClick();
    writesWhileOpen = simfix::WrittenHex().size();
    deviceWhileOpen = form_.Device != nullptr;
  };
  {
    // The configuration file cannot be read: the creation ends in an error box, with the
    // instrument already open.
    testsupport::WriteLock lock(ConfPath().string());
    ASSERT_TRUE(lock.Held());
    form_.OnCreate();
  }
  // The close waited for the box: after it, only the low-power request went out.
  EXPECT_TRUE(deviceWhileOpen);
  ASSERT_EQ(host_.Boxes().size(), 1u);
  EXPECT_EQ(host_.events.back(), "remove");
  EXPECT_EQ(Since(simfix::WrittenHex(), writesWhileOpen),
            std::vector<std::string>{kLowPowerForVersion205});
  EXPECT_EQ(CountPrefixed(simfix::Transcript(), "FT_Close"), 1u);
  EXPECT_EQ(form_.Device, nullptr);
}

}  // namespace

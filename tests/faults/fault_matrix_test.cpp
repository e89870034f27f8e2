// The fault matrix: every exchange of the start-up, the apply and the close, crossed with every
// fault the simulator can inject into it, run through the window logic (creation, one click on
// Apply, close) and the program's shut-down. For each case:
// - the user is told the truth: success is shown exactly when all four reads and all four writes
//   were acknowledged in full; a start-up that did not sign on says so and leaves Apply disabled;
// - the board data afterwards is the intended result or, when no write reached the instrument,
//   exactly what it was; bytes outside 8 to 11 never change; a write that failed midway is named;
// - the close sends the low-power request and closes the device exactly once after a successful
//   open, touches nothing otherwise, and nothing reaches the driver after it.
// A crash or a sanitizer finding fails the case; a hang runs into the test's time limit.
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <ostream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "fault_kinds.h"
#include "faults_support.h"
#include "instrument/D2XXUnit.h"
#include "instrument/usb_base.h"
#include "platform.h"
#include "sim_fixture.h"
#include "window/main.h"

namespace {

using faults::Line;
using testfaults::Effect;
using testfaults::FaultKind;

enum class Phase { kStartUp, kApply, kClose };

// The clean run a row's fault is injected into.
enum class Base {
  kPlain,         // the instrument under the first serial number
  kSecondSerial,  // the instrument under the second serial number
  kRetrySignOn,   // the first sign-on reply is wrong, the second attempt signs on
};

// One exchange: the D2XX call that carries it (the n-th call of that function concerning the
// device) and, for a command sent to the instrument, its command byte and which sending it is.
struct Exchange {
  Phase phase;
  Base base;
  std::string name;
  std::string call;
  int callOccurrence;
  int command = -1;
  int commandOccurrence = 0;
};

struct Case {
  Exchange exchange;
  FaultKind fault;
};

// The exchanges, in the order of each clean run.
std::vector<Exchange> Exchanges() {
  std::vector<Exchange> rows = {
      {Phase::kStartUp, Base::kPlain, "Open1", "FT_OpenEx", 1},
      {Phase::kStartUp, Base::kSecondSerial, "Open2", "FT_OpenEx", 1},
      {Phase::kStartUp, Base::kPlain, "Reset", "FT_ResetDevice", 1},
      {Phase::kStartUp, Base::kPlain, "Timeouts", "FT_SetTimeouts", 1},
      {Phase::kStartUp, Base::kPlain, "ListCount", "FT_ListDevices", 1},
      {Phase::kStartUp, Base::kPlain, "ListDescription", "FT_ListDevices", 2},
      {Phase::kStartUp, Base::kPlain, "ListSerial", "FT_ListDevices", 3},
      {Phase::kStartUp, Base::kPlain, "SignOn1Request", "FT_Write", 1, kCmdSignOn, 1},
      {Phase::kStartUp, Base::kPlain, "SignOn1Reply", "FT_Read", 1},
      {Phase::kStartUp, Base::kRetrySignOn, "PurgeRx", "FT_Purge", 1},
      {Phase::kStartUp, Base::kRetrySignOn, "PurgeTx", "FT_Purge", 2},
      {Phase::kStartUp, Base::kRetrySignOn, "SignOn2Request", "FT_Write", 2, kCmdSignOn, 2},
      {Phase::kStartUp, Base::kRetrySignOn, "SignOn2Reply", "FT_Read", 2},
      {Phase::kStartUp, Base::kPlain, "VersionRequest", "FT_Write", 2, kCmdFirmwareVersion, 1},
      {Phase::kStartUp, Base::kPlain, "VersionReply", "FT_Read", 2},
      // The apply first drops whatever unread input waits in the driver.
      {Phase::kApply, Base::kPlain, "DropUnreadInput", "FT_Purge", 1},
  };
  // Each read piece: its request, its data and its acknowledgement; then each write piece.
  for (int i = 0; i < 4; ++i) {
    const std::string piece = std::to_string(i + 1);
    rows.push_back({Phase::kApply, Base::kPlain, "Read" + piece + "Request", "FT_Write", 3 + i,
                    kCmdReadPcbIDData, i + 1});
    rows.push_back({Phase::kApply, Base::kPlain, "Read" + piece + "Data", "FT_Read", 3 + 2 * i});
    rows.push_back({Phase::kApply, Base::kPlain, "Read" + piece + "Ack", "FT_Read", 4 + 2 * i});
  }
  for (int j = 0; j < 4; ++j) {
    const std::string piece = std::to_string(j + 1);
    rows.push_back({Phase::kApply, Base::kPlain, "Write" + piece + "Request", "FT_Write", 7 + j,
                    kCmdWritePcbIDData, j + 1});
    rows.push_back({Phase::kApply, Base::kPlain, "Write" + piece + "Ack", "FT_Read", 11 + j});
  }
  rows.push_back(
      {Phase::kClose, Base::kPlain, "LowPowerRequest", "FT_Write", 11, kCmdLowPowerNew, 1});
  rows.push_back({Phase::kClose, Base::kPlain, "LowPowerAck", "FT_Read", 15});
  rows.push_back({Phase::kClose, Base::kPlain, "Close", "FT_Close", 1});
  return rows;
}

// Every fault kind that fits the exchange and that the exchange itself reports: the window does
// not read back, so a kind that only a read-back finds (a corrupted store) is the command-line
// matrix's.
std::vector<Case> Cases() {
  std::vector<Case> cases;
  for (const Exchange& e : Exchanges()) {
    for (const testfaults::FaultKindRow& f : testfaults::kFaultKinds) {
      if (testfaults::SeenByTheExchange(f.kind) &&
          testfaults::FitsExchange(f.kind, e.command, e.call)) {
        cases.push_back({e, f.kind});
      }
    }
  }
  return cases;
}

const char* FaultName(FaultKind f) { return testfaults::RowOf(f).name; }

const char* PhaseName(Phase p) {
  switch (p) {
    case Phase::kStartUp:
      return "StartUp";
    case Phase::kApply:
      return "Apply";
    case Phase::kClose:
      return "Close";
  }
  return "";
}

// GoogleTest names a failing case by this.
void PrintTo(const Case& c, std::ostream* out) {
  *out << PhaseName(c.exchange.phase) << " " << c.exchange.name << " " << FaultName(c.fault);
}

std::string FaultJson(const Case& c) {
  const Exchange& e = c.exchange;
  return testfaults::IsCallFault(c.fault)
             ? testfaults::CallFaultJson(c.fault, e.call, e.callOccurrence)
             : testfaults::ProtocolFaultJson(c.fault, e.command, e.commandOccurrence);
}

const char* SerialOf(Base base) {
  return base == Base::kSecondSerial ? kSerialNumber2 : kSerialNumber1;
}

std::string DevicesJson(Base base, const std::string& faultsJson,
                        const std::filesystem::path& board) {
  const std::string signon =
      base == Base::kRetrySignOn ? R"(["HELLO", "ZIVOZO"])" : R"(["ZIVOZO"])";
  return std::string(R"([{"serial": ")") + SerialOf(base) +
         R"(", "description": "ZORadiradez", "instrument": {"signon": )" + signon +
         R"(, "firmware": "2.05", "board_data": )" + simfix::JsonString(board.string()) +
         R"(, "faults": [)" + faultsJson + "]}}]";
}

// The calls of one clean or faulted run that concern the device; FT_OpenEx lines for another
// serial number do not.
bool Concerns(const Line& line, Base base) {
  return line.call != "FT_OpenEx" ||
         line.head.find(std::string("\"") + SerialOf(base) + "\"") != std::string::npos;
}

int CountCalls(const std::vector<Line>& lines, const std::string& call, Base base) {
  return static_cast<int>(std::count_if(lines.begin(), lines.end(), [&](const Line& l) {
    return l.call == call && Concerns(l, base);
  }));
}

std::string CommandHex(int command) {
  return faults::Hex(std::string(1, static_cast<char>(command)));
}

// How often the command went out, as the first byte of a delivered write.
int CountCommand(const std::vector<Line>& lines, int command) {
  const std::string hex = CommandHex(command);
  return static_cast<int>(std::count_if(lines.begin(), lines.end(), [&](const Line& l) {
    return l.call == "FT_Write" && l.status == 0 && l.Field("data").rfind(hex, 0) == 0;
  }));
}

bool IsBoardWrite(const Line& l) {
  return l.call == "FT_Write" && l.status == 0 && l.Field("data").rfind("26", 0) == 0;
}

// The transcript of one click, checked against the eight exchanges acknowledged in full. Purging
// the driver's queues in between changes nothing on the wire and is allowed.
bool AllAcknowledgedInFull(std::vector<Line> click) {
  // Purges, and the device list the backup asks for the instrument's location, are no exchanges.
  click.erase(std::remove_if(click.begin(), click.end(),
                             [](const Line& l) {
                               return l.call == "FT_Purge" || l.call == "FT_CreateDeviceInfoList" ||
                                      l.call == "FT_GetDeviceInfoDetail";
                             }),
              click.end());
  std::vector<std::string> expected;
  const auto address = [](int i) { return faults::Hex(std::string{static_cast<char>(i * 32), 0}); };
  for (int i = 0; i < 4; ++i) {
    expected.push_back("FT_Write n=4 -> 0 written=4 data=25" + address(i) + "20");
    expected.push_back("FT_Read n=32 -> 0 read=32 data=*");
    expected.push_back("FT_Read n=1 -> 0 read=1 data=AA");
  }
  for (int j = 0; j < 4; ++j) {
    expected.push_back("FT_Write n=36 -> 0 written=36 data=26" + address(j) + "20*");
    expected.push_back("FT_Read n=1 -> 0 read=1 data=AA");
  }
  if (click.size() != expected.size()) return false;
  for (std::size_t k = 0; k < click.size(); ++k) {
    const std::string& want = expected[k];
    const bool prefix = want.back() == '*';
    const std::string stem = prefix ? want.substr(0, want.size() - 1) : want;
    if (prefix ? click[k].text.rfind(stem, 0) != 0 : click[k].text != stem) return false;
  }
  return true;
}

// The second line of Apply's error box for a fault injected into one of the apply's own
// exchanges: the first failure, word for word. The apply stops there.
std::string ExpectedDetail(const Case& c) {
  const std::string& name = c.exchange.name;
  const Effect effect = testfaults::RowOf(c.fault).effect;
  const bool reading = name.rfind("Read", 0) == 0;
  const std::string op = reading ? "ReadPcbIDData()" : "WritePcbIDData()";
  const auto endsWith = [&name](const std::string& tail) {
    return name.size() >= tail.size() &&
           name.compare(name.size() - tail.size(), tail.size(), tail) == 0;
  };
  if (name == "DropUnreadInput") return kTextPurgeFailed;
  if (endsWith("Request")) {
    switch (effect) {
      case Effect::kCallFails:
      case Effect::kSentInPart:
        return std::string(kTextSendFailed) + " (" + op + ")";
      case Effect::kReplyShort:
        return reading ? kTextWrongByteCount : "No ACK byte returned. (" + op + ")";
      case Effect::kAckWrong:
        return "Incorrect ACK data returned. (" + op + ")";
      case Effect::kAckMissing:
        return "No ACK byte returned. (" + op + ")";
      case Effect::kStoredWrong:
        return {};  // not a case here: the exchange reports nothing
    }
  }
  if (endsWith("Data")) return kTextWrongByteCount;
  return "No ACK byte returned. (" + op + ")";  // an acknowledgement read that failed
}

std::vector<Line> Between(const std::vector<Line>& lines, std::size_t from, std::size_t to) {
  return {lines.begin() + static_cast<std::ptrdiff_t>(from),
          lines.begin() + static_cast<std::ptrdiff_t>(to)};
}

// What one run left behind.
struct Outcome {
  std::vector<Line> lines;
  std::size_t createEnd = 0;  // transcript lines after the creation, the click and the close
  std::size_t clickEnd = 0;
  std::size_t closeEnd = 0;
  std::vector<std::string> createBoxes, clickBoxes, closeBoxes;
  bool opened = false;
  bool applyEnabled = false;
  bool hostButtonEnabled = false;
  std::string board;
};

// Creation, one click on Apply, the close, the window's end and the library's unloading, as the
// program runs them.
Outcome RunProgram(Base base, const std::string& faultsJson) {
  const std::filesystem::path dir = simfix::TestDir();
  const std::filesystem::path boardPath = dir / "board.bin";
  simfix::WriteFile(dir / kConfFileName, faults::ConfLine(faults::ConfText()));
  simfix::WriteFile(boardPath, faults::OriginalBoard());
  simfix::UseScenario(DevicesJson(base, faultsJson, boardPath));

  Outcome run;
  faults::RecordingHost host((dir / "ZOConfig.exe").string());
  const auto lineCount = [] { return simfix::Transcript().size(); };
  const auto boxesSince = [&host](std::size_t mark) {
    return std::vector<std::string>(host.boxes.begin() + static_cast<std::ptrdiff_t>(mark),
                                    host.boxes.end());
  };
  {
    TForm1 form(host, host.exePath, zo::BackupStore{});  // no backups
    form.OnCreate();
    run.createEnd = lineCount();
    run.createBoxes = boxesSince(0);
    run.opened = form.DriverOpened;
    run.applyEnabled = form.ApplyEnabled();

    form.OnApplyClick();
    run.clickEnd = lineCount();
    run.clickBoxes = boxesSince(run.createBoxes.size());
    run.hostButtonEnabled = host.applyEnabled;

    const std::size_t beforeClose = host.boxes.size();
    form.OnClose();
    run.closeEnd = lineCount();
    run.closeBoxes = boxesSince(beforeClose);
  }
  UnloadDriverLibrary();
  run.lines = faults::ParseTranscript(simfix::Transcript());
  run.board = simfix::ReadFile(boardPath);
  return run;
}

class MatrixRun : public simfix::SimTest {
 protected:
  void SetUp() override {
    plat::SetDecimalSeparatorOverride('.');
    previousDialog_ = plat::SetErrorDialogHandler(&MatrixRun::CountDialog);
    dialogs_ = 0;
  }
  void TearDown() override {
    plat::SetErrorDialogHandler(previousDialog_);
    plat::SetDecimalSeparatorOverride('\0');
    simfix::SimTest::TearDown();
  }
  static void CountDialog(const std::string& /*title*/, const std::string& /*text*/) { ++dialogs_; }

  static int dialogs_;
  plat::ErrorDialogHandler previousDialog_ = nullptr;
};
int MatrixRun::dialogs_ = 0;

class FaultMatrix : public MatrixRun, public ::testing::WithParamInterface<Case> {};

TEST_P(FaultMatrix, TellsTheTruthLosesNothingAndClosesAsItShould) {
  const Case& c = GetParam();
  const Exchange& e = c.exchange;
  const Outcome run = RunProgram(e.base, FaultJson(c));
  const std::vector<Line> create = Between(run.lines, 0, run.createEnd);
  const std::vector<Line> click = Between(run.lines, run.createEnd, run.clickEnd);
  const std::vector<Line> close = Between(run.lines, run.clickEnd, run.closeEnd);
  std::string transcript;
  for (const Line& l : run.lines) transcript += l.text + "\n";
  SCOPED_TRACE("transcript:\n" + transcript);

  // The fault was injected into an exchange that took place.
  if (testfaults::IsCallFault(c.fault)) {
    ASSERT_GE(CountCalls(run.lines, e.call, e.base), e.callOccurrence) << "the fault never landed";
  } else {
    ASSERT_GE(CountCommand(run.lines, e.command), e.commandOccurrence) << "the fault never landed";
  }
  EXPECT_EQ(dialogs_, 0) << "a driver dialog was shown";

  // Start-up: either ready and silent, or the user was told and Apply stays disabled.
  if (run.opened) {
    EXPECT_EQ(run.createBoxes, std::vector<std::string>{});
    EXPECT_TRUE(run.applyEnabled);
  } else {
    EXPECT_FALSE(run.createBoxes.empty()) << "a failed start-up said nothing";
    EXPECT_FALSE(run.applyEnabled);
    EXPECT_TRUE(click.empty()) << "a click on a disabled button reached the instrument";
    EXPECT_TRUE(run.clickBoxes.empty());
  }

  // The apply: success exactly when all eight exchanges were acknowledged in full.
  if (run.applyEnabled) {
    ASSERT_EQ(run.clickBoxes.size(), 1u) << "an apply must end with exactly one message";
    const bool success = run.clickBoxes[0] == kTextApplied;
    EXPECT_EQ(success, AllAcknowledgedInFull(click)) << run.clickBoxes[0];
    EXPECT_EQ(run.hostButtonEnabled, !success);
    if (e.phase == Phase::kApply) {
      EXPECT_EQ(run.clickBoxes[0], std::string(kTextApplyFailed) + "\n" + ExpectedDetail(c));
    } else {
      EXPECT_EQ(run.clickBoxes[0], kTextApplied) << "a fault outside the apply spoilt it";
    }
    if (!success) {
      if (std::any_of(click.begin(), click.end(), IsBoardWrite)) {
        EXPECT_NE(run.clickBoxes[0].find("WritePcbIDData"), std::string::npos)
            << "a write failed midway and the message does not say so: " << run.clickBoxes[0];
      }
    }
  }

  // The board data: only bytes 8 to 11 may change, and only once the first piece was written
  // (whole: a piece that went out in part is not stored).
  const bool firstPieceWritten = std::any_of(click.begin(), click.end(), [](const Line& l) {
    return IsBoardWrite(l) && l.Field("data").rfind("26000020", 0) == 0 &&
           l.Field("data").size() == std::size_t{2} * (4 + 32);
  });
  EXPECT_EQ(faults::Hex(run.board),
            faults::Hex(firstPieceWritten ? faults::IntendedBoard() : faults::OriginalBoard()));

  // The close: low power and close once each after a successful open, nothing otherwise, and
  // nothing reaches the driver after the close or when the window and the library go.
  EXPECT_EQ(run.closeBoxes, std::vector<std::string>{}) << "the close showed a message";
  EXPECT_EQ(run.lines.size(), run.closeEnd) << "the driver was called after the window closed";
  if (run.opened) {
    ASSERT_FALSE(close.empty());
    EXPECT_EQ(close.front().head, "FT_Write n=1") << "the close did not start with low power";
    EXPECT_EQ(close.back().call, "FT_Close") << "the device was not closed last";
    EXPECT_EQ(CountCalls(close, "FT_Write", e.base), 1);
    EXPECT_EQ(CountCalls(run.lines, "FT_Close", e.base), 1);
  } else {
    EXPECT_TRUE(close.empty()) << "the close touched an instrument that never signed on";
    EXPECT_EQ(CountCalls(run.lines, "FT_Close", e.base), 0);
  }
  EXPECT_TRUE(create.empty() || create.front().call == "FT_OpenEx");
}

INSTANTIATE_TEST_SUITE_P(Exchanges, FaultMatrix, ::testing::ValuesIn(Cases()),
                         [](const ::testing::TestParamInfo<Case>& param) {
                           return std::string(PhaseName(param.param.exchange.phase)) + "_" +
                                  param.param.exchange.name + "_" + FaultName(param.param.fault);
                         });

// The table above names each exchange by the call that carries it. Each clean run must make
// exactly those calls, in that order, or the faults would land somewhere else.
using CleanRun = MatrixRun;
using Regression = MatrixRun;

TEST_F(CleanRun, EveryExchangeOfTheTableIsWhereTheTableSaysAndTheApplySucceeds) {
  for (const Base base : {Base::kPlain, Base::kSecondSerial, Base::kRetrySignOn}) {
    SCOPED_TRACE(static_cast<int>(base));
    const Outcome run = RunProgram(base, "");
    std::vector<Line> concerning;
    for (const Line& l : run.lines) {
      if (Concerns(l, base)) concerning.push_back(l);
    }
    int previous = -1;  // rows of one base follow the order of the run
    for (const Exchange& e : Exchanges()) {
      if (e.base != base) continue;
      int seen = 0;
      int at = -1;
      for (std::size_t k = 0; k < concerning.size(); ++k) {
        if (concerning[k].call == e.call && ++seen == e.callOccurrence) {
          at = static_cast<int>(k);
          break;
        }
      }
      ASSERT_GE(at, 0) << e.name << " is not in the clean run";
      EXPECT_GT(at, previous) << e.name << " is out of order";
      previous = at;
      EXPECT_EQ(concerning[static_cast<std::size_t>(at)].status, 0u) << e.name;
      if (e.command >= 0) {
        EXPECT_EQ(
            concerning[static_cast<std::size_t>(at)].Field("data").rfind(CommandHex(e.command), 0),
            0u)
            << e.name << " does not carry its command";
        EXPECT_EQ(CountCommand(Between(concerning, 0, static_cast<std::size_t>(at) + 1), e.command),
                  e.commandOccurrence)
            << e.name;
      }
    }
    EXPECT_TRUE(run.opened);
    EXPECT_EQ(run.clickBoxes, std::vector<std::string>{kTextApplied});
    EXPECT_EQ(faults::Hex(run.board), faults::Hex(faults::IntendedBoard()));
  }
}

// A read that fails leaves the instrument's reply in the driver's receive queue, as a reply that
// arrives after its read timed out does. The next click must not take that stale reply for the
// answer to its own first request: here the stale piece is the one from address 96, and taking it
// for address 0 writes bytes 96 to 127 over bytes 0 to 31.
TEST_F(Regression, AReplyLeftByAFailedReadIsNotTakenByTheNextClick) {
  const std::filesystem::path dir = simfix::TestDir();
  const std::filesystem::path boardPath = dir / "board.bin";
  simfix::WriteFile(dir / kConfFileName, faults::ConfLine(faults::ConfText()));
  simfix::WriteFile(boardPath, faults::OriginalBoard());
  // Piece 4's data read and its acknowledgement read fail; their 33 bytes stay queued.
  simfix::UseScenario(
      DevicesJson(Base::kPlain,
                  R"({"call": "FT_Read", "occurrence": 9, "kind": "status", "status": 4},
         {"call": "FT_Read", "occurrence": 10, "kind": "status", "status": 4})",
                  boardPath));
  faults::RecordingHost host((dir / "ZOConfig.exe").string());
  std::size_t secondClickBegin = 0;
  {
    TForm1 form(host, host.exePath, zo::BackupStore{});  // no backups
    form.OnCreate();
    form.OnApplyClick();
    ASSERT_EQ(host.boxes.size(), 1u);
    EXPECT_EQ(host.boxes[0].rfind(kTextApplyFailed, 0), 0u);
    secondClickBegin = simfix::Transcript().size();
    form.OnApplyClick();
    form.OnClose();
  }
  UnloadDriverLibrary();
  const std::vector<Line> lines = faults::ParseTranscript(simfix::Transcript());
  const std::vector<Line> secondClick = Between(
      lines, secondClickBegin,
      static_cast<std::size_t>(std::find_if(lines.begin(), lines.end(),
                                            [](const Line& l) { return l.Field("data") == "2D"; }) -
                               lines.begin()));
  ASSERT_EQ(host.boxes.size(), 2u);
  EXPECT_EQ(host.boxes[1] == kTextApplied, AllAcknowledgedInFull(secondClick)) << host.boxes[1];
  const std::string board = simfix::ReadFile(boardPath);
  EXPECT_TRUE(faults::Hex(board) == faults::Hex(faults::OriginalBoard()) ||
              faults::Hex(board) == faults::Hex(faults::IntendedBoard()))
      << "board data now " << faults::Hex(board);
}

// Prints the matrix's totals after the run.
class Totals : public ::testing::Environment {
 public:
  void TearDown() override {
    const ::testing::UnitTest& unit = *::testing::UnitTest::GetInstance();
    int cases = 0;
    int passed = 0;
    for (int i = 0; i < unit.total_test_suite_count(); ++i) {
      const ::testing::TestSuite& suite = *unit.GetTestSuite(i);
      if (std::string(suite.name()) != "Exchanges/FaultMatrix") continue;
      cases += suite.test_to_run_count();
      passed += suite.successful_test_count();
    }
    if (cases > 0) std::printf("fault matrix: %d cases, %d passed\n", cases, passed);
  }
};
// Registered before main, as GoogleTest intends; a failure there ends the program at once.
// NOLINTNEXTLINE(cert-err58-cpp,bugprone-throwing-static-initialization)
[[maybe_unused]] ::testing::Environment* const totals =
    ::testing::AddGlobalTestEnvironment(new Totals);

}  // namespace

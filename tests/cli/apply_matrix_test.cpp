// The fault matrix extended to zoconfig-cli's apply: every exchange of a session (open, sign-on,
// reads, backup, writes, read-back, rollback, close) crossed with every fault the simulator can
// inject into it, with only the changing piece written and with all four. For every case the
// instrument ends as before or as wanted (and then verified), or the report names the pieces
// that differ and a backup that exists and holds the block as it was. Exit code 0 with any
// other block fails the case, and so does any byte sent after a request that did not go out whole
// before the device was reset.
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "cli.h"
#include "cli_support.h"
#include "fault_kinds.h"
#include "files/backup.h"
#include "instrument/D2XXUnit.h"
#include "instrument/usb_base.h"
#include "platform.h"

namespace {

using clitest::Applied;
using clitest::Board;
using clitest::BoardNow;

struct MatrixCase {
  std::string name;
  std::string fault;  // one fault object of the scenario
};

// Every fault kind that fits a sending of the command (not numbered: the only one) or a call
// (tests/common/fault_kinds.h), as cases named "<what> [n] <kind>".
void AddCases(std::vector<MatrixCase>& cases, const std::string& what, int n, bool numbered,
              int command, const char* call) {
  for (const testfaults::FaultKindRow& f : testfaults::kFaultKinds) {
    const bool callFault = testfaults::IsCallFault(f.kind);
    if (callFault != (call != nullptr) ||
        !testfaults::FitsExchange(f.kind, command, call == nullptr ? "" : call)) {
      continue;
    }
    cases.push_back({what + (numbered ? " " + std::to_string(n) : "") + " " + f.json,
                     callFault ? testfaults::CallFaultJson(f.kind, call, n)
                               : testfaults::ProtocolFaultJson(f.kind, command, n)});
  }
}

// Every sending a session makes of each command, and every call it makes of each function, each
// crossed with every fault kind that fits it. A case has one fault, so a session runs longer than
// a clean one only after its fault: counts past the clean session's (plus one, for the sign-on's
// second attempt) would never fire.
// A clean session: sign-on, version, four reads, the writes, four read-backs, low power. Then
// the pairs that reach into a rollback: a rollback that fails again, and a request gone out in
// part whose link cannot be put back in step.
std::vector<MatrixCase> Cases(bool writeAll) {
  const int writes = writeAll ? 4 : 1;
  std::vector<MatrixCase> cases;
  const struct {
    const char* name;
    int command;
    int most;
    bool numbered;  // the name says which sending
  } commands[] = {{"sign-on", kCmdSignOn, 2, true},
                  {"version", kCmdFirmwareVersion, 1, false},
                  {"read", kCmdReadPcbIDData, 8, true},
                  {"write", kCmdWritePcbIDData, writes, true},
                  {"low power", kCmdLowPowerNew, 1, false}};
  for (const auto& c : commands) {
    for (int n = 1; n <= c.most; ++n) AddCases(cases, c.name, n, c.numbered, c.command, nullptr);
  }
  const struct {
    const char* call;
    int most;
  } calls[] = {{"FT_OpenEx", 1},
               {"FT_ResetDevice", 1},
               {"FT_SetTimeouts", 1},
               {"FT_ListDevices", 3},
               {"FT_GetDeviceInfo", 1},
               {"FT_Purge", 2},
               {"FT_Write", 2 + 4 + writes + 4 + 1 + 1},
               {"FT_Read", 2 + 8 + writes + 8 + 1 + 1},
               {"FT_Close", 1}};
  int mostWrites = 0;
  for (const auto& c : calls) {
    if (std::string(c.call) == "FT_Write") mostWrites = c.most;
    for (int n = 1; n <= c.most; ++n) AddCases(cases, c.call, n, true, -1, c.call);
  }
  // Pairs: a rollback that meets a fault of its own. A stored piece that reads back wrong is
  // written back (with --write-all: all four, as sent); that write is not acknowledged, or is
  // stored wrong again.
  using testfaults::CallFaultJson;
  using testfaults::FaultKind;
  using testfaults::ProtocolFaultJson;
  for (int n = 1; n <= writes; ++n) {
    for (int m = writes + 1; m <= 2 * writes; ++m) {
      for (const FaultKind second : {FaultKind::kNoAck, FaultKind::kStoreCorrupt}) {
        cases.push_back({"write " + std::to_string(n) + " store_corrupt, then write " +
                             std::to_string(m) + " " + testfaults::RowOf(second).json,
                         ProtocolFaultJson(FaultKind::kStoreCorrupt, kCmdWritePcbIDData, n) + ", " +
                             ProtocolFaultJson(second, kCmdWritePcbIDData, m)});
      }
    }
  }
  // A request that goes out in part, and the way back in step fails: the device reset (the
  // open's is the first) or the sign-on after it (the open's is the first).
  for (int n = 1; n <= mostWrites; ++n) {
    const std::string partial = CallFaultJson(FaultKind::kPartialWrite, "FT_Write", n);
    const std::string what = "FT_Write " + std::to_string(n) + " partial_write, then ";
    cases.push_back({what + "FT_ResetDevice 2 status",
                     partial + ", " + CallFaultJson(FaultKind::kStatus, "FT_ResetDevice", 2)});
    cases.push_back({what + "sign-on 2 no_reply",
                     partial + ", " + ProtocolFaultJson(FaultKind::kNoReply, kCmdSignOn, 2)});
  }
  return cases;
}

// Whether one apply ended as it may: as wanted and verified (exit 0); as before (nothing written,
// rolled back, no device); or partly written with the differing pieces named and a backup that
// holds the block as it was.
bool EndsAsItMay(int code, const cli::Json& device, const std::string& board,
                 const std::string& before, const std::string& wanted,
                 const std::filesystem::path& backupFile) {
  switch (code) {
    case cli::kExitOk:
      return board == wanted && device["verified"] == true;
    case cli::kExitNoDevice:
    case cli::kExitNothingWritten:
    case cli::kExitRolledBack:
      return board == before;
    case cli::kExitPartlyWritten:
      break;
    default:
      return false;
  }
  const auto& pieces = device["differing_pieces"];
  if (pieces.empty() || !std::filesystem::exists(backupFile)) return false;
  const zo::Backup b = zo::ParseBackup(simfix::ReadFile(backupFile));
  if (std::string(b.bytes.begin(), b.bytes.end()) != before) return false;
  // The pieces named are the ones that differ (or, when the block could not be read back, at
  // least those).
  for (std::size_t p = 0; p < 4; ++p) {
    const bool named = std::find(pieces.begin(), pieces.end(), p) != pieces.end();
    const bool differs = board.substr(p * 32, 32) != before.substr(p * 32, 32);
    const bool right = device["differing_known"] == true ? named == differs : (!differs || named);
    if (!right) return false;
  }
  return true;
}

// One test for the changing piece alone and one for all four (--write-all), so that each stays
// well within a test's time limit under Wine.
class ApplyMatrix : public simfix::SimTest, public testing::WithParamInterface<bool> {};

TEST_P(ApplyMatrix, EndsAsBeforeOrAsWantedOrNamesThePiecesAndTheBackup) {
  plat::SetErrorDialogHandler([](const std::string&, const std::string&) {});
  const std::string conf = clitest::WriteConf().string();
  const std::string before = Board();
  const std::string wanted = Applied(before);
  const bool writeAll = GetParam();
  int count = 0;
  int passed = 0;
  for (const MatrixCase& c : Cases(writeAll)) {
    ++count;
    const std::string name = c.name + (writeAll ? " (--write-all)" : "");
    SCOPED_TRACE(name);
    const auto backupFile = simfix::TestDir() / ("backup-" + std::to_string(count) + ".json");
    simfix::UseOneInstrument(before, c.fault);
    ReportFtErrors = false;
    cli::Options o;
    o.command = "apply";
    o.json = true;
    o.confFile = conf;
    o.backupFile = backupFile.string();
    o.writeAll = writeAll;
    cli::Output out(o);
    const int code = cli::RunApply(o, zo::BackupStore(), out);
    const std::string board = BoardNow(0);
    const auto& device = out.document["devices"][0];
    const std::string intoOutOfStep = clitest::WriteIntoALinkOutOfStep();
    const bool ok =
        EndsAsItMay(code, device, board, before, wanted, backupFile) && intoOutOfStep.empty();
    EXPECT_TRUE(ok) << name << ": exit " << code << "\n"
                    << out.document.dump(1) << "\nboard " << testbytes::Hex(board)
                    << "\nsent into a link out of step: " << intoOutOfStep;
    if (ok) ++passed;
    UnloadDriverLibrary();
  }
  std::printf("apply fault matrix%s: %d cases, %d passed\n", writeAll ? " (--write-all)" : "",
              count, passed);
  RecordProperty("cases", count);
  RecordProperty("passed", passed);
}

INSTANTIATE_TEST_SUITE_P(Pieces, ApplyMatrix, testing::Values(false, true),
                         [](const testing::TestParamInfo<bool>& param) {
                           return std::string(param.param ? "WriteAll" : "ChangingOnly");
                         });

}  // namespace

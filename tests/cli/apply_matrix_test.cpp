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

#include "D2XXUnit.h"
#include "backup.h"
#include "cli.h"
#include "cli_support.h"
#include "platform.h"

namespace {

using clitest::Applied;
using clitest::Board;
using clitest::BoardNow;

struct MatrixCase {
  std::string name;
  std::string fault;  // one fault object of the scenario
};

std::string Protocol(int command, int occurrence, const char* kind) {
  return "{\"command\": " + std::to_string(command) +
         ", \"occurrence\": " + std::to_string(occurrence) + ", \"kind\": \"" + kind + "\"}";
}

// kind: "status" (with status 4), "vanish" or "partial_write" (half the request).
std::string CallFault(const char* call, int occurrence, const std::string& kind) {
  return std::string("{\"call\": \"") + call + "\", \"occurrence\": " + std::to_string(occurrence) +
         ", \"kind\": \"" + kind + "\"" + (kind == "status" ? ", \"status\": 4}" : "}");
}

// Every sending a session makes of each command, and every call it makes of each function. A
// case has one fault, so a session runs longer than a clean one only after its fault: counts
// past the clean session's (plus one, for the sign-on's second attempt) would never fire.
// A clean session: sign-on, version, four reads, the writes, four read-backs, low power. Then
// the pairs that reach into a rollback: a rollback that fails again, and a request gone out in
// part whose link cannot be put back in step.
std::vector<MatrixCase> Cases(bool writeAll) {
  const int writes = writeAll ? 4 : 1;
  std::vector<MatrixCase> cases;
  const auto add = [&cases](const std::string& name, const std::string& fault) {
    cases.push_back({name, fault});
  };
  for (int n = 1; n <= 2; ++n) {
    for (const char* kind : {"no_reply", "short_reply"}) {
      add("sign-on " + std::to_string(n) + " " + kind, Protocol(kCmdSignOn, n, kind));
    }
  }
  for (const char* kind : {"no_reply", "short_reply"}) {
    add(std::string("version ") + kind, Protocol(kCmdFirmwareVersion, 1, kind));
  }
  for (int n = 1; n <= 8; ++n) {
    for (const char* kind : {"no_reply", "short_reply", "bad_ack", "no_ack"}) {
      add("read " + std::to_string(n) + " " + kind, Protocol(kCmdReadPcbIDData, n, kind));
    }
  }
  for (int n = 1; n <= writes; ++n) {
    for (const char* kind : {"no_reply", "bad_ack", "no_ack", "store_corrupt"}) {
      add("write " + std::to_string(n) + " " + kind, Protocol(kCmdWritePcbIDData, n, kind));
    }
  }
  for (const char* kind : {"no_reply", "bad_ack", "no_ack"}) {
    add(std::string("low power ") + kind, Protocol(kCmdLowPowerNew, 1, kind));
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
    const bool write = std::string(c.call) == "FT_Write";
    if (write) mostWrites = c.most;
    for (int n = 1; n <= c.most; ++n) {
      for (const char* kind : {"status", "vanish", "partial_write"}) {
        if (!write && std::string(kind) == "partial_write") continue;
        add(std::string(c.call) + " " + std::to_string(n) + " " + kind, CallFault(c.call, n, kind));
      }
    }
  }
  // Pairs: a rollback that meets a fault of its own. A stored piece that reads back wrong is
  // written back (with --write-all: all four, as sent); that write is not acknowledged, or is
  // stored wrong again.
  for (int n = 1; n <= writes; ++n) {
    for (int m = writes + 1; m <= 2 * writes; ++m) {
      for (const char* second : {"no_ack", "store_corrupt"}) {
        add("write " + std::to_string(n) + " store_corrupt, then write " + std::to_string(m) + " " +
                second,
            Protocol(kCmdWritePcbIDData, n, "store_corrupt") + ", " +
                Protocol(kCmdWritePcbIDData, m, second));
      }
    }
  }
  // A request that goes out in part, and the way back in step fails: the device reset (the
  // open's is the first) or the sign-on after it (the open's is the first).
  for (int n = 1; n <= mostWrites; ++n) {
    const std::string partial = CallFault("FT_Write", n, "partial_write");
    add("FT_Write " + std::to_string(n) + " partial_write, then FT_ResetDevice 2 status",
        partial + ", " + CallFault("FT_ResetDevice", 2, "status"));
    add("FT_Write " + std::to_string(n) + " partial_write, then sign-on 2 no_reply",
        partial + ", " + Protocol(kCmdSignOn, 2, "no_reply"));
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

class ApplyMatrix : public simfix::SimTest {};

TEST_F(ApplyMatrix, EndsAsBeforeOrAsWantedOrNamesThePiecesAndTheBackup) {
  plat::SetErrorDialogHandler([](const std::string&, const std::string&) {});
  const std::string conf = clitest::WriteConf().string();
  const std::string before = Board();
  const std::string wanted = Applied(before);
  int count = 0;
  int passed = 0;
  for (const bool writeAll : {false, true}) {
    for (const MatrixCase& c : Cases(writeAll)) {
      ++count;
      const std::string name = c.name + (writeAll ? " (--write-all)" : "");
      SCOPED_TRACE(name);
      const auto backupFile = simfix::TestDir() / ("backup-" + std::to_string(count) + ".json");
      simfix::UseScenario("[" + clitest::Instrument(0, "KR7N2P64", before, c.fault) + "]");
      ReportFtErrors = false;
      cli::Options o;
      o.command = "apply";
      o.json = true;
      o.confFile = conf;
      o.backupFile = backupFile.string();
      o.writeAll = writeAll;
      cli::Output out(o);
      const int code = cli::RunApply(o, out);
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
  }
  std::printf("apply fault matrix: %d cases, %d passed\n", count, passed);
  RecordProperty("cases", count);
  RecordProperty("passed", passed);
}

}  // namespace

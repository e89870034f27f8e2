// How a write session ends (Run, Restore, ApplyWithoutReadBack), as one table over what the
// simulated instrument does and what the backup folder holds: the outcome, whether a backup was
// saved, and the audit record the session leaves (bytes 8 to 11 before and after, why no backup).
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "files/audit_log.h"
#include "instrument/D2XXUnit.h"
#include "instrument/board_ops.h"
#include "instrument/usb_base.h"
#include "services/write_session.h"
#include "services_support.h"
#include "sim_fixture.h"

namespace {

using servicestest::BlockOf;
using servicestest::BoardWith;
using servicestest::kBefore;
using servicestest::kNow;
using servicestest::Logged;
using servicestest::Planted;
using zo::Outcome;

// What the session is.
enum class Call {
  kApply,        // Run with the plan of the flags YNYY
  kRestoreFile,  // Restore of the backup `given` names
  kRestoreLast,  // Restore of the last write's backup
  kWindowApply,  // ApplyWithoutReadBack with the flags YNYY
};

// The backup a restore of a file is given.
enum class Given {
  kThisInstrument,    // of the instrument, bytes 8 to 11 01000000
  kOtherSerial,       // the same, of the other serial number
  kOtherInstrument,   // of another instrument of the same serial number (identity)
  kAsTheInstrumentIs  // the block the instrument holds
};

// Where the session saves its backup.
enum class Save {
  kStore,       // the backup folder
  kNone,        // no backup
  kUnwritable,  // a file in a folder that does not exist
};

// What the instrument, the folder and the session's options are; a row names what differs.
struct Setup {
  const char* faults = "";               // the instrument's, as the simulator takes them
  const char* board8To11 = kBefore;      // what the instrument holds in bytes 8 to 11
  Given given = Given::kThisInstrument;  // kRestoreFile
  bool force = false;
  // `= {}`: GCC's -Wmissing-field-initializers wants it for the rows that leave the member out.
  // NOLINTBEGIN(readability-redundant-member-init)
  std::vector<Planted> folder = {};  // kRestoreLast
  std::vector<Logged> log = {};
  // NOLINTEND(readability-redundant-member-init)
  const char* location = "";  // the writer's
  bool noFolder = false;      // no backup folder is known
  Save save = Save::kStore;
  bool required = true;  // a backup that cannot be saved stops the write
  bool verify = true;
};

// What the session leaves besides its outcome.
enum Leaves : unsigned {
  kNothing = 0,
  kBackup = 1,       // a backup's path in the result and the record
  kBeforeBytes = 2,  // before_8_11 and the fingerprint in the record
  kAfterBytes = 4,   // after_8_11 in the record
  kBackupError = 8,  // the record says why no backup was saved
  kWrites = 16,      // a write of board data went out
};

struct SessionRow {
  const char* name;
  Call call;
  Setup setup;
  Outcome outcome;
  unsigned leaves;
  const char* restoredFrom = "";  // kRestoreLast: the backup found
};

void PrintTo(const SessionRow& row, std::ostream* out) { *out << row.name; }

zo::Backup GivenBackup(Given given) {
  Planted file{.name = "given.json", .bytes8To11 = "01000000"};
  if (given == Given::kOtherSerial) file.serial = "USBZV-v2B";
  if (given == Given::kOtherInstrument) file.otherIdentity = true;
  if (given == Given::kAsTheInstrumentIs) file.bytes8To11 = kBefore;
  return servicestest::BackupOf(file);
}

bool Has(const SessionRow& row, Leaves what) { return (row.leaves & what) != 0; }

int BoardWrites() {
  const std::vector<std::string> written = simfix::WrittenHex();
  return static_cast<int>(std::count_if(
      written.begin(), written.end(), [](const std::string& h) { return h.rfind("26", 0) == 0; }));
}

class WriteSessionOutcome : public simfix::SimTest,
                            public testing::WithParamInterface<SessionRow> {};

TEST_P(WriteSessionOutcome, EndsAsTheInstrumentLetsItAndRecordsIt) {
  const SessionRow& row = GetParam();
  const std::string board = BoardWith(row.setup.board8To11);
  simfix::UseOneInstrument(board, row.setup.faults);
  ReportFtErrors = false;  // no dialog: the result says what failed
  const servicestest::Scratch scratch;
  scratch.Plant(row.setup.folder);
  if (!row.setup.log.empty()) scratch.Log(row.setup.log);
  const zo::BackupStore store = row.setup.noFolder ? zo::BackupStore() : scratch.Store();

  tUSBbase device;
  ASSERT_TRUE(device.OpenDriver()) << device.StatusText;
  zo::Writer writer;
  writer.program = "services_tests";
  writer.serial = servicestest::kSerial;
  writer.description = "ZORadiradez";
  writer.firmware = device.FirmwareText();
  writer.location = row.setup.location;
  const zo::WriteSession session(store, writer);
  zo::BackupPolicy policy;
  policy.required = row.setup.required;
  if (row.setup.save == Save::kNone) policy.where = zo::BackupPolicy::Where::kNone;
  if (row.setup.save == Save::kUnwritable) {
    policy.where = zo::BackupPolicy::Where::kFile;
    policy.file = (simfix::TestDir() / "no-such-folder" / "backup.json").string();
  }
  const zo::WriteOptions options{false, row.setup.verify};
  const ConfFlags flags{true, false, true, true};  // YNYY: bytes 8 to 11 kNow

  std::optional<zo::FoundBackup> restoredFrom;
  zo::WriteSessionResult r;
  switch (row.call) {
    case Call::kApply:
      r = session.Run(
          device, "apply", [&](const zo::Block& b) { return zo::PlanBlock(b, flags); }, options,
          policy, Outcome::kApplied);
      break;
    case Call::kRestoreFile:
      r = session.Restore(device, zo::RestoreFrom::File(GivenBackup(row.setup.given)),
                          row.setup.force, options, policy, restoredFrom);
      break;
    case Call::kRestoreLast:
      r = session.Restore(device, zo::RestoreFrom::Last(), row.setup.force, options, policy,
                          restoredFrom);
      break;
    case Call::kWindowApply:
      r = session.ApplyWithoutReadBack(device, flags, policy);
      break;
  }
  device.CloseDriver();

  EXPECT_EQ(zo::OutcomeName(r.outcome), std::string(zo::OutcomeName(row.outcome)));
  EXPECT_EQ(r.backup.has_value(), Has(row, kBackup)) << r.backup.value_or("");
  EXPECT_EQ(r.audit.backup, r.backup);
  if (r.backup) {
    EXPECT_EQ(zo::LoadBackup(*r.backup).bytes, BlockOf(board)) << "the block read first";
  }
  EXPECT_EQ(BoardWrites() > 0, Has(row, kWrites));
  EXPECT_EQ(restoredFrom ? restoredFrom->path : "",
            *row.restoredFrom == '\0' ? "" : scratch.PathOf(row.restoredFrom));

  // The record, as its audit line has it.
  const nlohmann::ordered_json line = zo::AuditLine(r.audit);
  EXPECT_EQ(line["outcome"], zo::OutcomeName(row.outcome));
  EXPECT_EQ(line["command"],
            row.call == Call::kRestoreFile || row.call == Call::kRestoreLast ? "restore" : "apply");
  EXPECT_EQ(line["device"]["serial"], servicestest::kSerial);
  EXPECT_EQ(r.audit.before8To11.has_value(), Has(row, kBeforeBytes))
      << r.audit.before8To11.value_or("");
  EXPECT_EQ(r.audit.fingerprint.has_value(), Has(row, kBeforeBytes));
  if (r.audit.before8To11) {
    EXPECT_EQ(*r.audit.before8To11, zo::Bytes8To11(BlockOf(board)));
  }
  EXPECT_EQ(r.audit.after8To11.has_value(), Has(row, kAfterBytes))
      << r.audit.after8To11.value_or("");
  if (r.audit.after8To11) {
    EXPECT_EQ(*r.audit.after8To11, zo::Bytes8To11(BlockOf(simfix::BoardNow())))
        << "what the instrument holds now";
  }
  EXPECT_EQ(r.audit.backupError.has_value(), Has(row, kBackupError))
      << r.audit.backupError.value_or("");
  if (r.audit.backupError) {
    EXPECT_NE(r.audit.backupError->find("no-such-folder"), std::string::npos)
        << *r.audit.backupError;
  }
}

// FT_Write calls: the sign-on, the version, the four reads, then the writes.
constexpr const char* kFirstReadUnanswered =
    R"({"command": 37, "occurrence": 1, "kind": "no_reply"})";
constexpr const char* kStoredDifferently =
    R"({"command": 38, "occurrence": 1, "kind": "store_corrupt"})";
constexpr const char* kRollbackStoredDifferentlyToo =
    R"({"command": 38, "occurrence": 1, "kind": "store_corrupt"},
       {"command": 38, "occurrence": 2, "kind": "store_corrupt"})";
constexpr const char* kWriteInPartAndNoReset =
    R"({"call": "FT_Write", "occurrence": 7, "kind": "partial_write"},
       {"call": "FT_ResetDevice", "occurrence": 2, "kind": "status", "status": 4})";
constexpr const char* kSecondWriteUnacknowledged =
    R"({"command": 38, "occurrence": 2, "kind": "no_ack"})";

std::vector<SessionRow> SessionRows() {
  // own.json: the block before the last apply, as its log line names it.
  const std::vector<Planted> ownBackup = {{.name = "own.json", .bytes8To11 = "01000000"}};
  constexpr unsigned kWritten = kBackup | kBeforeBytes | kAfterBytes | kWrites;
  return {
      // ---- Run: the verified session.
      {"apply written and read back", Call::kApply, {}, Outcome::kApplied, kWritten},
      {"apply already as wanted",
       Call::kApply,
       {.board8To11 = kNow},
       Outcome::kUnchanged,
       kBeforeBytes | kAfterBytes},
      {"apply the first read unanswered",
       Call::kApply,
       {.faults = kFirstReadUnanswered},
       Outcome::kReadFailed,
       kNothing},
      {"apply the backup cannot be saved",
       Call::kApply,
       {.save = Save::kUnwritable},
       Outcome::kBackupFailed,
       kBeforeBytes | kBackupError},
      {"apply without a backup",
       Call::kApply,
       {.save = Save::kNone},
       Outcome::kApplied,
       kBeforeBytes | kAfterBytes | kWrites},
      {"apply without a read back",
       Call::kApply,
       {.verify = false},
       Outcome::kWrittenUnverified,
       kBackup | kBeforeBytes | kWrites},
      {"apply stored differently and rolled back",
       Call::kApply,
       {.faults = kStoredDifferently},
       Outcome::kRolledBack,
       kWritten},
      {"apply the rollback stored differently too",
       Call::kApply,
       {.faults = kRollbackStoredDifferentlyToo},
       Outcome::kPartlyWritten,
       kWritten},
      {"apply a write in part and the reset fails",
       Call::kApply,
       {.faults = kWriteInPartAndNoReset},
       Outcome::kLinkOutOfStep,
       kBackup | kBeforeBytes | kWrites},
      // ---- Restore of a backup named. A refusal's record holds no bytes: nothing was planned.
      {"restore a backup of the instrument", Call::kRestoreFile, {}, Outcome::kRestored, kWritten},
      {"restore a backup of another serial number",
       Call::kRestoreFile,
       {.given = Given::kOtherSerial},
       Outcome::kRefused,
       kNothing},
      {"restore another serial number forced",
       Call::kRestoreFile,
       {.given = Given::kOtherSerial, .force = true},
       Outcome::kRestored,
       kWritten},
      {"restore a backup of another instrument",
       Call::kRestoreFile,
       {.given = Given::kOtherInstrument},
       Outcome::kRefused,
       kNothing},
      {"restore another instrument forced",
       Call::kRestoreFile,
       {.given = Given::kOtherInstrument, .force = true},
       Outcome::kRestored,
       kWritten},
      {"restore a backup of the block as it is",
       Call::kRestoreFile,
       {.given = Given::kAsTheInstrumentIs},
       Outcome::kUnchanged,
       kBeforeBytes | kAfterBytes},
      // ---- Restore of the last write's backup.
      {"restore last: the last apply's backup",
       Call::kRestoreLast,
       {.folder = ownBackup, .log = {{.backup = "own.json"}}},
       Outcome::kRestored,
       kWritten,
       "own.json"},
      {"restore last: no backup of it", Call::kRestoreLast, {}, Outcome::kNoBackup, kNothing},
      {"restore last: no backup folder known",
       Call::kRestoreLast,
       {.noFolder = true, .save = Save::kNone},
       Outcome::kNoBackup,
       kNothing},
      {"restore last: the last apply saved none",
       Call::kRestoreLast,
       {.folder = ownBackup, .log = {{}}},
       Outcome::kNoBackup,
       kNothing},
      {"restore last: which backup is its own cannot be told",
       Call::kRestoreLast,
       {.folder = {{.name = "at3.json", .bytes8To11 = "01000000", .location = "1-1.3"},
                   {.name = "at4.json", .bytes8To11 = "02000000", .location = "1-1.4"}}},
       Outcome::kRefused,
       kNothing},
      // ---- The window's Apply: all four pieces, no read-back; after is what was written.
      {"window apply written", Call::kWindowApply, {}, Outcome::kWrittenUnverified, kWritten},
      {"window apply already as wanted writes all the same",
       Call::kWindowApply,
       {.board8To11 = kNow},
       Outcome::kWrittenUnverified,
       kWritten},
      {"window apply the backup fails and it goes on",
       Call::kWindowApply,
       {.save = Save::kUnwritable, .required = false},
       Outcome::kWrittenUnverified,
       kBeforeBytes | kAfterBytes | kBackupError | kWrites},
      {"window apply the backup fails and is required",
       Call::kWindowApply,
       {.save = Save::kUnwritable},
       Outcome::kBackupFailed,
       kBeforeBytes | kBackupError},
      {"window apply a read unanswered",
       Call::kWindowApply,
       {.faults = kFirstReadUnanswered},
       Outcome::kReadFailed,
       kNothing},
      {"window apply a write unacknowledged",
       Call::kWindowApply,
       {.faults = kSecondWriteUnacknowledged},
       Outcome::kPartlyWritten,
       kBackup | kBeforeBytes | kWrites},
  };
}

INSTANTIATE_TEST_SUITE_P(Sessions, WriteSessionOutcome, testing::ValuesIn(SessionRows()),
                         [](const auto& param) {
                           return servicestest::TestName(param.param.name);
                         });

}  // namespace

// Which backup an undo brings back (BackupStore::OfInstrument), as one table: what the backup
// folder holds and what the user's audit log says, against the backup chosen, whether which one
// is the instrument's cannot be told, and the note that an older backup is only the newest.
#include <gtest/gtest.h>

#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "platform.h"
#include "services/backup_store.h"
#include "services_support.h"
#include "sim_fixture.h"

namespace {

using servicestest::BlockOf;
using servicestest::BoardWith;
using servicestest::kEarly;
using servicestest::kLater;
using servicestest::kLatest;
using servicestest::kNow;
using servicestest::Logged;
using servicestest::Planted;
using zo::Outcome;

// The instrument: whether its block was read (it holds BoardWith(kNow)), where it is attached,
// whether another instrument is attached beside it.
struct Instrument {
  // True by default, so a row that writes {} for its instrument gets one whose block was read, at
  // an unknown location, with nothing beside it. When false, the store has no block to compare a
  // backup with: that row wants other.json, a backup of another identity, because it is the newest
  // of the serial number.
  bool blockRead = true;
  // An empty string stands for an unknown location: rows that leave it so and turn on where
  // backups were made want "this instrument's location is unknown" in the reason.
  const char* location = "";
  // Decides whether a backup made elsewhere can be another instrument's. With at3.json made at
  // 1-1.3 and the instrument at 1-1.4, false wants at3.json brought back and true wants nothing
  // but a reason.
  bool othersAttached = false;
};

// What InstrumentBackups says besides the backup brought back.
enum Says : unsigned {
  // The values are separate bits, so a row can join them, as in kAny | kLastWrite. The enum is
  // unscoped so that the result converts to the unsigned of Found::says without a cast.
  kNone = 0,
  kAny = 1,         // any: the folder holds a backup of the instrument
  kLastWrite = 2,   // lastWrite: the backup is the last write's in the log
  // Checked only when a backup was brought back, so setting it in a row whose brought is empty
  // tests nothing.
  kByLocation = 4,  // the backup's byLocation: told apart by where the instrument is
};

// The rows fill this by position (brought, says, ambiguous, note), so the order of the members is
// part of how the table is read. A member left out is still checked, against its default: no
// reason and no note.
struct Found {
  // Goes through the same scratch folder as the planted names, so it is written just as in the
  // row's folder list, including {fp} or a leading "../".
  const char* brought = "";  // the file, named as the folder's; "": none
  // A row that writes only {""} therefore wants no backup brought back but any still true, as when
  // the folder's one backup equals the block as it is. A folder with nothing of the instrument has
  // to say kNone.
  unsigned says = kAny;
  // `= {}`: GCC's -Wmissing-field-initializers wants it for the rows that leave the member out.
  // NOLINTNEXTLINE(readability-redundant-member-init)
  std::vector<std::string> ambiguous = {};  // parts of the reason; empty: not ambiguous
  // May hold {folder}/ for the scratch folder, whose path is not known when the table is built,
  // and may end in '*' to leave the rest of the text unchecked.
  const char* note = "";                    // the whole note; "": none
};

// One case of the table, filled by position: name, folder, log, instrument, wanted result and,
// where needed, crlf.
struct OfInstrumentRow {
  // Serves twice: as the text printed for a failing row and, through TestName, as part of the
  // test's name.
  const char* name;
  std::vector<Planted> folder;
  // The order matters, since a later line that counts overrides an earlier one. An empty list
  // writes no log, while {{}} is one line with every default: an apply that saved no backup, as
  // the note wanted by those rows shows.
  std::vector<Logged> log;  // oldest first
  Instrument instrument;
  Found found;
  // Last and false by default, so that only the row about line ends has to give it.
  bool crlf = false;  // the log's lines end in CR LF
};

// googletest finds this by argument-dependent lookup, so it has to stay in the namespace of
// OfInstrumentRow. Without it a failing row would be printed as raw bytes.
void PrintTo(const OfInstrumentRow& row, std::ostream* out) { *out << row.name; }

// The base is a fixture already, so only WithParamInterface is added for GetParam; TestWithParam
// would bring in testing::Test a second time.
class OfInstrument : public simfix::SimTest, public testing::WithParamInterface<OfInstrumentRow> {};

// Runs once for each row: sets up the folder and the log, describes the instrument, asks the store
// once and compares every part of the answer. The checks are EXPECTs, so one run shows all the
// differences of a row, not just the first.
TEST_P(OfInstrument, BringsBackTheBackupOfTheLastWriteOrSaysWhyNot) {
  const OfInstrumentRow& row = GetParam();
  const servicestest::Scratch scratch;
  // The files and the log have to be in place before OfInstrument is called, because its answer
  // depends on both.
  scratch.Plant(row.folder);
  if (!row.log.empty()) scratch.Log(row.log, row.crlf);
  zo::InstrumentNow now;
  now.serial = servicestest::kSerial;
  // The block is always BoardWith(kNow) when read, so a backup planted with bytes8To11 = kNow is
  // the block as it is and has nothing to bring back. When it is not read, current stays as
  // InstrumentNow constructs it.
  if (row.instrument.blockRead) now.current = BlockOf(BoardWith(kNow));
  now.location = row.instrument.location;
  now.othersAttached = row.instrument.othersAttached;

  const zo::InstrumentBackups found = scratch.Store().OfInstrument(now);
  const Found& wanted = row.found;
  // No backup is an empty string on both sides. An empty name is kept away from PathOf, which
  // would otherwise be asked for the path of no file.
  EXPECT_EQ(found.toBringBack ? found.toBringBack->path : "",
            *wanted.brought == '\0' ? "" : scratch.PathOf(wanted.brought));
  // Needed because the EXPECT_EQ above does not end the test: when a wanted backup is missing, the
  // lines below would dereference an empty toBringBack.
  if (found.toBringBack) {
    EXPECT_EQ(found.toBringBack->byLocation, (wanted.says & kByLocation) != 0);
    // Reads the file again by its path, so an answer with the right path but the bytes of another
    // backup fails.
    EXPECT_EQ(found.toBringBack->backup.bytes, zo::LoadBackup(found.toBringBack->path).bytes);
  }
  EXPECT_EQ(found.any, (wanted.says & kAny) != 0);
  // Also checked when nothing is brought back: those rows do not set kLastWrite, so lastWrite has
  // to be false there.
  EXPECT_EQ(found.lastWrite, (wanted.says & kLastWrite) != 0);
  // A note that ends in '*' is compared up to there (what follows is the system's words), with
  // "{folder}/" the backup folder.
  std::string note = wanted.note;
  // Only the first {folder}/ is replaced, so a note can name one path.
  if (const std::size_t at = note.find("{folder}/"); at != std::string::npos) {
    // The 9 is the length of "{folder}/" and has to change with it. The slash is replaced too, so
    // "{folder}/gone.json" becomes the folder, the platform's own separator and "gone.json".
    note.replace(at, 9, scratch.Folder() + plat::PathSeparator());
  }
  // The empty check comes first because back() on an empty string is undefined, and most rows want
  // no note.
  if (!note.empty() && note.back() == '*') {
    note.pop_back();
    // substr stops at the end of a shorter note, so a note cut short fails the comparison instead
    // of throwing. The whole note is added to the message because the comparison shows only its
    // start.
    EXPECT_EQ(found.note.substr(0, note.size()), note) << found.note;
  } else {
    // With no note in the row this demands an empty one, so an unexpected note fails too.
    EXPECT_EQ(found.note, note);
  }
  // Compares only whether there is a reason at all, so that one appearing where the row wants none
  // fails, even though the loop below would then have nothing to look for.
  EXPECT_EQ(found.ambiguous.empty(), wanted.ambiguous.empty()) << found.ambiguous;
  for (const std::string& part : wanted.ambiguous) {
    // Each part may stand anywhere in the reason; neither their order nor the words between them
    // are checked.
    EXPECT_NE(found.ambiguous.find(part), std::string::npos) << part << "\n" << found.ambiguous;
  }
}

// Lines that are no audit line of a write, each naming newer.json with the instrument's
// fingerprint in it: not JSON, cut short, not an object, a device that is no object, an outcome
// that is no name or not one of ours, a serial number that is no text, no fingerprint.
std::vector<Logged> HostileLines() {
  // All of these follow own.json's line in a single row, so believing any one of them would bring
  // back newer.json instead. Each of the objects that parse is wrong in one place: "Applied"
  // differs from an outcome only by its capital, and the last line has a null fingerprint but
  // carries the right one under "seen", so finding it somewhere in the text must not be enough.
  return {
      {.raw = R"(not JSON {fp} {dir}newer.json)"},
      {.raw = R"({"command": "apply", "device": {"serial": "KR7N2P64"}, "fingerprint": "{fp}", )"
              R"("outcome": "applied", "backup": "{dir}newer.json")"},
      {.raw = R"(["apply", "{fp}", "applied", "{dir}newer.json"])"},
      {.raw = R"({"command": "apply", "device": "KR7N2P64", "fingerprint": "{fp}", )"
              R"("outcome": "applied", "backup": "{dir}newer.json"})"},
      {.raw = R"({"command": "apply", "device": {"serial": "KR7N2P64"}, "fingerprint": "{fp}", )"
              R"("outcome": 0, "backup": "{dir}newer.json"})"},
      {.raw = R"({"command": "apply", "device": {"serial": "KR7N2P64"}, "fingerprint": "{fp}", )"
              R"("outcome": "Applied", "backup": "{dir}newer.json"})"},
      {.raw = R"({"command": "apply", "device": {"serial": ["KR7N2P64"]}, "fingerprint": "{fp}", )"
              R"("outcome": "applied", "backup": "{dir}newer.json"})"},
      {.raw = R"({"command": "apply", "device": {"serial": "KR7N2P64"}, "fingerprint": null, )"
              R"("outcome": "applied", "backup": "{dir}newer.json", "seen": "{fp}"})"},
  };
}

// Builds a log in which own.json's apply is followed by the given lines. If those are passed over,
// own.json is brought back; if one counts as a write, newer.json is. A writing line of session s1
// naming newer.json counts when alone or followed by a rolled_back of s2, but not when followed by
// a rolled_back of s1.
std::vector<Logged> AfterTheOwnApply(const std::vector<Logged>& later) {
  // Only the backup is given; the other defaults make this a successful apply of the instrument
  // itself.
  std::vector<Logged> lines = {{.backup = "own.json"}};
  lines.insert(lines.end(), later.begin(), later.end());
  return lines;
}

// Parts of the reason shared by several rows, kept here so that a change of wording is made once.
// They are looked for as substrings and have to match the store's text exactly.
const char* const kSeveralPlaces = "were made at several USB locations";
const char* const kMadeElsewhere =
    "were made elsewhere, and another instrument is attached that may hold it";

// Built while googletest registers the tests, before any scratch folder exists, so the rows can
// hold only names and placeholders, never a real path. The groups go from the folder alone,
// through where backups were made, to what the log adds and what happens when its last write has
// no usable backup.
std::vector<OfInstrumentRow> OfInstrumentRows() {
  // The instrument alone at a known place. Backups made at one other place are still taken as its
  // own; once they were made at several, only one made at 1-1.4 is, and it is then marked
  // byLocation.
  const Instrument at4{.location = "1-1.4"};
  // The same place with a neighbour. A backup made at 1-1.4 is still brought back, while one made
  // only at 1-1.3 gives a reason instead, since it may be the neighbour's.
  const Instrument at4BesideAnother{.location = "1-1.4", .othersAttached = true};
  // own.json: the block before the last write; newer.json: a later backup of the instrument that
  // no line names (a clock ahead, a folder copied in).
  const std::vector<Planted> ownAndNewer = {{.name = "own.json", .time = kEarly},
                                            {.name = "newer.json", .time = kLatest}};
  // The answer when the log decides: newer.json has the later time, so taking the newest would
  // fail these rows. It also demands no reason, no note and byLocation false.
  const Found own{"own.json", kAny | kLastWrite};
  // Most rows are built so that a simpler rule picks the wrong file. Among names of the same
  // second, the -3 file is planted between the others, so neither the first nor the last found is
  // right, and -10 against -9 fails a comparison as text, where "-10" sorts first. Times in 2098
  // and 9999 have to lose to a.json. When the log's last write names a backup that is gone or
  // belongs to another instrument, the newest is brought back without kLastWrite and with a note
  // that says why.
  return {
      // ---- No line of it in the log: the folder, by time.
      {"an empty folder", {}, {}, {}, {"", kNone}},
      {"one backup", {{.name = "a.json"}}, {}, {}, {"a.json"}},
      {"the newest by time",
       {{.name = "older.json", .time = kEarly}, {.name = "newer.json", .time = kLater}},
       {},
       {},
       {"newer.json"}},
      {"the same second: -3 over -2 over none",
       {{.name = "KR7N2P64-{fp}-20260101T000000Z-2.json"},
        {.name = "KR7N2P64-{fp}-20260101T000000Z-3.json"},
        {.name = "KR7N2P64-{fp}-20260101T000000Z.json"}},
       {},
       {},
       {"KR7N2P64-{fp}-20260101T000000Z-3.json"}},
      {"the same second: -10 over -9, by number",
       {{.name = "KR7N2P64-{fp}-20260101T000000Z-10.json"},
        {.name = "KR7N2P64-{fp}-20260101T000000Z-9.json"}},
       {},
       {},
       {"KR7N2P64-{fp}-20260101T000000Z-10.json"}},
      {"only a backup of another serial number",
       {{.name = "a.json", .serial = "USBZV-v2B"}},
       {},
       {},
       {"", kNone}},
      {"only a backup of another instrument (identity)",
       {{.name = "a.json", .otherIdentity = true}},
       {},
       {},
       {"", kNone}},
      {"only a backup of the block as it is: nothing to bring back",
       {{.name = "same.json", .bytes8To11 = kNow}},
       {},
       {},
       {""}},
      {"a backup of the block as it is is passed over",
       {{.name = "older.json", .time = kEarly},
        {.name = "same.json", .time = kLater, .bytes8To11 = kNow}},
       {},
       {},
       {"older.json"}},
      {"a file that is no backup is passed over",
       {{.name = "cut.json", .text = R"({"format": "zoconfig-backup", "ser)"}, {.name = "a.json"}},
       {},
       {},
       {"a.json"}},
      {"a time more than a day ahead of the clock is never the newest",
       {{.name = "ahead.json", .time = "9999-12-31T23:59:60Z"},
        {.name = "year-ahead.json", .time = "2098-01-01T00:00:00Z"},
        {.name = "a.json"}},
       {},
       {},
       {"a.json"}},
      {"a name that says another instrument is not read",
       {{.name = "KR7N2P64-00000000-20991231T235959Z.json", .time = "2099-12-31T23:59:59Z"},
        {.name = "a.json"}},
       {},
       {},
       {"a.json"}},
      {"block not read yet: the newest of the serial number, any identity, the log unread",
       {{.name = "own.json", .time = kEarly},
        {.name = "other.json", .time = kLater, .location = "1-1.3", .otherIdentity = true}},
       {{.backup = "own.json"}},
       {.blockRead = false, .location = "1-1.4", .othersAttached = true},
       {"other.json"}},
      // ---- Where the backups were made.
      {"one place elsewhere, nothing beside it: its own",
       {{.name = "at3.json", .location = "1-1.3"}},
       {},
       at4,
       {"at3.json"}},
      {"several places: the newest at the instrument's",
       {{.name = "at3.json", .time = kLater, .location = "1-1.3"},
        {.name = "at4.json", .time = kEarly, .location = "1-1.4"}},
       {},
       at4,
       {"at4.json", kAny | kByLocation}},
      {"several places, none at the instrument's",
       {{.name = "at3.json", .location = "1-1.3"}, {.name = "at4.json", .location = "1-1.4"}},
       {},
       {.location = "1-1.5"},
       {"",
        kAny,
        {kSeveralPlaces, "none of them at this instrument's, 1-1.5", "at3.json", "at4.json"}}},
      {"several places, the instrument's location unknown",
       {{.name = "at3.json", .location = "1-1.3"}, {.name = "at4.json", .location = "1-1.4"}},
       {},
       {},
       {"", kAny, {kSeveralPlaces, "this instrument's location is unknown", "at3.json"}}},
      {"another instrument beside it, backups made elsewhere",
       {{.name = "at3.json", .location = "1-1.3"}},
       {},
       at4BesideAnother,
       {"", kAny, {kMadeElsewhere, "none of them at this instrument's, 1-1.4", "at3.json"}}},
      {"another instrument beside it, backups made here",
       {{.name = "at4.json", .location = "1-1.4"}},
       {},
       at4BesideAnother,
       {"at4.json"}},
      {"another instrument beside it, location unknown: the log is not believed",
       ownAndNewer,
       {{.backup = "own.json"}},
       {.othersAttached = true},
       {"", kAny, {kMadeElsewhere, "this instrument's location is unknown", "newer.json"}}},
      // ---- The last write in the log that changed the instrument.
      {"the last apply's backup, whatever time another claims",
       ownAndNewer,
       {{.backup = "own.json"}},
       {},
       own},
      {"the last restore's backup",
       ownAndNewer,
       {{.command = "restore", .outcome = Outcome::kRestored, .backup = "own.json"}},
       {},
       own},
      {"written_unverified changed it",
       ownAndNewer,
       {{.outcome = Outcome::kWrittenUnverified, .backup = "own.json"}},
       {},
       own},
      {"partly_written changed it",
       ownAndNewer,
       {{.outcome = Outcome::kPartlyWritten, .backup = "own.json"}},
       {},
       own},
      {"link_out_of_step changed it",
       ownAndNewer,
       {{.command = "restore", .outcome = Outcome::kLinkOutOfStep, .backup = "own.json"}},
       {},
       own},
      {"a writing line alone: its program was stopped after it, so it is the last write",
       ownAndNewer,
       AfterTheOwnApply({{.outcome = Outcome::kWriting, .backup = "newer.json", .session = "s1"}}),
       {},
       {"newer.json", kAny | kLastWrite}},
      {"a writing line whose session then rolled back changed nothing",
       ownAndNewer,
       AfterTheOwnApply(
           {{.outcome = Outcome::kWriting, .backup = "newer.json", .session = "s1"},
            {.outcome = Outcome::kRolledBack, .backup = "newer.json", .session = "s1"}}),
       {},
       own},
      {"a writing line of another session than the rolled_back after it",
       ownAndNewer,
       AfterTheOwnApply(
           {{.outcome = Outcome::kWriting, .backup = "newer.json", .session = "s1"},
            {.outcome = Outcome::kRolledBack, .backup = "newer.json", .session = "s2"}}),
       {},
       {"newer.json", kAny | kLastWrite}},
      {"a later rolled_back changed nothing",
       ownAndNewer,
       AfterTheOwnApply({{.outcome = Outcome::kRolledBack, .backup = "newer.json"}}),
       {},
       own},
      {"a later refused changed nothing",
       ownAndNewer,
       AfterTheOwnApply(
           {{.command = "restore", .outcome = Outcome::kRefused, .backup = "newer.json"}}),
       {},
       own},
      {"a later unchanged changed nothing",
       ownAndNewer,
       AfterTheOwnApply({{.outcome = Outcome::kUnchanged, .backup = "newer.json"}}),
       {},
       own},
      {"later lines of another serial number, identity or command are passed over",
       ownAndNewer,
       AfterTheOwnApply({{.backup = "newer.json", .serial = "USBZV-v2B"},
                         {.backup = "newer.json", .otherIdentity = true},
                         {.command = "dump", .backup = "newer.json"}}),
       {},
       own},
      {"later lines that are no audit line are passed over",
       ownAndNewer,
       AfterTheOwnApply(HostileLines()),
       {},
       own},
      {"a log with CR LF line ends", ownAndNewer, {{.backup = "own.json"}}, {}, own, true},
      // ---- The log's lines by location.
      {"a later line at another location is passed over: told apart by location",
       {{.name = "here.json", .time = kEarly, .location = "1-1.4"},
        {.name = "there.json", .time = kLatest, .location = "1-1.3"}},
       {{.backup = "here.json", .location = "1-1.4"},
        {.backup = "there.json", .location = "1-1.3"}},
       at4,
       {"here.json", kAny | kLastWrite | kByLocation}},
      {"a line without a location counts wherever the instrument is",
       ownAndNewer,
       {{.backup = "own.json"}},
       at4,
       own},
      {"the instrument's location unknown, its last line's known: which is its own cannot be told",
       ownAndNewer,
       {{.backup = "own.json", .location = "1-1.3"}},
       {},
       {"", kAny, {"this instrument's location is unknown", "USB location 1-1.3"}}},
      {"the instrument's location unknown, no line, a backup made at a known one",
       {{.name = "at3.json", .location = "1-1.3"}},
       {},
       {},
       {"", kAny, {"were made at a known USB location", "this instrument's location is unknown"}}},
      {"another instrument beside it, location known: the line at its location",
       {{.name = "own.json", .time = kEarly, .location = "1-1.4"},
        {.name = "newer.json", .time = kLatest, .location = "1-1.4"}},
       {{.backup = "own.json", .location = "1-1.4"}},
       at4BesideAnother,
       {"own.json", kAny | kLastWrite | kByLocation}},
      // ---- The last write saved no backup it could bring back.
      {"the last apply saved none: the newest offered, with a note",
       ownAndNewer,
       {{}},
       {},
       {"newer.json",
        kAny,
        {},
        "the last apply, at 2026-04-01T00:00:00Z, saved no backup; the newest backup is from "
        "2026-03-01T00:00:00Z"}},
      {"the last restore saved none, and the folder holds nothing to bring back",
       {{.name = "same.json", .bytes8To11 = kNow}},
       {{.command = "restore", .outcome = Outcome::kRestored}},
       {},
       {"", kAny, {}, "the last restore, at 2026-04-01T00:00:00Z, saved no backup"}},
      {"the last apply saved none, and the folder holds none of it",
       {{.name = "a.json", .otherIdentity = true}},
       {{}},
       {},
       {"", kNone}},
      {"the backup named lies outside the folder: brought back from there",
       {{.name = "../own.json", .time = kEarly}, {.name = "a.json", .time = kLater}},
       {{.backup = "../own.json"}},
       {},
       {"../own.json", kAny | kLastWrite}},
      {"the backup named is gone: the newest only offered, as what it is",
       {{.name = "a.json"}},
       {{.backup = "gone.json"}},
       {},
       {"a.json",
        kAny,
        {},
        "the last apply, at 2026-04-01T00:00:00Z, saved its backup as {folder}/gone.json, which "
        "cannot be read (*"}},
      {"the backup named holds the block as it is: the folder decides",
       {{.name = "older.json", .time = kEarly},
        {.name = "same.json", .time = kLatest, .bytes8To11 = kNow}},
       {{.backup = "same.json"}},
       {},
       {"older.json"}},
      {"the backup named is another instrument's: the newest only offered",
       {{.name = "older.json", .time = kEarly},
        {.name = "other.json", .time = kLatest, .otherIdentity = true}},
       {{.backup = "other.json"}},
       {},
       {"older.json",
        kAny,
        {},
        "the last apply, at 2026-04-01T00:00:00Z, saved its backup as {folder}/other.json, which "
        "is of another instrument; the newest backup is from *"}},
      {"the backup named is another serial number's: the newest only offered",
       {{.name = "older.json", .time = kEarly},
        {.name = "serial.json", .time = kLatest, .serial = "USBZV-v2B"}},
       {{.backup = "serial.json"}},
       {},
       {"older.json",
        kAny,
        {},
        "the last apply, at 2026-04-01T00:00:00Z, saved its backup as {folder}/serial.json, which "
        "is of serial number \"USBZV-v2B\"; the newest backup is from *"}},
  };
}

// ValuesIn copies the rows, so the temporary vector may go. The copies still point at the names
// and other texts, which is fine only as long as those are string literals.
INSTANTIATE_TEST_SUITE_P(Folder, OfInstrument, testing::ValuesIn(OfInstrumentRows()),
                         [](const auto& param) {
                           // googletest accepts only letters, digits and underscores in a test
                           // name and wants each name once in a suite, so two rows have to differ
                           // in more than what TestName drops or replaces.
                           return servicestest::TestName(param.param.name);
                         });

}  // namespace

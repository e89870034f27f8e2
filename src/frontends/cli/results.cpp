// The results of a command: exit codes, the output streams, one instrument's result and its
// renderings, and the run over the chosen instruments.
#include "results.h"

#include <algorithm>
#include <array>
#include <cstdio>
#include <exception>
#include <iostream>
#include <mutex>
#include <string>
#include <vector>

#include "audit_log.h"
#include "conf_file.h"
#include "platform.h"
#include "terminal_text.h"
#include "usb_base.h"

namespace cli {

// Carries a command from its chosen instruments to its exit code, with the output and text helpers
// it needs on the way. ForEachDevice has RunOneDevice fill one DeviceResult per target, logs each
// as it ends, then renders them through ResultJson and reduces their codes with WorseExit. Say,
// Error and Log share one lock, taken per line. Error prints its text as given, so callers here
// put the program's name in front themselves.
const char* const kProgramName = "zoconfig-cli";
const char* const kProgramVersion = ZO_VERSION;
const char* const kProgramCommit = ZO_COMMIT;

// ---- Exit codes ---------------------------------------------------------------------------------

namespace {

// The severity ranks a code apart from its number, so a higher code need not be a worse one.
struct ExitCodeRow {
  int code;
  int severity;
  const char* help;
};

// Each row of the table in cli.h expands to one initializer followed by a comma, and the array's
// size is deduced, so a new row there needs no change here. The name is not used in this
// expansion.
constexpr std::array kExitCodes = {
#define ZO_CLI_EXIT_ROW(name, code, severity, help) ExitCodeRow{code, severity, help},
    ZO_CLI_EXIT_CODES(ZO_CLI_EXIT_ROW)
#undef ZO_CLI_EXIT_ROW
};

int Severity(int code) {
  for (const ExitCodeRow& row : kExitCodes) {
    if (row.code == code) return row.severity;
  }
  // This outranks the known codes only while the severities in the table stay below the number of
  // rows.
  return static_cast<int>(kExitCodes.size());  // unknown: the worst of all
}

}  // namespace

// On equal severity the first argument stays, so in a running maximum the code met earlier is
// kept.
int WorseExit(int a, int b) { return Severity(a) >= Severity(b) ? a : b; }

std::vector<int> ExitCodesWorstFirst() {
  std::vector<ExitCodeRow> rows(kExitCodes.begin(), kExitCodes.end());
  // std::sort is not stable: codes of equal severity may come out in either order.
  std::sort(rows.begin(), rows.end(),
            [](const ExitCodeRow& a, const ExitCodeRow& b) { return a.severity > b.severity; });
  std::vector<int> codes;
  codes.reserve(rows.size());
  for (const ExitCodeRow& row : rows) codes.push_back(row.code);
  return codes;
}

std::string ExitCodeHelp() {
  std::string text = "Exit codes:";
  for (const ExitCodeRow& row : kExitCodes) {
    // The row of kExitOk is joined with a space and the others with a comma, so the sentence reads
    // properly only with that row first in the table.
    text += (row.code == kExitOk ? " " : ", ") + std::to_string(row.code) + " " + row.help;
  }
  return text + ".";
}

// ---- The output streams -------------------------------------------------------------------------

// Sessions on several threads (--all) write whole lines, one at a time.
void Output::Say(const std::string& line) const {
  // With --json no human lines are printed, which keeps them out of the document's way on stdout.
  if (options_.json) return;
  const std::lock_guard<std::mutex> guard(SharedOutputLock());
  std::cout << TerminalText(line) << '\n';
}

// Does not look at the options, so errors reach stderr with --json too.
void Output::Error(const std::string& line) {
  const std::lock_guard<std::mutex> guard(SharedOutputLock());
  std::cerr << TerminalText(line) << '\n';
}

void Output::Log(const Json& entry) const {
  if (options_.logFile.empty()) return;
  const std::lock_guard<std::mutex> guard(SharedOutputLock());
  try {
    // The -1 keeps the entry on one line, true escapes non-ASCII characters, and the replace
    // handler swaps invalid UTF-8 for a replacement character where dump would otherwise throw.
    plat::AppendLineToFile(options_.logFile,
                           entry.dump(-1, ' ', true, Json::error_handler_t::replace));
  } catch (const std::exception& e) {
    // Written straight to stderr: Error would lock the same mutex again while this function's
    // guard still holds it.
    std::cerr << kProgramName << ": cannot write the log: " << TerminalText(e.what()) << '\n';
  }
}

// ---- Text helpers -------------------------------------------------------------------------------

std::string Hex2(unsigned v) {
  char text[8];
  // The mask keeps the low byte, so the text has exactly two digits: 0x1a5 gives "a5" and 7 gives
  // "07".
  static_cast<void>(std::snprintf(text, sizeof text, "%02x", v & 0xFF));
  return text;
}

std::string YesNo(bool v) { return v ? "yes" : "no"; }

Json FlagsJson(const ConfFlags& f) {
  return Json{{"flag1", f.flag1}, {"flag2", f.flag2}, {"flag3", f.flag3}, {"flag4", f.flag4}};
}

// Four bytes from offset 8, the ones RunDump reads as two words with the low byte first: 01 02
// there makes the option word 0x0201.
std::string Bytes8To11(const zo::Block& b) { return zo::HexBytes(b.data() + 8, 4); }

Json PieceJson(const zo::PieceSet& pieces) {
  // Starting from an explicit array makes an empty set render as [] and not as null.
  Json list = Json::array();
  for (const int p : zo::PieceList(pieces)) list.push_back(p);
  return list;
}

std::string PieceText(const zo::PieceSet& pieces) { return zo::PieceText(pieces, "-"); }

zo::Backup BackupOf(const zo::Session& session, const zo::Block& block) {
  zo::Backup backup;
  backup.serial = session.Serial();
  backup.firmware = session.Firmware();
  // The time is that of this call, not of the moment the block was read.
  backup.time = plat::CurrentTimeText();
  backup.program = std::string(kProgramName) + " " + kProgramVersion;
  backup.bytes = block;
  // A target chosen in another way leaves the backup's index as it was constructed.
  if (session.Chosen().kind == zo::Target::Kind::kIndex) backup.index = session.Chosen().index;
  return backup;
}

int CheckBackupFile(const Options& options) {
  if (options.backupFile.empty() || options.noBackup) return kExitOk;
  const std::string& file = options.backupFile;
  // Comes before the test for an existing file because --overwrite-backup must not lift it:
  // writing the backup would destroy the data about to be restored.
  if (!options.restoreFile.empty() &&
      (file == options.restoreFile || plat::SameFile(file, options.restoreFile))) {
    Output::Error(std::string(kProgramName) + ": --backup " + file +
                  " is the backup being restored; name another file");
    return kExitFile;
  }
  // Without --overwrite-backup a file that is already there ends the command with kExitFile.
  if (!options.overwriteBackup && plat::FileExists(file)) {
    Output::Error(std::string(kProgramName) + ": --backup " + file +
                  " exists already; nothing written (--overwrite-backup replaces it)");
    return kExitFile;
  }
  return kExitOk;
}

// ---- One instrument's result --------------------------------------------------------------------

namespace {

Json DeviceJson(const DeviceId& d) {
  Json j;
  j["serial"] = d.serial;
  j["index"] = d.index ? Json(*d.index) : Json(nullptr);
  j["description"] = d.description;
  return j;
}

// With index 2 and serial KR7N2P64 the label is "[index 2 serial KR7N2P64] "; without an index it
// starts at "serial".
std::string LabelOf(const DeviceId& device) {
  std::string label = "[";
  if (device.index) label += "index " + std::to_string(*device.index) + " ";
  return label + "serial " + device.serial + "] ";
}

DeviceId IdOf(const zo::Target& target) {
  return DeviceId{
      target.serial,
      target.kind == zo::Target::Kind::kIndex ? std::optional(target.index) : std::nullopt, ""};
}

}  // namespace

Json ResultJson(const DeviceResult& r) {
  Json j;
  j["device"] = DeviceJson(r.device);
  if (r.firmware) j["firmware"] = *r.firmware;
  j["outcome"] = r.outcome;
  if (r.message) j["message"] = *r.message;
  // Merged after the fixed keys and before "exit_code": a body's field can replace the outcome or
  // the message in the entry, but not the exit code.
  for (const auto& [key, value] : r.fields.items()) j[key] = value;
  j["exit_code"] = r.exitCode;
  return j;
}

Json AuditLine(const Options& options, const DeviceResult& r) {
  // The line is the core's, the same the window writes.
  const auto text = [&r](const char* key) -> std::optional<std::string> {
    // Testing the type as well as the key lets a body store null for an unknown value without
    // making the audit line throw.
    if (!r.fields.contains(key) || !r.fields[key].is_string()) return std::nullopt;
    return r.fields[key].get<std::string>();
  };
  zo::AuditRecord record;
  record.command = options.command;
  record.serial = r.device.serial;
  record.index = r.device.index;
  record.description = r.device.description;
  record.firmware = r.firmware;
  record.before8To11 = text("before_8_11");
  record.after8To11 = text("after_8_11");
  record.outcome = r.outcome;
  record.exitCode = r.exitCode;
  // Presence and text are kept apart, so a "backup" field set to null is still recorded as known.
  record.backupKnown = r.fields.contains("backup");
  record.backup = text("backup");
  return zo::AuditLine(record);
}

std::string Label(const Options& options, const DeviceId& device) {
  return options.all ? LabelOf(device) : "";
}

void SayError(const Options& options, const DeviceResult& r, const std::string& text) {
  Output::Error(std::string(kProgramName) + ": " + Label(options, r.device) + text);
}

// ---- A command over the chosen instruments ------------------------------------------------------

namespace {

// One instrument's session: opens it, runs the body and fills in the result. Raises nothing.
void RunOneDevice(const Options& options, const zo::Target& target, DeviceResult& r,
                  const DeviceBody& body) {
  // Gives the result an identity first, so the handlers below can name the instrument even if the
  // session could not be constructed.
  r.device = IdOf(target);
  try {
    zo::Session session(target, options.traceFile);
    std::string why;
    const bool open = session.Open(why);
    // Taken whether or not the open succeeded, so that the error below is labelled with the
    // session's serial.
    r.device.serial = session.Serial();
    r.device.description = session.Info().description;
    if (!open) {
      r.exitCode = kExitNoDevice;
      r.outcome = "no_device";
      r.message = why;
      SayError(options, r, "instrument not available: " + why);
      return;
    }
    r.firmware = session.Firmware();
    try {
      // An exception from the body ends only this instrument's work; fields it had already set
      // stay in the result and are still rendered.
      r.exitCode = body(session, r);
    } catch (const std::exception& e) {
      r.exitCode = kExitFailed;
      r.outcome = "error";
      r.message = e.what();
      SayError(options, r, e.what());
    }
  } catch (...) {
    // Whatever went wrong outside the command's own steps (the session's set-up or end): this
    // instrument's result says so, and the others go on.
    r.exitCode = kExitFailed;
    r.outcome = "error";
    r.message = "unexpected error in the instrument's session";
    Output::Error(std::string(kProgramName) + ": " + LabelOf(r.device) +
                  "unexpected error in the instrument's session");
  }
}

}  // namespace

int ForEachDevice(const Options& options, Output& out, const DeviceBody& body) {
  std::string failure;
  const std::vector<zo::Target> targets =
      zo::ChooseTargets(zo::TargetChoice{options.serial, options.index, options.all}, failure);
  int worst = kExitOk;
  if (targets.empty()) {
    Output::Error(std::string(kProgramName) + ": " + failure);
    // Kept through the rest of the function, since with no results there is no other code to
    // compare it with.
    worst = kExitNoDevice;
  }
  // One element per target, made before any session starts: sessions on different threads then
  // write to separate elements without a lock.
  std::vector<DeviceResult> results(targets.size());
  zo::RunSessions(targets.size(), options.all, [&](std::size_t i) {
    RunOneDevice(options, targets[i], results[i], body);
    // Log reports its own append errors; this catch also covers building the audit line, so that
    // no such error leaves a session's callback.
    try {
      out.Log(AuditLine(options, results[i]));
    } catch (const std::exception& e) {
      Output::Error(std::string(kProgramName) + ": cannot write the log: " + e.what());
    }
  });
  Json list = Json::array();
  int failed = 0;
  for (const DeviceResult& r : results) {
    // An instrument with pending changes is not counted as failed, though its code still takes
    // part in the worst exit code.
    if (r.exitCode != kExitOk && r.exitCode != kExitChangesPending) ++failed;
    worst = WorseExit(worst, r.exitCode);
    list.push_back(ResultJson(r));
  }
  out.document["devices"] = list;
  if (options.all) {
    out.document["summary"] = Json{{"devices", targets.size()}, {"failed", failed}};
    out.Say(std::to_string(targets.size()) + " instrument(s), " + std::to_string(failed) +
            " failed");
  }
  return worst;
}

// ---- The configuration file ---------------------------------------------------------------------

std::string ConfPath(const Options& options) {
  // A path from --conf is used as given. Otherwise the name is appended with no separator, so the
  // folder text must already end in one.
  if (!options.confFile.empty()) return options.confFile;
  return ExeFolderOf(plat::ExecutablePath(), plat::PathSeparator()) + kConfFileName;
}

bool LoadFlags(const Options& options, Output& out, ConfFlags& flags) {
  const std::string path = ConfPath(options);
  // Recorded before the tests, so the document names the file even when it is missing or cannot be
  // read.
  out.document["configuration_file"] = path;
  // Tested apart from decoding so that a missing file gets an outcome of its own.
  if (!plat::FileExists(path)) {
    Output::Error(std::string(kProgramName) + ": configuration file not found: " + path);
    out.document["outcome"] = "configuration_file_missing";
    return false;
  }
  try {
    // The assignment happens only after decoding and conversion have both succeeded; on failure
    // the caller's flags keep their former values.
    flags = ConfFlagsOf(DecodeConfFile(path));
  } catch (const std::exception& e) {
    Output::Error(std::string(kProgramName) + ": " + e.what());
    out.document["outcome"] = "configuration_file_unreadable";
    return false;
  }
  out.document["wanted_flags"] = FlagsJson(flags);
  return true;
}

}  // namespace cli

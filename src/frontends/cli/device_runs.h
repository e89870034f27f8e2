// What the commands share inside the program: one instrument's result and its renderings (the
// human lines, the JSON document's entry, the audit line), the run of a command over the chosen
// instruments, and small text helpers.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "cli.h"
#include "files/audit_log.h"
#include "files/backup.h"
#include "instrument/board_ops.h"
#include "services/session.h"
#include "services/write_session.h"

namespace cli {

// The instrument a result is about.
struct DeviceId {
  std::string serial;
  std::optional<uint32_t> index;  // set when it was opened by index
  std::string description;
  std::string location;  // where it is attached; "" when not known
};

// One instrument's result of a command.
struct DeviceResult {
  DeviceId device;
  std::string outcome;                  // "ok", "applied", "no_device", ...
  std::optional<std::string> message;   // the reason, on failure
  std::optional<std::string> firmware;  // once signed on
  Json fields = Json::object();         // the command's own fields, in the document's order
  int exitCode = kExitFailed;
  // A write session's own audit record (the core's); other commands' lines are made of the
  // fields.
  std::optional<zo::AuditRecord> audit;
};

// The renderings of a result: the entry of the JSON document's "devices", and the audit line.
Json ResultJson(const DeviceResult& r);
Json AuditLine(const Options& options, const DeviceResult& r);
// The label of a result's human lines with --all ("[index 2 serial KR7N2P64] "), else "".
std::string Label(const Options& options, const DeviceId& device);
// An error line on stderr: the program's name, the label and the text.
void SayError(const Options& options, const DeviceResult& r, const std::string& text);

// Runs body(session, result) for each chosen instrument, with --all each on a thread of its own,
// once it is open and signed on; collects the results in listing order, writes one audit line per
// instrument as its session ends, and returns the worst exit code. A body returns the exit code.
using DeviceBody = std::function<int(zo::Session&, DeviceResult&)>;
int ForEachDevice(const Options& options, Output& out, const DeviceBody& body);

// The configuration file named by --conf, else Tolvane.conf beside the program.
std::string ConfPath(const Options& options);
// Reads the flags; false (with the error reported) when the file is missing or unreadable.
bool LoadFlags(const Options& options, Output& out, ConfFlags& flags);

std::string Hex2(unsigned v);
std::string YesNo(bool v);
Json FlagsJson(const ConfFlags& f);
Json PieceJson(const zo::PieceSet& pieces);
std::string PieceText(const zo::PieceSet& pieces);
// Who writes through the session's instrument: this program, the instrument as it was found.
zo::Writer WriterOf(const zo::Session& session);
// An error's text for the user; a backup problem gets this program's words for what to do.
std::string ProblemText(const std::exception& e);
// The checks of --backup before any instrument is opened: a file that exists is refused unless
// --overwrite-backup, and the backup being restored always. kExitOk, or the exit code (told).
int CheckBackupFile(const Options& options);

}  // namespace cli

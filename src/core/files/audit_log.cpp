/*
 * Turns the record of a write session into one JSON line of the log, and such a line back into a
 * record. AuditLine builds the object, AuditLineText makes it text, and ParseAuditLine reverses
 * both, giving up on a line only when it cannot tell what was done, to which instrument and how it
 * ended. Outcomes travel as names from a single table used in both directions, so a name changed
 * there makes lines already written unreadable.
 */
#include "files/audit_log.h"

#include <algorithm>
#include <array>
#include <cstddef>
#include <exception>

#include "files/json_text.h"
#include "platform.h"

namespace zo {
namespace {

// In the enum's order.
constexpr std::array<const char*, 12> kOutcomeNames = {
    "applied",          "restored",      "written_unverified", "unchanged",
    "read_failed",      "backup_failed", "rolled_back",        "partly_written",
    "link_out_of_step", "refused",       "no_backup",          "writing"};
// The size is tied to kWriting, so that enumerator has to stay the last one. An outcome added
// before it without a name here stops the build; the order of the names is not checked.
static_assert(kOutcomeNames.size() == static_cast<std::size_t>(Outcome::kWriting) + 1);

}  // namespace

const char* OutcomeName(Outcome outcome) {
  const auto at = static_cast<std::size_t>(outcome);
  // A number outside the enum, even a negative one, which becomes huge as a size_t, gives "error".
  // OutcomeNamed does not know that text, so such a line would not be read back.
  if (at >= kOutcomeNames.size()) return "error";
  return kOutcomeNames[at];  // cppcheck-suppress CastIntegerToAddressAtReturn ; a text of the table
}

std::optional<Outcome> OutcomeNamed(std::string_view name) {
  // The string_view makes this a comparison of characters, not of pointers. "restored" is found at
  // place 1, which is Outcome::kRestored.
  const auto* const at = std::find(kOutcomeNames.begin(), kOutcomeNames.end(), name);
  if (at == kOutcomeNames.end()) return std::nullopt;
  return static_cast<Outcome>(at - kOutcomeNames.begin());
}

bool ChangesInstrument(Outcome outcome) {
  switch (outcome) {
    case Outcome::kApplied:
    case Outcome::kRestored:
    case Outcome::kWrittenUnverified:
    case Outcome::kPartlyWritten:
    case Outcome::kLinkOutOfStep:
    case Outcome::kWriting:  // it may have written before the program was stopped
      return true;
    case Outcome::kUnchanged:
    case Outcome::kReadFailed:
    case Outcome::kBackupFailed:
    case Outcome::kRolledBack:
    case Outcome::kRefused:
    case Outcome::kNoBackup:
      break;
  }
  return false;
}

nlohmann::ordered_json AuditLine(const AuditRecord& record) {
  using Json = nlohmann::ordered_json;
  // An empty optional is written as null, so the key is still there for whoever reads the line.
  const auto text = [](const std::optional<std::string>& v) { return v ? Json(*v) : Json(); };
  Json line;
  line["time"] = plat::CurrentTimeText();
  line["command"] = record.command;
  line["device"] = Json{{"serial", record.serial},
                        {"index", record.index ? Json(*record.index) : Json()},
                        {"description", record.description},
                        {"location", record.location.empty() ? Json() : Json(record.location)}};
  line["firmware"] = text(record.firmware);
  // Unlike the firmware, an unknown fingerprint leaves its key out altogether.
  if (record.fingerprint) line["fingerprint"] = *record.fingerprint;
  line["before_8_11"] = text(record.before8To11);
  line["after_8_11"] = text(record.after8To11);
  line["outcome"] = OutcomeName(record.outcome);
  line["exit_code"] = record.exitCode ? Json(*record.exitCode) : Json();
  if (record.backupKnown) line["backup"] = text(record.backup);
  if (record.backupError) line["backup_error"] = *record.backupError;
  if (!record.session.empty()) line["session"] = record.session;
  return line;
}

std::string AuditLineText(const nlohmann::ordered_json& line) { return JsonText(line, -1, true); }

std::optional<AuditEntry> ParseAuditLine(std::string_view line) {
  nlohmann::json j;
  try {
    j = ParseJsonText(line);
  } catch (const std::exception&) {
    return std::nullopt;
  }
  if (!j.is_object()) return std::nullopt;
  // A missing key, a null and a value of another type all give none, so optional members never
  // make a line fail.
  const auto text = [](const nlohmann::json& object,
                       const char* key) -> std::optional<std::string> {
    const auto at = object.find(key);
    if (at == object.end() || !at->is_string()) return std::nullopt;
    return at->get<std::string>();
  };
  const auto device = j.find("device");
  if (device == j.end() || !device->is_object()) return std::nullopt;
  const std::optional<std::string> command = text(j, "command");
  const std::optional<std::string> serial = text(*device, "serial");
  const std::optional<std::string> outcomeName = text(j, "outcome");
  const std::optional<Outcome> outcome =
      outcomeName ? OutcomeNamed(*outcomeName) : std::optional<Outcome>();
  if (!command || !serial || !outcome) return std::nullopt;
  AuditEntry entry;
  entry.time = text(j, "time").value_or("");
  AuditRecord& r = entry.record;
  r.command = *command;
  r.serial = *serial;
  r.outcome = *outcome;
  r.description = text(*device, "description").value_or("");
  r.location = text(*device, "location").value_or("");
  // The range is tested on 64 bits before narrowing: 4294967296 would otherwise become index 0.
  // Null, negative and fractional values leave the index unset.
  if (const auto index = device->find("index"); index != device->end() &&
                                                index->is_number_unsigned() &&
                                                index->get<uint64_t>() <= UINT32_MAX) {
    r.index = index->get<uint32_t>();
  }
  r.firmware = text(j, "firmware");
  r.fingerprint = text(j, "fingerprint");
  r.before8To11 = text(j, "before_8_11");
  r.after8To11 = text(j, "after_8_11");
  // A null counts as contained, which keeps "no backup was made" apart from "this command makes no
  // backups".
  r.backupKnown = j.contains("backup");
  r.backup = text(j, "backup");
  r.session = text(j, "session").value_or("");
  return entry;
}

}  // namespace zo

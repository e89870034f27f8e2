#include "files/audit_log.h"

#include "files/json_text.h"
#include "platform.h"

namespace zo {

nlohmann::ordered_json AuditLine(const AuditRecord& record) {
  using Json = nlohmann::ordered_json;
  const auto text = [](const std::optional<std::string>& v) { return v ? Json(*v) : Json(); };
  Json line;
  line["time"] = plat::CurrentTimeText();
  line["command"] = record.command;
  line["device"] = Json{{"serial", record.serial},
                        {"index", record.index ? Json(*record.index) : Json()},
                        {"description", record.description},
                        {"location", record.location.empty() ? Json() : Json(record.location)}};
  line["firmware"] = text(record.firmware);
  if (record.fingerprint) line["fingerprint"] = *record.fingerprint;
  line["before_8_11"] = text(record.before8To11);
  line["after_8_11"] = text(record.after8To11);
  line["outcome"] = record.outcome;
  line["exit_code"] = record.exitCode ? Json(*record.exitCode) : Json();
  if (record.backupKnown) line["backup"] = text(record.backup);
  if (record.backupError) line["backup_error"] = *record.backupError;
  return line;
}

std::string AuditLineText(const nlohmann::ordered_json& line) { return JsonText(line, -1, true); }

}  // namespace zo

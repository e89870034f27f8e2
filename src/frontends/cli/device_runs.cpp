// One instrument's result of a command and its renderings (the entry of the JSON document, the
// audit line), and the run of a command over the chosen instruments.
#include "device_runs.h"

#include <exception>
#include <map>
#include <string>
#include <vector>

#include "files/audit_log.h"
#include "instrument/usb_base.h"

namespace cli {

// Runs a command body over the chosen instruments and turns each outcome into JSON, an audit line
// and text. ForEachDevice picks the targets and gives each one a slot in a results vector;
// RunOneDevice opens the session, calls the body and fills that slot, and the audit line follows
// at once. The JSON list, the exit code and the shared-fingerprint notes are made after all
// sessions have returned. Bodies pass data by key: "before_8_11", "after_8_11", "backup" and
// "fingerprint" are read back here, so a renamed key silently drops out of the log or the
// grouping.
zo::Writer WriterOf(const zo::Session& session) {
  zo::Writer writer;
  writer.program = std::string(kProgramName) + " " + kProgramVersion;
  writer.serial = session.Serial();
  writer.description = session.Info().description;
  writer.firmware = session.Firmware();
  if (session.Chosen().kind == zo::Target::Kind::kIndex) writer.index = session.Chosen().index;
  writer.location = session.Location();
  return writer;
}

// ---- One instrument's result --------------------------------------------------------------------

namespace {

Json DeviceJson(const DeviceId& d) {
  Json j;
  j["serial"] = d.serial;
  // The key is written even without an index, as null, so a reader finds the same keys in each
  // entry.
  j["index"] = d.index ? Json(*d.index) : Json(nullptr);
  j["description"] = d.description;
  j["location"] = d.location.empty() ? Json() : Json(d.location);
  return j;
}

// Index 2 at location 1-3 with serial KR7N2P64 gives "[index 2 location 1-3 serial KR7N2P64] ";
// unknown parts drop out, and the closing space lets callers append their text directly.
std::string LabelOf(const DeviceId& device) {
  std::string label = "[";
  if (device.index) label += "index " + std::to_string(*device.index) + " ";
  if (!device.location.empty()) label += "location " + device.location + " ";
  return label + "serial " + device.serial + "] ";
}

// The description stays empty here, since it is read from the session later, in RunOneDevice.
DeviceId IdOf(const zo::Target& target) {
  return DeviceId{
      target.serial,
      target.kind == zo::Target::Kind::kIndex ? std::optional(target.index) : std::nullopt, "",
      target.location};
}

}  // namespace

Json ResultJson(const DeviceResult& r) {
  Json j;
  j["device"] = DeviceJson(r.device);
  if (r.firmware) j["firmware"] = *r.firmware;
  j["outcome"] = r.outcome;
  if (r.message) j["message"] = *r.message;
  // The body's fields land flat beside the fixed keys. A field named "outcome" or "message" would
  // replace the value set above, while "exit_code" is assigned afterwards and so wins over a field
  // of that name.
  for (const auto& [key, value] : r.fields.items()) j[key] = value;
  j["exit_code"] = r.exitCode;
  return j;
}

Json AuditLine(const Options& options, const DeviceResult& r) {
  // The line is the core's, the same the window writes; a write session made its record.
  zo::AuditRecord record;
  if (r.audit) {
    record = *r.audit;
  } else {
    // A missing key and a value that is no string both give nullopt; get<std::string>() on a JSON
    // null would throw.
    const auto text = [&r](const char* key) -> std::optional<std::string> {
      if (!r.fields.contains(key) || !r.fields[key].is_string()) return std::nullopt;
      return r.fields[key].get<std::string>();
    };
    record.serial = r.device.serial;
    record.index = r.device.index;
    record.description = r.device.description;
    record.location = r.device.location;
    record.firmware = r.firmware;
    record.before8To11 = text("before_8_11");
    record.after8To11 = text("after_8_11");
    // Tells a command that reported on a backup from one that did not: a "backup" field holding
    // null gives backupKnown true with no backup text.
    record.backupKnown = r.fields.contains("backup");
    record.backup = text("backup");
  }
  // Set for both kinds of record, replacing what a write session's own record held for the command
  // and the exit code.
  record.command = options.command;
  record.exitCode = r.exitCode;
  Json line = zo::AuditLine(record);
  // A command that is no write session ("ok", "changes_pending", "no_device", ...) names its own.
  if (!r.audit) line["outcome"] = r.outcome;
  return line;
}

std::string Label(const Options& options, const DeviceId& device) {
  return options.all ? LabelOf(device) : "";
}

void SayError(const Options& options, const DeviceResult& r, const std::string& text) {
  Output::Error(Label(options, r.device) + text);
}

// ---- A command over the chosen instruments ------------------------------------------------------

namespace {

// One instrument's session: opens it, runs the body and fills in the result. Raises nothing.
void RunOneDevice(const Options& options, const zo::Target& target, DeviceResult& r,
                  const DeviceBody& body) {
  // Done before anything can throw, so that a session that fails in its constructor still leaves a
  // result that names its instrument.
  r.device = IdOf(target);
  try {
    zo::Session session(target, options.traceFile);
    std::string why;
    const bool open = session.Open(why);
    // Read before the test of open, so the failure message carries the serial and description the
    // session has.
    r.device.serial = session.Serial();
    r.device.description = session.Info().description;
    // The location from the target stays unless the device was really opened, which can be so even
    // when Open returned false.
    if (session.Device().Opened) r.device.location = session.Location();
    if (!open) {
      r.exitCode = kExitNoDevice;
      r.outcome = "no_device";
      r.message = why;
      SayError(options, r, "instrument not available: " + why);
      return;
    }
    r.firmware = session.Firmware();
    // The inner try keeps the text of an error raised by the body; the outer one has only a
    // general message to give.
    try {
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
    // LabelOf rather than Label: the instrument is named here even without --all.
    Output::Error(LabelOf(r.device) + "unexpected error in the instrument's session");
  }
}

}  // namespace

namespace {

// The fingerprint of the block a session read first, where it read one.
std::string FingerprintOf(const DeviceResult& r) {
  // A write session's audit record comes first, then the field a body set. An empty string means
  // that no fingerprint is known.
  if (r.audit && r.audit->fingerprint) return *r.audit->fingerprint;
  if (r.fields.contains("fingerprint") && r.fields["fingerprint"].is_string()) {
    return r.fields["fingerprint"].get<std::string>();
  }
  return {};
}

// --all: instruments whose blocks share a fingerprint are marked, and told apart by location.
void MarkSharedFingerprints(const std::vector<DeviceResult>& results, Json& list,
                            const Output& out) {
  std::map<std::string, std::vector<std::size_t>> byFingerprint;
  for (std::size_t i = 0; i < results.size(); ++i) {
    // Results without a fingerprint are left out; they would otherwise all fall into one group
    // under "" and be reported as alike.
    if (std::string fingerprint = FingerprintOf(results[i]); !fingerprint.empty()) {
      byFingerprint[fingerprint].push_back(i);
    }
  }
  for (const auto& [fingerprint, shared] : byFingerprint) {
    if (shared.size() < 2) continue;
    std::string places;
    bool everyLocationKnown = true;
    for (const std::size_t i : shared) {
      // The same i serves results and list, which holds only while the caller builds list in the
      // order of results.
      list[i]["shared_fingerprint"] = true;
      const DeviceId& d = results[i].device;
      // One unknown location is enough to change the advice: "1-2" and an unknown one at index 3
      // read "instruments 1-2, index 3 share fingerprint ...", with the ending that says nothing
      // tells them apart.
      everyLocationKnown = everyLocationKnown && !d.location.empty();
      places += (places.empty() ? "" : ", ") +
                (d.location.empty() ? "index " + std::to_string(d.index.value_or(0)) : d.location);
    }
    std::string line = "instruments ";
    line += places;
    line += " share fingerprint ";
    line += fingerprint;
    line += everyLocationKnown ? ": only their USB locations tell them apart"
                               : ": the driver does not tell where each is attached, so nothing "
                                 "here tells them apart";
    out.Say(line);
  }
}

}  // namespace

int ForEachDevice(const Options& options, Output& out, const DeviceBody& body) {
  std::string failure;
  const std::vector<zo::Target> targets = zo::ChooseTargets(
      zo::TargetChoice{options.serial, options.index, options.all, options.location}, failure);
  int worst = kExitOk;
  if (targets.empty()) {
    Output::Error(failure);
    // With no target the steps below still run over nothing, so the document gets an empty
    // "devices" list and this code is returned.
    worst = kExitNoDevice;
  }
  // Sized before the sessions start: each one writes its own element, so the vector needs no lock
  // and never moves its elements under a running thread.
  std::vector<DeviceResult> results(targets.size());
  zo::RunSessions(targets.size(), options.all, [&](std::size_t i) {
    RunOneDevice(options, targets[i], results[i], body);
    try {
      out.Log(AuditLine(options, results[i]));
    } catch (const std::exception& e) {
      Output::Error(std::string("cannot write the log: ") + e.what());
    }
  });
  Json list = Json::array();
  int failed = 0;
  for (const DeviceResult& r : results) {
    // Pending changes are an answer, not a failure: they count towards the exit code but not
    // towards the failed total.
    if (r.exitCode != kExitOk && r.exitCode != kExitChangesPending) ++failed;
    worst = WorseExit(worst, r.exitCode);
    list.push_back(ResultJson(r));
  }
  // Must come before list is copied into the document, or the marks would be missing there.
  if (options.all) MarkSharedFingerprints(results, list, out);
  out.document["devices"] = list;
  if (options.all) {
    out.document["summary"] = Json{{"devices", targets.size()}, {"failed", failed}};
    out.Say(std::to_string(targets.size()) + " instrument(s), " + std::to_string(failed) +
            " failed");
  }
  return worst;
}

}  // namespace cli

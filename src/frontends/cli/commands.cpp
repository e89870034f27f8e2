// The commands that only look: list, info, dump, plan, and the doctor. Each runs the core's
// sessions and operations and renders what they found.
#include <array>
#include <cstdio>
#include <exception>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "device_runs.h"
#include "platform.h"
#include "services/backup_store.h"
#include "services/doctor.h"

namespace cli {

using zo::Block;

// ---- list ---------------------------------------------------------------------------------------

namespace {

// An instrument as the list shows it: whether it can be opened now, why not where the backend
// tells, and the fingerprint of its block.
struct Probed {
  std::string state = "error";
  std::string problem;
  std::string fingerprint;  // "" when it does not sign on or the read fails
};

// One open per instrument: the session that reads the fingerprint is the probe. A device that
// opens is free (signed on or not); one that does not is busy, or the driver's status says why.
Probed ProbeListed(const zo::ListedDevice& d, const Options& options) {
  Probed probed;
  try {
    zo::Session session(zo::Target{zo::Target::Kind::kIndex, d.serial, d.index, 0, d.location},
                        options.traceFile);
    std::string why;
    const bool signedOn = session.Open(why);
    const zo::Probe probe = zo::ProbeOf(session.Device());
    probed.state = zo::ProbeText(probe);
    probed.problem = probe.problem.text;
    if (probe.state != zo::ProbeState::kFree) return probed;
    Block block{};
    if (signedOn && zo::ReadBlock(session.Device(), block).ok) {
      probed.fingerprint = zo::Fingerprint(block);
    }
  } catch (const std::exception&) {
    // unknown, as for an instrument that does not answer
  }
  return probed;
}

// A text of the listing, null (JSON) or "-" (a line) when unknown.
Json OrNull(const std::string& text) { return text.empty() ? Json() : Json(text); }
const char* OrDash(const std::string& text) { return text.empty() ? "-" : text.c_str(); }

// Instruments of one fingerprint hold the same bytes outside 8 to 11: only where they are
// plugged in tells them apart. Marks them in the entries and their lines; returns a note per
// fingerprint shared that names their locations.
std::vector<std::string> MarkSharedFingerprints(Json& list, std::vector<std::string>& lines) {
  std::map<std::string, std::vector<std::size_t>> byFingerprint;
  for (std::size_t e = 0; e < list.size(); ++e) {
    if (list[e]["fingerprint"].is_string()) {
      byFingerprint[list[e]["fingerprint"].get<std::string>()].push_back(e);
    }
  }
  std::vector<std::string> notes;
  for (const auto& [fingerprint, entries] : byFingerprint) {
    if (entries.size() < 2) continue;
    std::string places;
    bool everyLocationKnown = true;
    for (const std::size_t e : entries) {
      list[e]["shared_fingerprint"] = true;
      lines[e] += "  (same fingerprint)";
      const Json& at = list[e]["location"];
      everyLocationKnown = everyLocationKnown && at.is_string();
      places += (places.empty() ? "" : ", ") +
                (at.is_string() ? at.get<std::string>() : "index " + list[e]["index"].dump());
    }
    std::string note = "instruments ";
    note += places;
    note += " share fingerprint ";
    note += fingerprint;
    note += everyLocationKnown ? ": choose one with --location"
                               : ": the driver does not tell where each is attached, so nothing "
                                 "here tells them apart; leave only one of them plugged in";
    notes.push_back(std::move(note));
  }
  return notes;
}

}  // namespace

int RunList(const Options& options, Output& out) {
  std::string failure;
  std::vector<zo::ListedDevice> devices;
  try {
    devices = zo::ListDevices(failure);
  } catch (const std::exception& e) {
    failure = e.what();
  }
  if (!failure.empty()) {
    Output::Error(failure);
    out.document["outcome"] = "no_device";
    return kExitNoDevice;
  }
  Json list = Json::array();
  std::vector<std::string> lines;
  out.Say(
      "index  serial            location      description                       instrument  "
      "state      fingerprint");
  for (const zo::ListedDevice& d : devices) {
    // Only an instrument is opened: an open through the serial driver raises DTR and RTS, which
    // resets many boards, so a device that is not ours is listed from its descriptor alone.
    const bool instrument = zo::IsInstrument(d.serial, options.serial);
    const Probed probed = instrument ? ProbeListed(d, options) : Probed{"not probed", "", ""};
    const std::string& state = probed.state;
    const std::string& problem = probed.problem;
    const std::string& fingerprint = probed.fingerprint;
    Json entry{{"index", d.index},
               {"serial", d.serial},
               {"location", OrNull(d.location)},
               {"description", d.description},
               {"instrument", instrument},
               {"state", state},
               {"fingerprint", OrNull(fingerprint)}};
    if (!problem.empty()) entry["problem"] = problem;
    list.push_back(entry);
    char line[256];
    static_cast<void>(std::snprintf(line, sizeof line, "%-6u %-17s %-13s %-33s %-11s %-10s %s",
                                    d.index, d.serial.c_str(), OrDash(d.location),
                                    d.description.c_str(), instrument ? "yes" : "no", state.c_str(),
                                    OrDash(fingerprint)));
    // The reason says more than "busy" where the backend tells it (the program holding the port).
    lines.push_back(problem.empty() ? std::string(line) : line + ("  " + problem));
  }
  const std::vector<std::string> notes = MarkSharedFingerprints(list, lines);
  for (const std::string& line : lines) out.Say(line);
  for (const std::string& note : notes) out.Say(note);
  out.document["devices"] = list;
  if (devices.empty()) out.Say("(no FTDI device attached)");
  out.Log(Json{{"time", plat::CurrentTimeText()},
               {"command", "list"},
               {"devices", devices.size()},
               {"outcome", "ok"}});
  return kExitOk;
}

// ---- info ---------------------------------------------------------------------------------------

int RunInfo(const Options& options, Output& out) {
  return ForEachDevice(options, out, [&](zo::Session& s, DeviceResult& r) {
    const tUSBbase& d = s.Device();
    r.outcome = "ok";
    r.fields["signon"] = d.GetStatusText();
    r.fields["chip_type"] = s.Info().chipType;
    r.fields["usb_id"] = s.Info().id;
    r.fields["low_power_command"] = d.LowPowerCommand();
    r.fields["programming_mode"] = false;
    const std::string label = Label(options, r.device);
    out.Say(label + "serial:            " + s.Serial());
    out.Say(label + "description:       " + s.Info().description);
    out.Say(label + "location:          " + (r.device.location.empty() ? "-" : r.device.location));
    out.Say(label + "sign-on:           " + d.GetStatusText());
    out.Say(label + "firmware:          " + s.Firmware());
    out.Say(label + "low-power command: 0x" + Hex2(d.LowPowerCommand()));
    out.Say(label + "programming mode:  no");
    return int{kExitOk};
  });
}

namespace {

// Reads the instrument's block for a command that only shows it; a failed read is recorded in
// the device's result and told on stderr.
bool ReadBlockOrSay(const Options& options, zo::Session& s, DeviceResult& r, Block& block) {
  const zo::ExchangeOutcome read = zo::ReadBlock(s.Device(), block);
  if (read.ok) return true;
  r.outcome = zo::OutcomeName(zo::Outcome::kReadFailed);
  r.message = read.detail;
  SayError(options, r, "reading the board data failed: " + read.detail);
  return false;
}

}  // namespace

// ---- dump ---------------------------------------------------------------------------------------

int RunDump(const Options& options, Output& out) {
  if (options.all && !options.output.empty()) {
    Output::Error("-o names one file; use it without --all");
    out.document["outcome"] = "usage_error";
    return kExitUsage;
  }
  // As --backup: a file that is there (a backup in the backup folder, say) is kept unless asked.
  if (!options.output.empty() && !options.overwriteBackup && plat::NameExists(options.output)) {
    Output::Error("-o " + options.output +
                  " exists already; nothing written (--overwrite-backup replaces it)");
    out.document["outcome"] = "output_file_unusable";
    return kExitFile;
  }
  return ForEachDevice(options, out, [&](zo::Session& s, DeviceResult& r) {
    Block block{};
    if (!ReadBlockOrSay(options, s, r, block)) return int{kExitNothingWritten};
    const std::string label = Label(options, r.device);
    const ConfFlags flags = zo::FlagsOfBlock(block);
    const unsigned option = block[8] | (block[9] << 8);
    const unsigned flagWord = block[10] | (block[11] << 8);
    r.outcome = "ok";
    r.fields["bytes"] = zo::HexBytes(block.data(), block.size());
    r.fields["before_8_11"] = zo::Bytes8To11(block);
    r.fields["option_word"] = option;
    r.fields["flag_word"] = flagWord;
    r.fields["flags"] = FlagsJson(flags);
    r.fields["fingerprint"] = zo::Fingerprint(block);
    for (std::size_t row = 0; row < zo::kBlockSize; row += 16) {
      char offset[16];
      static_cast<void>(std::snprintf(offset, sizeof offset, "%04zx: ", row));
      std::string line = label + offset;
      for (std::size_t i = 0; i < 16; ++i) line += Hex2(block[row + i]) + (i == 7 ? "  " : " ");
      out.Say(line);
    }
    char words[96];
    static_cast<void>(std::snprintf(words, sizeof words, "option word 0x%04x, flag word 0x%04x",
                                    option, flagWord));
    out.Say(label + words);
    out.Say(label + "flag1 " + YesNo(flags.flag1) + ", flag2 " + YesNo(flags.flag2) + ", flag3 " +
            YesNo(flags.flag3) + ", flag4 " + YesNo(flags.flag4));
    out.Say(label + "fingerprint " + zo::Fingerprint(block) + " (bytes 0-7 and 12-127)");
    if (!options.output.empty()) {
      zo::SaveBackupFile(
          zo::BackupRecord(WriterOf(s), block), options.output,
          options.overwriteBackup ? zo::ExistingFile::kReplace : zo::ExistingFile::kKeep);
      r.fields["backup"] = options.output;
      out.Say(label + "saved to " + options.output);
    }
    return int{kExitOk};
  });
}

// ---- plan ---------------------------------------------------------------------------------------

int RunPlan(const Options& options, Output& out) {
  ConfFlags wanted;
  if (!LoadFlags(options, out, wanted)) return kExitFile;
  return ForEachDevice(options, out, [&](zo::Session& s, DeviceResult& r) {
    Block block{};
    if (!ReadBlockOrSay(options, s, r, block)) return int{kExitNothingWritten};
    const std::string label = Label(options, r.device);
    const Block planned = zo::PlanBlock(block, wanted);
    const ConfFlags current = zo::FlagsOfBlock(block);
    r.fields["fingerprint"] = zo::Fingerprint(block);
    r.fields["current_flags"] = FlagsJson(current);
    r.fields["wanted_flags"] = FlagsJson(wanted);
    r.fields["before_8_11"] = zo::Bytes8To11(block);
    r.fields["after_8_11"] = zo::Bytes8To11(planned);
    const std::array<std::pair<const char*, std::pair<bool, bool>>, 4> rows = {{
        {"flag1", {current.flag1, wanted.flag1}},
        {"flag2", {current.flag2, wanted.flag2}},
        {"flag3", {current.flag3, wanted.flag3}},
        {"flag4", {current.flag4, wanted.flag4}},
    }};
    for (const auto& [name, values] : rows) {
      out.Say(label + name + ": current " + YesNo(values.first) + ", wanted " +
              YesNo(values.second));
    }
    Json changes = Json::array();
    for (std::size_t i = 0; i < zo::kBlockSize; ++i) {
      if (block[i] == planned[i]) continue;
      changes.push_back(Json{{"offset", i}, {"from", block[i]}, {"to", planned[i]}});
      out.Say(label + "byte " + std::to_string(i) + ": " + Hex2(block[i]) + " -> " +
              Hex2(planned[i]) + " (piece " + std::to_string(i / zo::kPieceSize) + ")");
    }
    r.fields["changes"] = changes;
    r.fields["pieces"] = PieceJson(zo::DifferingPieces(block, planned));
    if (changes.empty()) {
      r.outcome = zo::OutcomeName(zo::Outcome::kUnchanged);
      out.Say(label + "already as wanted");
      return int{kExitOk};
    }
    r.outcome = "changes_pending";
    out.Say(label + "changes pending");
    return int{kExitChangesPending};
  });
}

// ---- doctor -------------------------------------------------------------------------------------

int RunDoctor(const Options& options, const zo::BackupStore& backups, Output& out) {
  const std::vector<zo::CheckRow> rows = zo::DoctorChecks(zo::DoctorRequest{
      zo::TargetChoice{options.serial, options.index, options.all, options.location},
      ConfPath(options), options.traceFile, ", or name it with --conf", &backups});
  Json checks = Json::array();
  for (const zo::CheckRow& c : rows) {
    checks.push_back(Json{{"check", c.name},
                          {"verdict", plat::VerdictName(c.verdict)},
                          {"detail", c.detail},
                          {"fix", c.fix}});
    out.Say(std::string("[") + plat::VerdictName(c.verdict) + "] " + c.name + ": " + c.detail);
    if (!c.fix.empty() && c.verdict != plat::Verdict::kOk) out.Say("       fix: " + c.fix);
  }
  const bool allOk = zo::AllPassed(rows);
  out.document["checks"] = checks;
  out.document["outcome"] = allOk ? "ok" : "problems_found";
  if (!options.logFile.empty()) {
    out.Log(Json{{"time", plat::CurrentTimeText()},
                 {"command", "doctor"},
                 {"outcome", allOk ? "ok" : "problems_found"}});
  }
  return allOk ? kExitOk : kExitFailed;
}

}  // namespace cli

// The commands: each opens the chosen instruments as the window does, runs the core's
// operations and reports per device.
#include <array>
#include <cstdio>
#include <exception>
#include <iostream>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "D2XXUnit.h"
#include "backup.h"
#include "board_ops.h"
#include "cli.h"
#include "conf_file.h"
#include "errors.h"
#include "platform.h"
#include "usb_base.h"

namespace cli {

const char* const kProgramName = "zoconfig-cli";
const char* const kProgramVersion = ZO_VERSION;

namespace {

using zo::Block;

// ---- Output helpers -----------------------------------------------------------------------------

std::string Hex2(unsigned v) {
  char text[8];
  static_cast<void>(std::snprintf(text, sizeof text, "%02x", v & 0xFF));
  return text;
}

std::string YesNo(bool v) { return v ? "yes" : "no"; }

Json FlagsJson(const ConfFlags& f) {
  return Json{{"flag1", f.flag1}, {"flag2", f.flag2}, {"flag3", f.flag3}, {"flag4", f.flag4}};
}

std::string Bytes8To11(const Block& b) { return zo::HexBytes(b.data() + 8, 4); }

Json PieceJson(const zo::PieceSet& pieces) {
  Json list = Json::array();
  for (const int p : zo::PieceList(pieces)) list.push_back(p);
  return list;
}

std::string PieceText(const zo::PieceSet& pieces) {
  std::string text;
  for (const int p : zo::PieceList(pieces)) {
    if (!text.empty()) text += ", ";
    text += std::to_string(p) + " (bytes " + std::to_string(p * 32) + "-" +
            std::to_string(p * 32 + 31) + ")";
  }
  return text.empty() ? "none" : text;
}

std::string FirmwareText(double version) {
  char text[32];
  static_cast<void>(std::snprintf(text, sizeof text, "%.2f", version));
  return text;
}

// ---- Choosing and opening instruments
// -------------------------------------------------------------

struct Target {
  enum class Kind { kDefault, kSerial, kIndex } kind = Kind::kDefault;
  std::string serial;
  uint32_t index = 0;
};

bool IsInstrument(const std::string& serial, const Options& options) {
  if (options.serial) return serial == *options.serial;
  return serial == kSerialNumber1 || serial == kSerialNumber2;
}

// Every attached device: serial number and description by index.
struct Listed {
  uint32_t index = 0;
  std::string serial;
  std::string description;
};

std::vector<Listed> ListDevices(std::string& failure) {
  std::vector<Listed> devices;
  const FT_STATUS status = GetFTDeviceCount();
  if (status != kFtOk) {
    failure = FtStatusMessage("listing the devices: ", status);
    return devices;
  }
  const uint32_t count = UsbDeviceCount;
  for (uint32_t i = 0; i < count && i < 64; ++i) {
    Listed d;
    d.index = i;
    if (GetFTDeviceSerialNo(i) == kFtOk) d.serial = UsbDeviceName;
    if (GetFTDeviceDescription(i) == kFtOk) d.description = UsbDeviceName;
    devices.push_back(d);
  }
  return devices;
}

std::vector<Target> ChooseTargets(const Options& options, std::string& failure) {
  std::vector<Target> targets;
  if (options.all) {
    for (const Listed& d : ListDevices(failure)) {
      if (IsInstrument(d.serial, options)) {
        targets.push_back(Target{Target::Kind::kIndex, d.serial, d.index});
      }
    }
    if (targets.empty() && failure.empty()) failure = "no instrument is attached";
  } else if (options.serial) {
    targets.push_back(Target{Target::Kind::kSerial, *options.serial, 0});
  } else if (options.index) {
    targets.push_back(Target{Target::Kind::kIndex, {}, *options.index});
  } else {
    targets.push_back(Target{});
  }
  return targets;
}

// The chip's latency timer while a session runs: a reply then waits at most 2 ms in the chip
// instead of the driver's 16, and every exchange is that much shorter. 2 ms is the smallest value
// FTDI recommends (1 ms is one USB frame). The timer is put back at the close.
constexpr uint8_t kSessionLatencyMs = 2;

// One instrument, opened and signed on as the window does (with the latency timer lowered for
// the session); the session ends as the window's does (low-power request, then close, the timer
// put back just before the close) when this goes away.
class Session {
 public:
  Session(const Options& options, const Target& target)
      : target_(target), device_(std::make_unique<tUSBbase>()) {
    device_->TraceFile = options.traceFile;
    device_->SessionLatencyMs = kSessionLatencyMs;
  }
  ~Session() {
    if (signedOn_) {
      zo::EndSession(*device_);
    } else if (device_->Opened) {
      try {
        device_->CloseDriver();
      } catch (const std::exception&) {
        // nothing more can be done about it
      }
    }
  }
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;

  // Opens and signs on; false with the reason otherwise.
  bool Open(std::string& why) {
    try {
      switch (target_.kind) {
        case Target::Kind::kDefault:
          signedOn_ = device_->OpenDriver();
          break;
        case Target::Kind::kSerial:
          signedOn_ = device_->OpenDriverBySerial(target_.serial);
          break;
        case Target::Kind::kIndex:
          signedOn_ = device_->OpenDriverByIndex(target_.index);
          break;
      }
    } catch (const std::exception& e) {
      why = e.what();
      return false;
    }
    if (device_->Opened) {
      static_cast<void>(GetFTDeviceInfo(info_));  // a library without it leaves the info empty
    }
    if (!signedOn_) why = device_->GetStatusText();
    return signedOn_;
  }

  tUSBbase& Device() { return *device_; }
  std::string Serial() const { return info_.serial.empty() ? target_.serial : info_.serial; }
  const UsbDeviceInfo& Info() const { return info_; }
  std::string Firmware() const { return FirmwareText(device_->FirmwareVersion); }

  Json Describe() const {
    Json d;
    d["serial"] = Serial();
    if (target_.kind == Target::Kind::kIndex) {
      d["index"] = target_.index;
    } else {
      d["index"] = nullptr;
    }
    d["description"] = info_.description;
    return d;
  }

 private:
  Target target_;
  std::unique_ptr<tUSBbase> device_;
  UsbDeviceInfo info_;
  bool signedOn_ = false;
};

std::string Label(const Json& device) {
  std::string label = "[";
  if (!device["index"].is_null())
    label += "index " + std::to_string(device["index"].get<int>()) + " ";
  return label + "serial " + device["serial"].get<std::string>() + "] ";
}

// One instrument's session: opens it, runs body(session, result) and fills in the result;
// returns the instrument's exit code. Raises nothing.
template <typename Body>
int RunOneDevice(const Options& options, const Target& target, Json& r, Body& body) {
  int code = kExitOk;
  try {
    ThreadTransferBuffers();  // no memory for them: this instrument fails, here and cleanly
    Session session(options, target);
    std::string why;
    const bool open = session.Open(why);
    r["device"] = session.Describe();
    if (!open) {
      code = kExitNoDevice;
      r["outcome"] = "no_device";
      r["message"] = why;
      Output::Error(std::string(kProgramName) + ": " + (options.all ? Label(r["device"]) : "") +
                    "instrument not available: " + why);
    } else {
      r["firmware"] = session.Firmware();
      try {
        code = body(session, r);
      } catch (const std::exception& e) {
        code = kExitFailed;
        r["outcome"] = "error";
        r["message"] = e.what();
        Output::Error(std::string(kProgramName) + ": " + (options.all ? Label(r["device"]) : "") +
                      e.what());
      }
    }
  } catch (...) {
    // Whatever went wrong outside the command's own steps (the session's set-up or end): this
    // instrument's result says so, and the others go on.
    code = kExitFailed;
    if (!r.contains("device")) {
      r["device"] =
          Json{{"serial", target.serial},
               {"index", target.kind == Target::Kind::kIndex ? Json(target.index) : Json(nullptr)},
               {"description", ""}};
    }
    r["outcome"] = "error";
    r["message"] = "unexpected error in the instrument's session";
    Output::Error(std::string(kProgramName) + ": " + Label(r["device"]) +
                  "unexpected error in the instrument's session");
  }
  r["exit_code"] = code;
  return code;
}

// The audit line of one instrument's result.
Json AuditLine(const Options& options, const Json& r) {
  const auto field = [&r](const char* key) { return r.contains(key) ? r[key] : Json(nullptr); };
  Json line;
  line["time"] = plat::CurrentTimeText();
  line["command"] = options.command;
  line["device"] = field("device");
  line["firmware"] = field("firmware");
  line["before_8_11"] = field("before_8_11");
  line["after_8_11"] = field("after_8_11");
  line["outcome"] = field("outcome");
  line["exit_code"] = field("exit_code");
  if (r.contains("backup")) line["backup"] = r["backup"];
  return line;
}

// Runs body(session, result) for each chosen instrument, with --all each on a thread of its own
// (the driver layer's handle and buffers are per thread); collects the results and the summary in
// listing order and the worst exit code, and writes one audit line per device as its session
// ends.
template <typename Body>
int ForEachDevice(const Options& options, Output& out, Body body) {
  std::string failure;
  const std::vector<Target> targets = ChooseTargets(options, failure);
  int worst = kExitOk;
  if (targets.empty()) {
    Output::Error(std::string(kProgramName) + ": " + failure);
    worst = kExitNoDevice;
  }
  std::vector<Json> results(targets.size());
  std::vector<int> codes(targets.size(), kExitFailed);
  const bool reportFtErrors = ReportFtErrors;
  const auto run = [&](std::size_t i) noexcept {
    ReportFtErrors = reportFtErrors;  // each thread has its own
    codes[i] = RunOneDevice(options, targets[i], results[i], body);
    try {
      out.Log(AuditLine(options, results[i]));
    } catch (const std::exception& e) {
      Output::Error(std::string(kProgramName) + ": cannot write the log: " + e.what());
    }
  };
  if (options.all) {
    std::vector<std::thread> threads;
    threads.reserve(targets.size());
    for (std::size_t i = 0; i < targets.size(); ++i) {
      try {
        threads.emplace_back(run, i);
      } catch (const std::system_error&) {
        run(i);  // no thread to be had: this one here and now
      }
    }
    for (std::thread& t : threads) t.join();
  } else {
    for (std::size_t i = 0; i < targets.size(); ++i) run(i);
  }
  Json list = Json::array();
  int failed = 0;
  for (std::size_t i = 0; i < targets.size(); ++i) {
    if (codes[i] != kExitOk && codes[i] != kExitChangesPending) ++failed;
    worst = WorseExit(worst, codes[i]);
    list.push_back(std::move(results[i]));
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
  if (!options.confFile.empty()) return options.confFile;
  return ExeFolderOf(plat::ExecutablePath(), plat::PathSeparator()) + kConfFileName;
}

// Reads the flags; false (with the error reported) when the file is missing or unreadable.
bool LoadFlags(const Options& options, Output& out, ConfFlags& flags) {
  const std::string path = ConfPath(options);
  out.document["configuration_file"] = path;
  if (!plat::FileExists(path)) {
    Output::Error(std::string(kProgramName) + ": configuration file not found: " + path);
    out.document["outcome"] = "configuration_file_missing";
    return false;
  }
  try {
    flags = ConfFlagsOf(DecodeConfFile(path));
  } catch (const std::exception& e) {
    Output::Error(std::string(kProgramName) + ": " + e.what());
    out.document["outcome"] = "configuration_file_unreadable";
    return false;
  }
  out.document["wanted_flags"] = FlagsJson(flags);
  return true;
}

// ---- Backups
// ----------------------------------------------------------------------------------------

// Reads a whole small file.
std::string ReadSmallFile(const std::string& path) {
  plat::SharedReadFile file(path);
  std::string text;
  std::array<char, 4096> chunk{};
  for (std::size_t n; (n = file.Read(chunk.data(), chunk.size())) != 0;) {
    text.append(chunk.data(), n);
    if (text.size() > (1u << 20)) throw zo::BackupError("the file is too large for a backup");
  }
  file.Close();
  return text;
}

// The backup record of a block read from the session's instrument, stamped now.
zo::Backup BackupOf(const Session& session, const Block& block) {
  return zo::Backup{session.Serial(), session.Firmware(), plat::CurrentTimeText(),
                    std::string(kProgramName) + " " + kProgramVersion, block};
}

// Saves the block as a backup file (atomically), reads it back and checks it; returns the path,
// or raises with the reason.
std::string SaveBackup(const Options& options, const Session& session, const Block& block) {
  const zo::Backup backup = BackupOf(session, block);
  std::string path = options.backupFile;
  if (path.empty()) {
    const std::string folder = plat::UserBackupFolder();
    if (folder.empty()) {
      throw Exception("no backup folder is known (HOME is not set); name one with --backup");
    }
    plat::CreateFolders(folder);
    const std::string name = zo::BackupFileName(backup.serial, backup.time);
    const std::string stem = folder + plat::PathSeparator() + name.substr(0, name.size() - 5);
    // Never replace an earlier backup, nor one that another session of this run (an instrument
    // of the same serial number, at the same second) is about to write.
    static std::mutex namesLock;
    static std::set<std::string> namesTaken;
    const std::lock_guard<std::mutex> guard(namesLock);
    path = stem + ".json";
    for (int n = 2; plat::FileExists(path) || namesTaken.contains(path); ++n) {
      path = stem + "-" + std::to_string(n) + ".json";
    }
    namesTaken.insert(path);
  }
  plat::WriteFileAtomically(path, zo::BackupText(backup));
  // No backup, no write: the file must read back as what was meant.
  if (zo::ParseBackup(ReadSmallFile(path)).bytes != block)
    throw Exception("the backup file reads back different");
  return path;
}

// What a write session's report means for the user, the document and the exit code.
int ReportWrite(const Options& options, const Output& out, Json& r, const zo::WriteReport& w,
                const std::string& backupPath, const char* doneOutcome) {
  const std::string label = options.all ? Label(r["device"]) : "";
  r["before"] = zo::HexBytes(w.before.data(), w.before.size());
  r["wanted"] = zo::HexBytes(w.wanted.data(), w.wanted.size());
  r["after"] = w.afterKnown || w.result == zo::WriteResult::kUnchanged
                   ? Json(zo::HexBytes(w.after.data(), w.after.size()))
                   : Json(nullptr);
  r["before_8_11"] = Bytes8To11(w.before);
  r["after_8_11"] = w.afterKnown || w.result == zo::WriteResult::kUnchanged
                        ? Json(Bytes8To11(w.after))
                        : Json(nullptr);
  r["planned_pieces"] = PieceJson(w.planned);
  r["written_pieces"] = PieceJson(w.written);
  r["verified"] = w.verified;
  r["backup"] = backupPath.empty() ? Json(nullptr) : Json(backupPath);
  r["message"] = w.detail;
  switch (w.result) {
    case zo::WriteResult::kUnchanged:
      r["outcome"] = "unchanged";
      out.Say(label + "already as wanted: nothing written");
      return kExitOk;
    case zo::WriteResult::kWritten:
      r["outcome"] = w.verified ? doneOutcome : "written_unverified";
      out.Say(label + "wrote piece(s) " + PieceText(w.written) +
              (w.verified ? "; read back and verified" : "; not verified (--no-verify)"));
      if (!backupPath.empty()) out.Say(label + "backup: " + backupPath);
      return kExitOk;
    case zo::WriteResult::kReadFailed:
      r["outcome"] = "read_failed";
      Output::Error(std::string(kProgramName) + ": " + label + "reading the board data failed (" +
                    w.detail + "); nothing written");
      return kExitNothingWritten;
    case zo::WriteResult::kBackupFailed:
      r["outcome"] = "backup_failed";
      Output::Error(std::string(kProgramName) + ": " + label + "the backup could not be saved (" +
                    w.detail + "); nothing written");
      return kExitNothingWritten;
    case zo::WriteResult::kRolledBack:
      r["outcome"] = "rolled_back";
      Output::Error(std::string(kProgramName) + ": " + label + w.detail +
                    "; rolled back, instrument as before");
      return kExitRolledBack;
    case zo::WriteResult::kPartlyWritten:
    case zo::WriteResult::kOutOfStep:
      break;
  }
  const bool outOfStep = w.result == zo::WriteResult::kOutOfStep;
  r["outcome"] = outOfStep ? "link_out_of_step" : "partly_written";
  r["differing_pieces"] = PieceJson(w.differing);
  r["differing_known"] = w.differingKnown;
  std::string text = std::string(kProgramName) + ": " + label + w.detail +
                     (outOfStep ? "; link out of step, nothing more was sent: "
                                : "; the instrument is left partly written: ");
  text += w.differingKnown ? "pieces differing from before: " + PieceText(w.differing)
                           : "it could not be read back; pieces written: " + PieceText(w.differing);
  text += backupPath.empty()
              ? "; no backup was made (--no-backup)"
              : "; restore with: " + std::string(kProgramName) + " restore \"" + backupPath + "\"";
  Output::Error(text);
  return kExitPartlyWritten;
}

}  // namespace

int WorseExit(int a, int b) {
  // From harmless to the worst.
  static constexpr std::array<int, 10> kOrder = {
      kExitOk,       kExitChangesPending, kExitFailed,         kExitUsage,      kExitFile,
      kExitNoDevice, kExitRefused,        kExitNothingWritten, kExitRolledBack, kExitPartlyWritten};
  const auto rank = [](int code) {
    for (std::size_t i = 0; i < kOrder.size(); ++i) {
      if (kOrder[i] == code) return i;
    }
    return kOrder.size();
  };
  return rank(a) >= rank(b) ? a : b;
}

// Sessions on several threads (--all) write whole lines, one at a time.
void Output::Say(const std::string& line) const {
  if (options_.json) return;
  const std::lock_guard<std::mutex> guard(SharedOutputLock());
  std::cout << line << '\n';
}

void Output::Error(const std::string& line) {
  const std::lock_guard<std::mutex> guard(SharedOutputLock());
  std::cerr << line << '\n';
}

void Output::Log(const Json& entry) const {
  if (options_.logFile.empty()) return;
  const std::lock_guard<std::mutex> guard(SharedOutputLock());
  try {
    plat::AppendLineToFile(options_.logFile,
                           entry.dump(-1, ' ', true, Json::error_handler_t::replace));
  } catch (const std::exception& e) {
    std::cerr << kProgramName << ": cannot write the log: " << e.what() << '\n';
  }
}

// ---- list
// ------------------------------------------------------------------------------------------

int RunList(const Options& options, Output& out) {
  std::string failure;
  std::vector<Listed> devices;
  try {
    devices = ListDevices(failure);
  } catch (const std::exception& e) {
    failure = e.what();
  }
  if (!failure.empty()) {
    Output::Error(std::string(kProgramName) + ": " + failure);
    out.document["outcome"] = "no_device";
    return kExitNoDevice;
  }
  Json list = Json::array();
  out.Say("index  serial            description                       instrument  state");
  for (const Listed& d : devices) {
    std::string state;
    try {
      const FT_STATUS status = Open_USB_Device_By_Index(d.index);
      if (status == kFtOk) {
        state = "free";
        Close_USB_Device();
      } else if (status == kFtDeviceNotOpened) {
        state = "busy";
      } else {
        state = "error " + std::to_string(status);
      }
    } catch (const std::exception& e) {
      state = "error";
    }
    const bool instrument = IsInstrument(d.serial, options);
    list.push_back(Json{{"index", d.index},
                        {"serial", d.serial},
                        {"description", d.description},
                        {"instrument", instrument},
                        {"state", state}});
    char line[160];
    static_cast<void>(std::snprintf(line, sizeof line, "%-6u %-17s %-33s %-11s %s", d.index,
                                    d.serial.c_str(), d.description.c_str(),
                                    instrument ? "yes" : "no", state.c_str()));
    out.Say(line);
  }
  out.document["devices"] = list;
  if (devices.empty()) out.Say("(no FTDI device attached)");
  out.Log(Json{{"time", plat::CurrentTimeText()},
               {"command", "list"},
               {"devices", devices.size()},
               {"outcome", "ok"}});
  return kExitOk;
}

// ---- info
// ------------------------------------------------------------------------------------------

int RunInfo(const Options& options, Output& out) {
  return ForEachDevice(options, out, [&](Session& s, Json& r) {
    const tUSBbase& d = s.Device();
    const bool newer = d.FirmwareVersion > 1.99;
    r["outcome"] = "ok";
    r["signon"] = d.GetStatusText();
    r["chip_type"] = s.Info().chipType;
    r["usb_id"] = s.Info().id;
    r["low_power_command"] = newer ? kCmdLowPowerNew : kCmdLowPowerOld;
    r["programming_mode"] = false;
    const std::string label = options.all ? Label(r["device"]) : "";
    out.Say(label + "serial:            " + s.Serial());
    out.Say(label + "description:       " + s.Info().description);
    out.Say(label + "sign-on:           " + d.GetStatusText());
    out.Say(label + "firmware:          " + s.Firmware());
    out.Say(label + "low-power command: 0x" + Hex2(newer ? kCmdLowPowerNew : kCmdLowPowerOld));
    out.Say(label + "programming mode:  no");
    return kExitOk;
  });
}

namespace {

// Reads the instrument's block for a command that only shows it; a failed read is recorded in
// the device's result and told on stderr.
bool ReadBlockOrSay(Session& s, Json& r, const std::string& label, Block& block) {
  const zo::Exchange read = zo::ReadBlock(s.Device(), block);
  if (read.ok) return true;
  r["outcome"] = "read_failed";
  r["message"] = read.detail;
  Output::Error(std::string(kProgramName) + ": " + label +
                "reading the board data failed: " + read.detail);
  return false;
}

}  // namespace

// ---- dump
// ------------------------------------------------------------------------------------------

int RunDump(const Options& options, Output& out) {
  if (options.all && !options.output.empty()) {
    Output::Error(std::string(kProgramName) + ": -o names one file; use it without --all");
    return kExitUsage;
  }
  return ForEachDevice(options, out, [&](Session& s, Json& r) {
    Block block{};
    const std::string label = options.all ? Label(r["device"]) : "";
    if (!ReadBlockOrSay(s, r, label, block)) return int{kExitNothingWritten};
    const ConfFlags flags = zo::FlagsOfBlock(block);
    const unsigned option = block[8] | (block[9] << 8);
    const unsigned flagWord = block[10] | (block[11] << 8);
    r["outcome"] = "ok";
    r["bytes"] = zo::HexBytes(block.data(), block.size());
    r["before_8_11"] = Bytes8To11(block);
    r["option_word"] = option;
    r["flag_word"] = flagWord;
    r["flags"] = FlagsJson(flags);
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
    if (!options.output.empty()) {
      plat::WriteFileAtomically(options.output, zo::BackupText(BackupOf(s, block)));
      r["backup"] = options.output;
      out.Say(label + "saved to " + options.output);
    }
    return int{kExitOk};
  });
}

// ---- plan
// ------------------------------------------------------------------------------------------

int RunPlan(const Options& options, Output& out) {
  ConfFlags wanted;
  if (!LoadFlags(options, out, wanted)) return kExitFile;
  return ForEachDevice(options, out, [&](Session& s, Json& r) {
    Block block{};
    const std::string label = options.all ? Label(r["device"]) : "";
    if (!ReadBlockOrSay(s, r, label, block)) return int{kExitNothingWritten};
    const Block planned = zo::PlanBlock(block, wanted);
    const ConfFlags current = zo::FlagsOfBlock(block);
    r["current_flags"] = FlagsJson(current);
    r["wanted_flags"] = FlagsJson(wanted);
    r["before_8_11"] = Bytes8To11(block);
    r["after_8_11"] = Bytes8To11(planned);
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
    r["changes"] = changes;
    r["pieces"] = PieceJson(zo::DifferingPieces(block, planned));
    if (changes.empty()) {
      r["outcome"] = "unchanged";
      out.Say(label + "already as wanted");
      return int{kExitOk};
    }
    r["outcome"] = "changes_pending";
    out.Say(label + "changes pending");
    return int{kExitChangesPending};
  });
}

// ---- apply and restore
// -------------------------------------------------------------------------------

namespace {

int WriteSession(const Options& options, const Output& out, Session& s, Json& r,
                 const std::function<Block(const Block&)>& makeWanted, const char* doneOutcome) {
  std::string backupPath;
  std::function<std::string(const Block&)> backup;
  if (!options.noBackup) {
    backup = [&](const Block& block) {
      backupPath = SaveBackup(options, s, block);
      return std::string();
    };
  }
  const zo::WriteReport w = zo::WriteBlock(
      s.Device(), makeWanted, zo::WriteOptions{options.writeAll, !options.noVerify}, backup);
  return ReportWrite(options, out, r, w, backupPath, doneOutcome);
}

}  // namespace

int RunApply(const Options& options, Output& out) {
  ConfFlags wanted;
  if (!LoadFlags(options, out, wanted)) return kExitFile;
  return ForEachDevice(options, out, [&](Session& s, Json& r) {
    return WriteSession(
        options, out, s, r,
        [&wanted](const Block& current) { return zo::PlanBlock(current, wanted); }, "applied");
  });
}

int RunRestore(const Options& options, Output& out) {
  zo::Backup backup;
  try {
    backup = zo::ParseBackup(ReadSmallFile(options.restoreFile));
  } catch (const std::exception& e) {
    Output::Error(std::string(kProgramName) + ": " + options.restoreFile + ": " + e.what());
    out.document["outcome"] = "backup_unusable";
    return kExitFile;
  }
  out.document["restore_from"] = Json{{"file", options.restoreFile},
                                      {"serial", backup.serial},
                                      {"firmware", backup.firmware},
                                      {"time", backup.time}};
  return ForEachDevice(options, out, [&](Session& s, Json& r) {
    if (backup.serial != s.Serial() && !options.force) {
      r["outcome"] = "refused";
      r["message"] = "the backup is of serial number " + backup.serial + ", not " + s.Serial();
      Output::Error(std::string(kProgramName) + ": the backup is of serial number \"" +
                    backup.serial + "\", the instrument's is \"" + s.Serial() +
                    "\"; nothing written (--force overrides)");
      return int{kExitRefused};
    }
    return WriteSession(
        options, out, s, r, [&backup](const Block&) { return backup.bytes; }, "restored");
  });
}

// ---- doctor
// ----------------------------------------------------------------------------------------

// One check after the other, as a list a reader can follow.
// NOLINTNEXTLINE(readability-function-cognitive-complexity)
int RunDoctor(const Options& options, Output& out) {
  Json checks = Json::array();
  bool allOk = true;
  const auto check = [&](const std::string& name, const std::string& verdict,
                         const std::string& detail, const std::string& fix) {
    if (verdict == "fail") allOk = false;
    checks.push_back(Json{{"check", name}, {"verdict", verdict}, {"detail", detail}, {"fix", fix}});
    std::string line = "[" + verdict + "] " + name + ": " + detail;
    if (!fix.empty() && verdict != "ok") line += "\n       fix: " + fix;
    out.Say(line);
  };

  // The operating system.
  const plat::OsVersion os = plat::GetOsVersion();
  const bool usb = OsSupportsUsb(os);
  std::string osText = os.isWindows
                           ? "Windows " + std::to_string(os.major) + "." + std::to_string(os.minor)
                           : std::string("a POSIX system");
  check("operating system", usb ? "ok" : "fail", osText + (usb ? "" : ": no USB support"),
        "use Windows 98 or later, or Windows 2000 or later");

  // Which way the instrument is reached: the D2XX library or, on Linux, the kernel's serial
  // driver (the platform's rule or --backend).
  LoadDriverLibrary();
  const bool driverReady = EntryPoints.FT_OpenEx != nullptr;
  const bool serialDriver = plat::DriverBackendInUse() == plat::DriverBackend::kSerialDriver;
  check("USB access", driverReady ? "ok" : "fail", plat::DriverBackendDescription(),
        "install the FTDI D2XX driver, or on Linux plug the instrument in so that the kernel's "
        "ftdi_sio driver offers it as /dev/ttyUSB*");

  // What the system tells about the way to the instruments (Linux: kernel driver, device
  // permission, udev rule).
  std::vector<std::string> serials;
  if (options.serial) {
    serials.push_back(*options.serial);
  } else {
    serials = {kSerialNumber1, kSerialNumber2};
  }
  for (const plat::SystemCheck& c : plat::UsbAccessChecks(serials)) {
    check(c.name, c.verdict, c.detail, c.fix);
  }

  // The driver library: found, loads, has the entries, right bitness.
  const char* fileName = plat::DriverLibraryFileName();
  const plat::LibraryHandle library = usb ? plat::LoadDriverLibraryFile(fileName) : nullptr;
  bool libraryOk = false;
  if (!usb) {
    check("driver library", "skip", "not looked for without USB support", "");
  } else if (library == nullptr && serialDriver) {
    check("driver library", "skip",
          std::string(fileName) + " is not loaded: not needed, the kernel's serial driver serves",
          "");
  } else if (library == nullptr) {
    const bool bitness = plat::LastLibraryLoadWasWrongBitness();
    check("driver library", "fail",
          std::string(fileName) + " cannot be loaded: " + plat::LastLibraryLoadError(),
          bitness ? std::string("the library found is built for another bitness: install the ") +
                        (sizeof(void*) == 8 ? "64-bit" : "32-bit") + " " + fileName +
                        " beside the program or in the system folder"
                  : std::string("install the FTDI D2XX driver, or put ") + fileName +
                        " beside the program");
  } else {
    std::string missing;
    for (const EntryPointInfo& e : EntryPointTable) {
      if (e.needed && plat::LookupSymbol(library, e.function) == nullptr) {
        missing += std::string(missing.empty() ? "" : ", ") + e.function;
      }
    }
    const std::string path = plat::LibraryFilePath(library);
    if (!missing.empty()) {
      check("driver library", "fail", (path.empty() ? fileName : path) + " lacks " + missing,
            "install a complete, current D2XX driver");
    } else {
      libraryOk = true;
      check("driver library", "ok",
            (path.empty() ? std::string(fileName) : path) + " loads and has every function needed",
            "");
    }
    plat::FreeDriverLibraryFile(library);
  }

  // Devices, busy, sign-on and firmware.
  bool signedOn = false;
  if (driverReady && (libraryOk || serialDriver)) {
    std::string failure;
    const std::vector<Listed> devices = ListDevices(failure);
    int instruments = 0;
    std::string names;
    for (const Listed& d : devices) {
      if (IsInstrument(d.serial, options)) ++instruments;
      names += (names.empty() ? "" : ", ") + d.serial;
    }
    if (!failure.empty()) {
      check("devices", "fail", failure, "reconnect the instrument; reinstall the driver");
    } else if (instruments == 0) {
      check("devices", "fail",
            std::to_string(devices.size()) + " FTDI device(s) listed, no instrument" +
                (names.empty() ? "" : " (" + names + ")"),
            "connect the instrument and switch it on; try another cable or USB port");
    } else {
      check("devices", "ok", std::to_string(instruments) + " instrument(s) listed (" + names + ")",
            "");
      std::string why;
      std::vector<Target> targets = ChooseTargets(options, why);
      Session session(options, targets.empty() ? Target{} : targets.front());
      const bool open = session.Open(why);
      if (!open && session.Device().GetStatusText() == kTextNotDetected) {
        check("instrument free", "fail", "the instrument cannot be opened: it is busy or gone",
              "close any other program that uses the instrument (including another "
              "zoconfig window)");
      } else {
        check("instrument free", "ok", "opened", "");
        if (!open) {
          const bool programming = session.Device().GetStatusText() == kTextProgrammingMode;
          check("sign-on", "fail", why,
                programming ? "set the instrument's switch to normal mode and reconnect it"
                            : "switch the instrument off and on, reconnect it and try again");
        } else {
          signedOn = true;
          check("sign-on", "ok", session.Device().GetStatusText(), "");
          check("firmware", "ok", session.Firmware(), "");
        }
      }
    }
  }
  if (!signedOn && driverReady && (libraryOk || serialDriver)) {
    check("firmware", "skip", "no sign-on", "");
  }

  // The configuration file.
  const std::string path = ConfPath(options);
  if (!plat::FileExists(path)) {
    check("configuration file", "fail", path + " is missing",
          "put Tolvane.conf beside the program, or name it with --conf");
  } else {
    try {
      const ConfFlags f = ConfFlagsOf(DecodeConfFile(path));
      check("configuration file", "ok",
            path + ": flag1 " + YesNo(f.flag1) + ", flag2 " + YesNo(f.flag2) + ", flag3 " +
                YesNo(f.flag3) + ", flag4 " + YesNo(f.flag4),
            "");
    } catch (const std::exception& e) {
      check("configuration file", "fail", e.what(),
            "check the file's rights and that it is a file");
    }
  }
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

// What a user waits for when the configuration is applied: wall-clock times against the
// simulator with its USB timing on (latency timer, 1 ms frames, the 500 ms read timeout), in one
// run, side by side:
//   1. the window's apply as built (a purge and eight exchanges) under the 16 ms latency timer;
//   2. how long the window is frozen when the instrument stops answering: the window's apply,
//      which stops at the first failed exchange, against a loop made here that runs all eight
//      exchanges to the end whatever happens;
//   3. a verified apply as a command-line session can make it (made here from the connection's
//      own operations): the latency timer lowered for the session and restored at its end, only
//      the piece that changes written, the whole block read back and compared; with the
//      variants that show what each step gives;
//   4. that verified apply on 1, 4 and 16 instruments at once, one thread each, in a child
//      process per count: wall time, peak memory (the child's maximum resident set) and threads;
//   5. zoconfig-cli's apply (its commands run in this process; its sessions lower the latency
//      timer to 2 ms): one instrument, its info command for the cost of opening and closing, and
//      apply --all (one thread per instrument) over 1, 4 and 16, with the peak thread count.
// It prints the figures; it fails (exit 1) only when an apply did not end as it should.
// Options: --runs N (default 5) for the quick rows; --quick skips the slow frozen-window rows.
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <functional>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "bench_data.h"
#include "cli.h"
#include "exchange_cycle.h"
#include "instrument/D2XXUnit.h"
#include "instrument/usb_base.h"
#include "window/main.h"

namespace {

using Clock = std::chrono::steady_clock;
using PZosimReset = FT_STATUS(ZO_D2XX_CALL*)(const char* scenarioPath);

constexpr std::size_t kBlock = 128;
constexpr int32_t kPieces = 4;
constexpr uint8_t kDefaultLatencyMs = 16;

PZosimReset zosimReset = nullptr;
std::filesystem::path scenarioFile;
std::string exePath;
bool allGood = true;

double MsSince(Clock::time_point start) {
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

double Median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values.empty() ? 0.0 : values[values.size() / 2];
}

void Check(bool ok, const std::string& what) {
  if (!ok) {
    std::fprintf(stderr, "zo_bench_timed: %s\n", what.c_str());
    allGood = false;
  }
}

// ---- The simulator's scenario ------------------------------------------------------------------

struct Setup {
  int instruments = 1;
  std::string faults;  // the instrument's fault list, JSON, without brackets
};

// `instruments` devices, each with the serial number the window opens first (every open picks
// the first one not yet open), under the default timing: 16 ms latency timer, 1 ms frames, no
// serial line.
void UseScenario(const Setup& setup) {
  std::string devices;
  for (int i = 0; i < setup.instruments; ++i) {
    if (i != 0) devices += ",\n";
    devices +=
        R"(  {"serial": "KR7N2P64", "description": "ZORadiradez", "instrument": {"faults": [)" +
        setup.faults + "]}}";
  }
  bench::WriteFile(scenarioFile, "{\"timing\": {},\n\"devices\": [\n" + devices + "\n]}\n");
  if (zosimReset(scenarioFile.string().c_str()) != kFtOk) {
    throw std::runtime_error("the simulator refused the scenario");
  }
  ReportFtErrors = true;
  UsbHandle = nullptr;
}

// Protocol faults that make the instrument stop answering board data requests: from the first
// read on, or from the first write on.
std::string SilentFrom(bool reads) {
  std::string faults;
  for (int command : reads ? std::vector<int>{0x25, 0x26} : std::vector<int>{0x26}) {
    for (int n = 1; n <= 4; ++n) {
      if (!faults.empty()) faults += ", ";
      faults += "{\"command\": " + std::to_string(command) +
                ", \"occurrence\": " + std::to_string(n) + ", \"kind\": \"no_reply\"}";
    }
  }
  return faults;
}

// ---- 1 and 2: the window ---------------------------------------------------------------------

struct WindowRun {
  double applyMs = 0;
  bool applied = false;
};

// Start-up, one click of Apply (timed), close. `instead`, when given, runs in place of the
// click with the window's open connection.
WindowRun RunWindow(const std::function<void(tUSBbase&)>& instead = {}) {
  cycle::QuietHost host(exePath);
  TForm1 form(host, host.exePath, zo::BackupStore{});  // no backups
  form.OnCreate();
  WindowRun run;
  if (!form.Device || !form.DriverOpened) throw std::runtime_error("the window did not open");
  const auto start = Clock::now();
  if (instead) {
    instead(*form.Device);
  } else {
    form.OnApplyClick();
  }
  run.applyMs = MsSince(start);
  run.applied = host.appliedShown;
  form.OnClose();
  return run;
}

// All eight exchanges whatever their outcome: the apply as it was first prescribed, with no
// stop at the first failure. Made here only, to measure it; the window does not do this.
void RunToTheEnd(tUSBbase& device) {
  std::array<uint8_t, kBlock> block{};
  const auto piece = [&block](int32_t i) {
    return std::span<uint8_t>(block).subspan(static_cast<std::size_t>(i) * kMaxPcbPiece,
                                             kMaxPcbPiece);
  };
  device.DiscardPendingInput();
  for (int32_t i = 0; i < kPieces; ++i)
    device.ReadPcbIDData(i * kMaxPcbPiece, kMaxPcbPiece, piece(i));
  for (int32_t i = 0; i < kPieces; ++i)
    device.WritePcbIDData(i * kMaxPcbPiece, kMaxPcbPiece, piece(i));
}

// ---- 3: a verified apply -----------------------------------------------------------------------

struct ApplyOptions {
  uint8_t latencyMs = 0;    // 0: the latency timer is left as the driver set it
  bool onlyChanged = true;  // false: all four pieces are written, as the window does
  bool verify = true;       // the block is read back and compared
  bool pipelined = false;   // the four read requests go out in one write (not safe; see the note)
};

struct ApplyResult {
  double ms = 0;
  bool ok = false;  // everything wanted is in the instrument, checked when verifying
  int written = 0;
  int exchanges = 0;
};

// The bytes 8 to 11 that the configuration line of exchange_cycle.h asks for: option word 2,
// flag word 1.
constexpr std::array<uint8_t, 4> kWantedWords = {0x02, 0x00, 0x01, 0x00};

bool ReadBlock(tUSBbase& device, std::array<uint8_t, kBlock>& block, bool pipelined,
               int& exchanges) {
  if (!pipelined) {
    bool ok = true;
    for (int32_t i = 0; i < kPieces; ++i) {
      const bool got =
          device.ReadPcbIDData(i * kMaxPcbPiece, kMaxPcbPiece,
                               std::span<uint8_t>(block).subspan(
                                   static_cast<std::size_t>(i) * kMaxPcbPiece, kMaxPcbPiece));
      ok = ok && got;
      ++exchanges;
    }
    return ok;
  }
  // Four requests in one write, then their four replies (32 bytes and an ACK each) in one read.
  constexpr int32_t kReply = kMaxPcbPiece + 1;
  for (int32_t i = 0; i < kPieces; ++i) {
    const auto at = static_cast<std::size_t>(i) * 4;
    UsbOutBuffer[at] = kCmdReadPcbIDData;
    UsbOutBuffer[at + 1] = static_cast<uint8_t>(i * kMaxPcbPiece);
    UsbOutBuffer[at + 2] = 0;
    UsbOutBuffer[at + 3] = static_cast<uint8_t>(kMaxPcbPiece);
  }
  ++exchanges;
  if (Write_USB_Buffer(4 * kPieces) != 4 * kPieces) return false;
  if (Read_USB_Buffer(kReply * kPieces) != kReply * kPieces) return false;
  for (int32_t i = 0; i < kPieces; ++i) {
    const std::size_t from = static_cast<std::size_t>(i) * kReply;
    if (UsbInBuffer[from + kMaxPcbPiece] != kAck) return false;
    std::memcpy(block.data() + static_cast<std::size_t>(i) * kMaxPcbPiece,
                UsbInBuffer.data() + from, kMaxPcbPiece);
  }
  return true;
}

// The latency timer lowered for a session and put back at its end.
class LowerLatency {
 public:
  explicit LowerLatency(uint8_t milliseconds) {
    if (milliseconds != 0 && Get_USB_LatencyTimer(saved_) == kFtOk) {
      lowered_ = Set_USB_LatencyTimer(milliseconds) == kFtOk;
    }
  }
  ~LowerLatency() {
    if (lowered_) Set_USB_LatencyTimer(saved_);
  }
  LowerLatency(const LowerLatency&) = delete;
  LowerLatency& operator=(const LowerLatency&) = delete;

 private:
  uint8_t saved_ = kDefaultLatencyMs;
  bool lowered_ = false;
};

ApplyResult VerifiedApply(tUSBbase& device, const ApplyOptions& options) {
  ApplyResult result;
  const auto start = Clock::now();
  std::optional<LowerLatency> lowered;
  lowered.emplace(options.latencyMs);
  device.DiscardPendingInput();
  std::array<uint8_t, kBlock> block{};
  bool ok = ReadBlock(device, block, options.pipelined, result.exchanges);
  if (ok) {
    std::array<uint8_t, kBlock> wanted = block;
    std::copy(kWantedWords.begin(), kWantedWords.end(), wanted.begin() + 8);
    for (int32_t i = 0; i < kPieces; ++i) {
      const auto from = static_cast<std::size_t>(i) * kMaxPcbPiece;
      const bool changes =
          !std::equal(block.begin() + static_cast<std::ptrdiff_t>(from),
                      block.begin() + static_cast<std::ptrdiff_t>(from) + kMaxPcbPiece,
                      wanted.begin() + static_cast<std::ptrdiff_t>(from));
      if (changes || !options.onlyChanged) {
        const bool put =
            device.WritePcbIDData(i * kMaxPcbPiece, kMaxPcbPiece,
                                  std::span<const uint8_t>(wanted).subspan(from, kMaxPcbPiece));
        ok = ok && put;
        ++result.written;
        ++result.exchanges;
      }
    }
    if (ok && options.verify && result.written > 0) {
      std::array<uint8_t, kBlock> back{};
      ok = ReadBlock(device, back, options.pipelined, result.exchanges) && back == wanted;
    }
  }
  lowered.reset();
  result.ms = MsSince(start);
  result.ok = ok;
  return result;
}

ApplyResult RunVerified(const ApplyOptions& options) {
  ApplyResult result;
  RunWindow([&](tUSBbase& device) { result = VerifiedApply(device, options); });
  return result;
}

// ---- 4: many instruments at once -------------------------------------------------------------

struct ManyResult {
  double wallMs = 0;  // from the start signal to the last thread's end: whole sessions
  double slowestApplyMs = 0;
  int threads = 0;  // the process's threads while all sessions run
  int failed = 0;
  long peakKiB = 0;  // the child process's maximum resident set
};

int ThreadsNow() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("Threads:", 0) == 0) return std::stoi(line.substr(8));
  }
  return 0;
}

// Runs `body` in a child process and returns its result with the child's peak memory.
ManyResult InChild(const std::function<ManyResult()>& body) {
  int pipeEnds[2];
  if (pipe(pipeEnds) != 0) throw std::runtime_error("pipe failed");
  const pid_t child = fork();
  if (child < 0) throw std::runtime_error("fork failed");
  if (child == 0) {
    close(pipeEnds[0]);
    bool sent = false;
    try {
      const ManyResult r = body();
      sent = write(pipeEnds[1], &r, sizeof r) == static_cast<ssize_t>(sizeof r);
    } catch (const std::exception& e) {
      std::fprintf(stderr, "zo_bench_timed: %s\n", e.what());
    }
    _exit(sent ? 0 : 1);
  }
  close(pipeEnds[1]);
  ManyResult r;
  const bool got = read(pipeEnds[0], &r, sizeof r) == static_cast<ssize_t>(sizeof r);
  close(pipeEnds[0]);
  int status = 0;
  rusage usage{};
  wait4(child, &status, 0, &usage);
  if (!got || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    throw std::runtime_error("a child process failed");
  }
  r.peakKiB = usage.ru_maxrss;
  return r;
}

// `count` threads, each opening an instrument as the window does, then, with the latency timer
// lowered, applying with verification and sending the low-power request; the timer is put back
// before the close.
ManyResult RunMany(int count, uint8_t latencyMs) {
  return InChild([count, latencyMs] {
    ManyResult r;
    UseScenario(Setup{count, ""});
    std::atomic<int> ready{0};
    std::atomic<bool> go{false};
    std::vector<double> applyMs(static_cast<std::size_t>(count));
    std::vector<int> ok(static_cast<std::size_t>(count));
    std::vector<std::thread> threads;
    for (int i = 0; i < count; ++i) {
      threads.emplace_back([&, i] {
        ++ready;
        while (!go.load()) std::this_thread::yield();
        tUSBbase device;
        if (!device.OpenDriver()) return;
        ApplyResult a;
        {
          const LowerLatency lowered(latencyMs);
          a = VerifiedApply(device, ApplyOptions{});
          device.SetLowPowerMode();
        }
        device.CloseDriver();
        applyMs[static_cast<std::size_t>(i)] = a.ms;
        ok[static_cast<std::size_t>(i)] = a.ok && a.written == 1 ? 1 : 0;
      });
    }
    while (ready.load() < count) std::this_thread::yield();
    r.threads = ThreadsNow();
    const auto start = Clock::now();
    go = true;
    for (std::thread& t : threads) t.join();
    r.wallMs = MsSince(start);
    r.slowestApplyMs = *std::max_element(applyMs.begin(), applyMs.end());
    r.failed = count - static_cast<int>(std::count(ok.begin(), ok.end(), 1));
    return r;
  });
}

// ---- 5: zoconfig-cli -------------------------------------------------------------------

std::string confPath;
zo::BackupStore backups;

struct CliRun {
  double ms = 0;
  int failed = 0;
};

// One zoconfig-cli command, as its main runs it, with --json so that nothing is printed; the
// backups (on by default) go to a scratch state folder.
CliRun RunCli(const std::string& command, bool all, bool backup) {
  cli::Options o;
  o.command = command;
  o.confFile = confPath;
  o.json = true;
  o.all = all;
  o.noBackup = !backup;
  cli::Output out(o);
  const auto start = Clock::now();
  const int code = command == "apply" ? cli::RunApply(o, backups, out) : cli::RunInfo(o, out);
  CliRun run;
  run.ms = MsSince(start);
  if (code != cli::kExitOk) ++run.failed;
  if (command == "apply") {
    for (const auto& device : out.document["devices"]) {
      if (device.value("outcome", "") != "applied") ++run.failed;
    }
  }
  return run;
}

double MedianCli(const std::string& command, bool backup, int runs) {
  std::vector<double> times;
  for (int i = 0; i < runs; ++i) {
    UseScenario(Setup{});
    const CliRun run = RunCli(command, false, backup);
    Check(run.failed == 0, "zoconfig-cli " + command + " failed");
    times.push_back(run.ms);
  }
  return Median(times);
}

// ---- Output ------------------------------------------------------------------------------------

void Row(const std::string& what, double ms, double reference, const std::string& note) {
  std::printf("| %s | %.1f ms | %.2f | %s |\n", what.c_str(), ms,
              reference > 0 ? ms / reference : 0, note.c_str());
}

}  // namespace

int main(int argc, char** argv) {
  int runs = 5;
  bool quick = false;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--runs" && i + 1 < argc) {
      runs = std::max(1, std::atoi(argv[++i]));
    } else if (arg == "--quick") {
      quick = true;
    } else {
      std::fprintf(stderr, "usage: zo_bench_timed [--runs N] [--quick]\n");
      return 2;
    }
  }
  try {
    bench::TempFolder folder;
    bench::WriteFile(folder.path() / kConfFileName, cycle::kConfLine);
    exePath = (folder.path() / "zoconfig").string();
    confPath = (folder.path() / kConfFileName).string();
    // zoconfig-cli's backups go to a scratch backup folder.
    backups = zo::BackupStore((folder.path() / "state" / "zoconfig" / "backups").string());
    scenarioFile = folder.path() / "scenario.json";
    LoadDriverLibraryWith(plat::OsVersion{false, 0, 0, 0}, plat::DriverLibraryFileName());
    if (DriverLibrary == nullptr) throw std::runtime_error("cannot load the simulator");
    zosimReset = reinterpret_cast<PZosimReset>(plat::LookupSymbol(DriverLibrary, "ZOSIM_Reset"));
    if (zosimReset == nullptr) throw std::runtime_error("the driver library is not the simulator");

    // 1. The window's apply.
    std::vector<double> window;
    for (int i = 0; i < runs; ++i) {
      UseScenario(Setup{});
      const WindowRun run = RunWindow();
      Check(run.applied, "the window's apply did not succeed");
      window.push_back(run.applyMs);
    }
    const double windowMs = Median(window);
    std::printf(
        "Timed simulator: latency timer 16 ms, 1 ms frames, read timeout 500 ms; median of %d "
        "runs where not said otherwise.\n\n",
        runs);
    std::printf("| what | time | × window's apply | note |\n|---|---|---|---|\n");
    Row("window: apply as built", windowMs, windowMs, "purge + 8 exchanges, all 4 pieces written");

    // 2. The frozen window.
    if (!quick) {
      for (const bool fromReads : {true, false}) {
        const std::string when = fromReads ? "from the first read" : "from the first write";
        UseScenario(Setup{1, SilentFrom(fromReads)});
        const WindowRun stop = RunWindow();
        Check(!stop.applied, "the window's apply succeeded on a silent instrument");
        Row("window frozen, instrument silent " + when + ": stops at the first failure",
            stop.applyMs, windowMs,
            fromReads ? "1 read times out (the piece's data; no ACK is awaited after a short piece)"
                      : "4 reads answered, then 1 write's ACK times out");
        UseScenario(Setup{1, SilentFrom(fromReads)});
        const WindowRun end = RunWindow(RunToTheEnd);
        Row("window frozen, instrument silent " + when +
                ": runs all 8 exchanges to the end (loop made here)",
            end.applyMs, windowMs,
            fromReads ? "8 reads time out (4 pieces' data, 4 write ACKs): 8 × 500 ms"
                      : "4 write ACKs time out: 4 × 500 ms");
        if (fromReads) {
          // As first prescribed, a read piece also waited for its ACK after a short reply.
          Row("window frozen, instrument silent from the first read: run to the end, waiting for "
              "every ACK (counted, not run)",
              12 * 500.0 + stop.applyMs - 500.0, windowMs,
              "12 reads × 500 ms (4 × data and ACK, 4 write ACKs)");
        }
      }
    }

    // 3. A verified apply.
    struct Variant {
      const char* name;
      ApplyOptions options;
    };
    const std::vector<Variant> variants = {
        {"verified, all 4 pieces written, latency 16 ms", {0, false, true, false}},
        {"verified, changed piece only, latency 16 ms", {0, true, true, false}},
        {"verified, changed piece only, latency 2 ms for the session", {2, true, true, false}},
        {"verified, changed piece only, latency 1 ms for the session", {1, true, true, false}},
        {"verified, changed piece only, latency 2 ms, reads back to back (not safe)",
         {2, true, true, true}},
    };
    for (const Variant& v : variants) {
      std::vector<double> times;
      ApplyResult last;
      for (int i = 0; i < runs; ++i) {
        UseScenario(Setup{});  // the instrument's block back to its first content
        last = RunVerified(v.options);
        Check(last.ok, std::string("the verified apply failed: ") + v.name);
        times.push_back(last.ms);
      }
      Row(v.name, Median(times), windowMs,
          std::to_string(last.exchanges) + " exchanges, " + std::to_string(last.written) +
              " piece(s) written" +
              (v.options.latencyMs != 0 ? "; latency read, set, put back: 3 control requests"
                                        : ""));
    }

    // 4. Many instruments.
    std::printf(
        "\nVerified apply (changed piece only, latency 2 ms) on N instruments at once, one thread "
        "each; whole sessions (open, sign-on, apply, low power, close); one child process per "
        "run; the run with the median wall time of %d.\n\n",
        runs);
    std::printf(
        "| instruments | wall time | × one | slowest apply | threads | peak resident set | failed "
        "|\n"
        "|---|---|---|---|---|---|---|\n");
    double one = 0;
    for (const int n : {1, 4, 16}) {
      // The run with the median wall time.
      std::vector<ManyResult> all;
      for (int i = 0; i < runs; ++i) {
        all.push_back(RunMany(n, 2));
        Check(all.back().failed == 0,
              std::to_string(all.back().failed) + " of " + std::to_string(n) + " sessions failed");
      }
      std::sort(all.begin(), all.end(),
                [](const ManyResult& a, const ManyResult& b) { return a.wallMs < b.wallMs; });
      const ManyResult& r = all[all.size() / 2];
      if (n == 1) one = r.wallMs;
      std::printf("| %d | %.1f ms | %.2f | %.1f ms | %d | %.1f MiB | %d |\n", n, r.wallMs,
                  r.wallMs / one, r.slowestApplyMs, r.threads,
                  static_cast<double>(r.peakKiB) / 1024.0, r.failed);
    }

    // 5. zoconfig-cli.
    const double info = MedianCli("info", false, runs);
    const double apply = MedianCli("apply", true, runs);
    const double noBackup = MedianCli("apply", false, runs);
    std::printf(
        "\nzoconfig-cli (its commands run in this process, --json; sessions at a 2 ms latency "
        "timer), one instrument, median of %d runs; its apply opens, signs on and closes like "
        "info does, so the apply's own part is apply − info.\n\n",
        runs);
    std::printf("| what | time | × window's apply | note |\n|---|---|---|---|\n");
    Row("zoconfig-cli info (open, sign-on, version, low power, close)", info, windowMs, "");
    Row("zoconfig-cli apply (backup, changed piece only, verified): whole command", apply, windowMs,
        "");
    Row("zoconfig-cli apply: its own part (apply − info)", apply - info, windowMs,
        "read 4, back up, write 1, read back 4 at the session's 2 ms latency timer");
    Row("zoconfig-cli apply --no-backup: its own part", noBackup - info, windowMs, "");

    std::printf(
        "\nzoconfig-cli apply --all on N instruments (one thread each), one child process per "
        "run; the run with the median wall time of %d; threads: the most seen while it ran.\n\n",
        runs);
    std::printf(
        "| instruments | wall time | × one | threads | peak resident set | failed |\n"
        "|---|---|---|---|---|---|\n");
    double cliOne = 0;
    for (const int n : {1, 4, 16}) {
      std::vector<ManyResult> all;
      for (int i = 0; i < runs; ++i) {
        all.push_back(InChild([n] {
          UseScenario(Setup{n, ""});
          ManyResult r;
          // The process's threads, sampled every millisecond while the command runs.
          std::atomic<bool> over{false};
          std::atomic<int> peak{0};
          std::thread sampler([&] {
            while (!over.load()) {
              peak = std::max(peak.load(), ThreadsNow());
              std::this_thread::sleep_for(std::chrono::milliseconds(1));
            }
          });
          const CliRun run = RunCli("apply", true, true);
          over = true;
          sampler.join();
          r.threads = peak.load() - 1;  // not counting the sampler
          r.wallMs = run.ms;
          r.failed = run.failed;
          return r;
        }));
        Check(all.back().failed == 0, "zoconfig-cli apply --all failed");
      }
      std::sort(all.begin(), all.end(),
                [](const ManyResult& a, const ManyResult& b) { return a.wallMs < b.wallMs; });
      const ManyResult& r = all[all.size() / 2];
      if (n == 1) cliOne = r.wallMs;
      std::printf("| %d | %.1f ms | %.2f | %d | %.1f MiB | %d |\n", n, r.wallMs, r.wallMs / cliOne,
                  r.threads, static_cast<double>(r.peakKiB) / 1024.0, r.failed);
    }
    UnloadDriverLibrary();
  } catch (const std::exception& e) {
    std::fprintf(stderr, "zo_bench_timed: %s\n", e.what());
    return 1;
  }
  return allGood ? 0 : 1;
}

// The CPU time of our own code on the exchange path against the instrument simulator: the
// start-up to the ready window, one Apply and the close. Each benchmark times one phase of a
// full run (or the whole run) in thread CPU time, so that other work on the machine does not
// count. The simulator's share is measured apart, by replaying the phase's D2XX calls straight
// to the simulator, timed the same way, and subtracted: the time reported (manual time) is our
// code's; the "sim_us" counter shows the simulator's. "exchanges" is the number of commands
// written with their replies read in the phase.
#include <benchmark/benchmark.h>
#include <time.h>

#include <array>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "bench_data.h"
#include "exchange_cycle.h"
#include "exchange_probe.h"

namespace {

enum Phase : std::size_t { kStartUp, kApply, kClose, kPhases };

constexpr std::array<double, kPhases> kExchanges = {2, 8, 1};  // sign-on, version; 4+4; low power

double CpuSeconds() {
  timespec now{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
  return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) * 1e-9;
}

std::string exePath;
std::array<std::vector<probe::Record>, kPhases> phaseCalls;  // one recorded run

// One run of the program's life; the CPU time of each phase.
std::array<double, kPhases> RunOnce(bool& applied) {
  probe::ResetSimulator();
  cycle::QuietHost host(exePath);
  TForm1 form(host, host.exePath, zo::BackupStore{});  // no backups
  form.KeepBackups = false;  // the exchanges are measured, not the backup file's write
  const double start = CpuSeconds();
  form.OnCreate();
  const double created = CpuSeconds();
  form.OnApplyClick();
  const double clicked = CpuSeconds();
  form.OnClose();
  const double closed = CpuSeconds();
  applied = host.appliedShown;
  return {created - start, clicked - created, closed - clicked};
}

// The same calls, straight to the simulator.
std::array<double, kPhases> ReplayOnce() {
  probe::ResetSimulator();
  std::array<double, kPhases> spent{};
  for (std::size_t p = 0; p < kPhases; ++p) {
    const double start = CpuSeconds();
    probe::Replay(phaseCalls[p]);
    spent[p] = CpuSeconds() - start;
  }
  return spent;
}

void Record() {
  probe::SetRecording(true);
  probe::ResetSimulator();
  cycle::QuietHost host(exePath);
  TForm1 form(host, host.exePath, zo::BackupStore{});  // no backups
  form.KeepBackups = false;
  form.OnCreate();
  phaseCalls[kStartUp] = probe::Records();
  probe::ClearRecords();
  form.OnApplyClick();
  phaseCalls[kApply] = probe::Records();
  probe::ClearRecords();
  form.OnClose();
  phaseCalls[kClose] = probe::Records();
  probe::SetRecording(false);
}

// phase == kPhases: the whole run.
void Run(benchmark::State& state, std::size_t phase) {
  double simTotal = 0;
  for (auto iteration : state) {
    static_cast<void>(iteration);
    bool applied = false;
    const auto run = RunOnce(applied);
    const auto sim = ReplayOnce();
    double ours = 0;
    for (std::size_t p = 0; p < kPhases; ++p) {
      if (p == phase || phase == kPhases) {
        ours += run[p] - sim[p];
        simTotal += sim[p];
      }
    }
    state.SetIterationTime(ours > 0 ? ours : 0);
    if (!applied) {
      state.SkipWithError("the apply did not succeed");
      break;
    }
  }
  double exchanges = 0;
  for (std::size_t p = 0; p < kPhases; ++p) {
    if (p == phase || phase == kPhases) exchanges += kExchanges[p];
  }
  state.counters["sim_us"] = simTotal * 1e6 / static_cast<double>(state.iterations());
  state.counters["exchanges"] = exchanges;
}

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  bench::TempFolder folder;
  bench::WriteFile(folder.path() / kConfFileName, cycle::kConfLine);
  exePath = (folder.path() / "zoconfig").string();
  probe::Start(folder.path().string());
  Record();

  const std::pair<const char*, std::size_t> phases[] = {{"Exchange/StartUp", kStartUp},
                                                        {"Exchange/Apply", kApply},
                                                        {"Exchange/Close", kClose},
                                                        {"Exchange/WholeRun", kPhases}};
  for (const auto& [name, phase] : phases) {
    // Every iteration runs a whole start-up, apply and close and its replay, however small the
    // phase timed: a fixed count keeps the run short.
    benchmark::RegisterBenchmark(name, Run, phase)
        ->UseManualTime()
        ->Iterations(2000)
        ->Repetitions(5)
        ->DisplayAggregatesOnly(true)
        ->Unit(benchmark::kMicrosecond);
  }
  benchmark::RunSpecifiedBenchmarks();
  probe::Stop();
  benchmark::Shutdown();
  return 0;
}

// The window's backup menu over a big backup folder: the time from a right click to the menu's
// state (BackupMenu: which instrument is attached, which backup an undo would bring back, from
// the folder and the user's audit log) with 10,000 backups in the folder and 10,000 lines in the
// log, against the simulator's instrument. Two folders:
//   Rack:          1,000 instruments of the same serial number, 10 backups each (a bench that
//                  configures instruments one after another); the open one's 10 among them.
//   OneInstrument: all 10,000 backups are of the open instrument.
// Each with the log, whose last line of the instrument names the backup to bring back, and
// without it (a folder copied from another PC, a log removed), where the folder alone decides:
// backups whose names say another instrument are passed over unread, the others are read.
// The files stay in the page cache between iterations (warm).
#include <benchmark/benchmark.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <stdexcept>
#include <string>

#include "bench_data.h"
#include "exchange_cycle.h"
#include "exchange_probe.h"
#include "files/backup.h"
#include "files/json_text.h"
#include "services/backup_store.h"

namespace {

constexpr int kBackups = 10000;
constexpr int kPerInstrument = 10;

enum class Folder { kRack, kOneInstrument };
enum class Log { kKept, kRemoved };

std::string exePath;

// The time of the n-th made-up backup: every one before the apply the benchmark makes itself.
std::string TimeOf(int n) {
  const auto two = [](int value) { return (value < 10 ? "0" : "") + std::to_string(value); };
  return "2025-" + two(1 + n / 1000 % 12) + "-" + two(1 + n / 40 % 28) + "T" + two(n / 60 % 24) +
         ":" + two(n % 60) + ":" + two(n % 60) + "Z";
}

// Fills the folder to kBackups backups and the log to as many lines before the apply's own line.
void Populate(const std::filesystem::path& folder, const std::filesystem::path& log,
              const zo::Backup& own, Folder kind) {
  std::string lines;
  for (int n = 1; n < kBackups; ++n) {
    zo::Backup backup = own;
    backup.time = TimeOf(n);
    backup.bytes[8] = static_cast<uint8_t>(n);
    backup.bytes[9] = static_cast<uint8_t>(n >> 8);
    if (kind == Folder::kRack) {  // another instrument: bytes outside 8 to 11 differ
      const int instrument = n / kPerInstrument;
      if (instrument != 0) {
        backup.bytes[12] = static_cast<uint8_t>(instrument);
        backup.bytes[13] = static_cast<uint8_t>(instrument >> 8 | 0x80);
      }
    }
    const std::string path = (folder / zo::BackupFileName(backup)).string();
    bench::WriteFile(path, zo::BackupText(backup));
    const nlohmann::ordered_json line = {
        {"time", backup.time},
        {"command", "apply"},
        {"device", {{"serial", backup.serial}, {"index", nullptr}, {"location", "0x1011"}}},
        {"fingerprint", zo::Fingerprint(backup.bytes)},
        {"outcome", "applied"},
        {"backup", path}};
    lines += zo::JsonText(line, -1, true) + "\r\n";
  }
  std::string ownLine;
  {
    std::ifstream in(log, std::ios::binary);
    ownLine.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }
  bench::WriteFile(log, lines + ownLine);
}

void MenuState(benchmark::State& state, Folder kind, Log log) {
  const bench::TempFolder temp;
  const std::filesystem::path stateFolder = temp.path() / "state";
  const std::filesystem::path backups = stateFolder / "zoconfig" / "backups";
  std::filesystem::create_directories(backups);
  probe::ResetSimulator();
  cycle::QuietHost host(exePath);
  TForm1 form(host, host.exePath, zo::BackupStore(backups.string(), stateFolder.string()));
  form.OnCreate();
  form.OnApplyClick();  // saves the instrument's backup and the log's line of the last apply
  std::filesystem::directory_iterator files(backups);
  if (!host.appliedShown || files == std::filesystem::directory_iterator()) {
    state.SkipWithError("the apply saved no backup");
    return;
  }
  const std::filesystem::path logFile = stateFolder / "zoconfig" / "audit.log";
  Populate(backups, logFile, zo::LoadBackup(files->path().string()), kind);
  if (log == Log::kRemoved) std::filesystem::remove(logFile);
  for (auto iteration : state) {
    static_cast<void>(iteration);
    const TForm1::BackupMenuState menu = form.BackupMenu();
    benchmark::DoNotOptimize(menu);
    if (!menu.undo || !menu.openFolder) {
      state.SkipWithError("the menu offers no undo");
      break;
    }
  }
  state.counters["backups"] = kBackups;
  form.OnClose();
}

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  const bench::TempFolder folder;
  bench::WriteFile(folder.path() / kConfFileName, cycle::kConfLine);
  exePath = (folder.path() / "zoconfig").string();
  probe::Start(folder.path().string());
  struct Row {
    const char* name;
    Folder folder;
    Log log;
  };
  const Row rows[] = {{"BackupMenu/Rack", Folder::kRack, Log::kKept},
                      {"BackupMenu/OneInstrument", Folder::kOneInstrument, Log::kKept},
                      {"BackupMenu/Rack/NoLog", Folder::kRack, Log::kRemoved},
                      {"BackupMenu/OneInstrument/NoLog", Folder::kOneInstrument, Log::kRemoved}};
  for (const Row& row : rows) {
    benchmark::RegisterBenchmark(row.name, MenuState, row.folder, row.log)
        ->Iterations(20)
        ->Repetitions(3)
        ->DisplayAggregatesOnly(true)
        ->Unit(benchmark::kMillisecond);
  }
  benchmark::RunSpecifiedBenchmarks();
  probe::Stop();
  benchmark::Shutdown();
  return 0;
}

// Counts the D2XX calls, the bytes moved and the heap allocations of a full start-up, one Apply
// and the close against the instrument simulator, and checks them: the calls and their byte
// counts must be exactly what the instrument protocol prescribes, and no exchange (a command
// written and its reply read) may allocate. Exits 0 when everything holds, 1 otherwise.
//
// How allocations are told apart: this program replaces the global allocation functions and
// counts each allocation as ours unless the probe says that the simulator library is running
// (the library shares this program's allocation functions), so the library's own allocations
// are counted apart. An exchange's allocations are those counted from its FT_Write to its last
// FT_Read. Options: --verbose lists every call.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>
#include <vector>

#include "bench_data.h"
#include "exchange_cycle.h"
#include "exchange_probe.h"

// ---- Counting allocation functions -----------------------------------------------------------

namespace {

void* Counted(void* p) {
  if (p == nullptr) throw std::bad_alloc();
  if (probe::InLibrary()) {
    ++probe::libraryAllocations;
  } else {
    ++probe::ourAllocations;
  }
  return p;
}

void* AlignedBlock(std::size_t size, std::align_val_t alignment) {
  const auto a = static_cast<std::size_t>(alignment);
  return std::aligned_alloc(a, (size + a - 1) / a * a + (size == 0 ? a : 0));
}

}  // namespace

void* operator new(std::size_t size) { return Counted(std::malloc(size == 0 ? 1 : size)); }
void* operator new[](std::size_t size) { return Counted(std::malloc(size == 0 ? 1 : size)); }
void* operator new(std::size_t size, std::align_val_t a) { return Counted(AlignedBlock(size, a)); }
void* operator new[](std::size_t size, std::align_val_t a) {
  return Counted(AlignedBlock(size, a));
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t /*size*/) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t /*size*/) noexcept { std::free(p); }
void operator delete(void* p, std::align_val_t /*alignment*/) noexcept { std::free(p); }
void operator delete[](void* p, std::align_val_t /*alignment*/) noexcept { std::free(p); }
void operator delete(void* p, std::size_t /*size*/, std::align_val_t /*alignment*/) noexcept {
  std::free(p);
}
void operator delete[](void* p, std::size_t /*size*/, std::align_val_t /*alignment*/) noexcept {
  std::free(p);
}

namespace {

using probe::Call;
using probe::Record;

// One expected call. For FT_Write the head is the command's first bytes (at most 4).
struct Expected {
  Call call;
  uint32_t asked = 0;
  uint32_t flags = 0;
  std::vector<uint8_t> head;
};

std::vector<Expected> ExpectedStartUp() {
  return {
      {Call::FT_OpenEx, 0, kFtOpenBySerialNumber, {}},
      {Call::FT_ResetDevice, 0, 0, {}},
      {Call::FT_SetTimeouts, 0, 0, {}},
      {Call::ListDevicesCount, 0, kFtListNumberOnly, {}},
      {Call::ListDevicesByIndex, 0, kFtListByIndex | kFtOpenByDescription, {}},
      {Call::ListDevicesByIndex, 0, kFtListByIndex | kFtOpenBySerialNumber, {}},
      {Call::FT_Write, 1, 0, {0x00}},  // sign-on request
      {Call::FT_Read, 7, 0, {}},       // "ZIVOZO", padded to 7
      {Call::FT_Write, 1, 0, {0x19}},  // firmware version request
      {Call::FT_Read, 5, 0, {}},       // "2.05"
  };
}

std::vector<Expected> ExpectedApply() {
  // Unread bytes of an earlier failed exchange are dropped first.
  std::vector<Expected> calls = {{Call::FT_Purge, 0, kFtPurgeRx, {}}};
  for (uint8_t piece = 0; piece < 4; ++piece) {  // read the block, 32 bytes at a time
    calls.push_back({Call::FT_Write, 4, 0, {0x25, static_cast<uint8_t>(piece * 32), 0x00, 32}});
    calls.push_back({Call::FT_Read, 32, 0, {}});
    calls.push_back({Call::FT_Read, 1, 0, {}});  // acknowledgement
  }
  for (uint8_t piece = 0; piece < 4; ++piece) {  // write it back
    calls.push_back({Call::FT_Write, 36, 0, {0x26, static_cast<uint8_t>(piece * 32), 0x00, 32}});
    calls.push_back({Call::FT_Read, 1, 0, {}});
  }
  return calls;
}

std::vector<Expected> ExpectedClose() {
  return {
      {Call::FT_Write, 1, 0, {0x2D}},  // low-power mode, firmware above 1.99
      {Call::FT_Read, 1, 0, {}},
      {Call::FT_Close, 0, 0, {}},
  };
}

struct PhaseResult {
  std::vector<Record> records;
  uint64_t ours = 0;     // our allocations in the whole phase
  uint64_t library = 0;  // the simulator's allocations in the phase
};

template <typename Step>
PhaseResult RunPhase(Step step) {
  probe::ClearRecords();
  const uint64_t oursBefore = probe::ourAllocations;
  const uint64_t libraryBefore = probe::libraryAllocations;
  step();
  PhaseResult result;
  result.ours = probe::ourAllocations - oursBefore;
  result.library = probe::libraryAllocations - libraryBefore;
  result.records = probe::Records();  // the copy is made after the phase's counts are taken
  return result;
}

// The first differences between the calls made and the calls expected, as text.
std::vector<std::string> Differences(const std::vector<Record>& made,
                                     const std::vector<Expected>& expected) {
  std::vector<std::string> found;
  const std::size_t n = std::max(made.size(), expected.size());
  for (std::size_t i = 0; i < n; ++i) {
    const std::string where = "call " + std::to_string(i + 1) + ": ";
    if (i >= made.size()) {
      found.push_back(where + "missing " + probe::CallName(expected[i].call));
      continue;
    }
    if (i >= expected.size()) {
      found.push_back(where + "unexpected " + probe::CallName(made[i].call));
      continue;
    }
    const Record& r = made[i];
    const Expected& e = expected[i];
    std::string what;
    if (r.call != e.call) {
      what = std::string(probe::CallName(r.call)) + " instead of " + probe::CallName(e.call);
    } else if (r.status != kFtOk) {
      what = "status " + std::to_string(r.status);
    } else if ((r.call == Call::FT_Write || r.call == Call::FT_Read) &&
               (r.asked != e.asked || r.moved != e.asked)) {
      what = std::string(probe::CallName(r.call)) + " of " + std::to_string(r.asked) + " (" +
             std::to_string(r.moved) + " moved) instead of " + std::to_string(e.asked);
    } else if (e.flags != 0 && r.flags != e.flags) {
      what = "flags " + std::to_string(r.flags) + " instead of " + std::to_string(e.flags);
    } else if (!e.head.empty() && std::memcmp(r.bytes.data(), e.head.data(), e.head.size()) != 0) {
      what = "command bytes differ";
    }
    if (!what.empty()) found.push_back(where + what);
  }
  return found;
}

struct Exchange {
  std::size_t first = 0;  // the FT_Write
  std::size_t last = 0;   // its last FT_Read
};

// Each FT_Write with the FT_Reads that follow it.
std::vector<Exchange> Exchanges(const std::vector<Record>& records) {
  std::vector<Exchange> exchanges;
  for (std::size_t i = 0; i < records.size(); ++i) {
    if (records[i].call != Call::FT_Write) continue;
    Exchange e{i, i};
    while (e.last + 1 < records.size() && records[e.last + 1].call == Call::FT_Read) ++e.last;
    exchanges.push_back(e);
  }
  return exchanges;
}

uint32_t Bytes(const std::vector<Record>& records, Call call) {
  uint32_t sum = 0;
  for (const Record& r : records) {
    if (r.call == call) sum += r.moved;
  }
  return sum;
}

}  // namespace

int main(int argc, char** argv) {
  const bool verbose = argc > 1 && std::strcmp(argv[1], "--verbose") == 0;
  try {
    bench::TempFolder folder;
    bench::WriteFile(folder.path() / kConfFileName, cycle::kConfLine);
    // The Apply's backup and audit line go to a scratch folder, never the user's.
    const zo::BackupStore backups((folder.path() / "state" / "zoconfig" / "backups").string());
    probe::Start(folder.path().string());

    cycle::QuietHost host((folder.path() / "zoconfig").string());
    auto form = std::make_unique<TForm1>(host, host.exePath, backups);
    struct Phase {
      const char* name;
      PhaseResult result;
      std::vector<Expected> expected;
    };
    std::vector<Phase> phases;
    phases.push_back({"start-up", RunPhase([&] { form->OnCreate(); }), ExpectedStartUp()});
    const bool readyAfterStart = form->ApplyEnabled() && form->ConfFlag1 && !form->ConfFlag2 &&
                                 form->ConfFlag3 && !form->ConfFlag4;
    phases.push_back({"apply", RunPhase([&] { form->OnApplyClick(); }), ExpectedApply()});
    const bool applied = host.appliedShown && !form->ApplyEnabled();
    phases.push_back({"close", RunPhase([&] { form->OnClose(); }), ExpectedClose()});
    form.reset();
    probe::Stop();

    int failures = 0;
    if (!readyAfterStart) {
      std::printf("FAIL: after the start-up the window is not ready with the file's flags\n");
      ++failures;
    }
    if (!applied) {
      std::printf("FAIL: the apply did not report success\n");
      ++failures;
    }
    std::printf("%-9s %5s %9s %8s %9s %12s %11s %11s\n", "phase", "calls", "bytes-out", "bytes-in",
                "exchanges", "allocs/exch", "allocs-ours", "allocs-sim");
    for (const Phase& phase : phases) {
      const auto& records = phase.result.records;
      const auto exchanges = Exchanges(records);
      uint64_t inExchanges = 0;
      for (const Exchange& e : exchanges) {
        const uint64_t n = records[e.last].ourAllocations - records[e.first].ourAllocations;
        inExchanges += n;
        if (n != 0) {
          std::printf("FAIL: %s: the exchange at call %zu allocated %llu times\n", phase.name,
                      e.first + 1, static_cast<unsigned long long>(n));
          ++failures;
        }
      }
      std::printf("%-9s %5zu %9u %8u %9zu %12.2f %11llu %11llu\n", phase.name, records.size(),
                  Bytes(records, Call::FT_Write), Bytes(records, Call::FT_Read), exchanges.size(),
                  exchanges.empty()
                      ? 0.0
                      : static_cast<double>(inExchanges) / static_cast<double>(exchanges.size()),
                  static_cast<unsigned long long>(phase.result.ours),
                  static_cast<unsigned long long>(phase.result.library));
      for (const std::string& d : Differences(records, phase.expected)) {
        std::printf("FAIL: %s: %s\n", phase.name, d.c_str());
        ++failures;
      }
      if (verbose) {
        for (const Record& r : records) {
          std::printf(
              "    %-22s asked=%-3u moved=%-3u flags=0x%08X head=%02X%02X%02X%02X ours=%llu\n",
              probe::CallName(r.call), r.asked, r.moved, r.flags, r.bytes[0], r.bytes[1],
              r.bytes[2], r.bytes[3], static_cast<unsigned long long>(r.ourAllocations));
        }
      }
    }
    std::printf("%s\n", failures == 0 ? "exchange path: calls, bytes and allocations as required"
                                      : "exchange path: FAILED");
    return failures == 0 ? 0 : 1;
  } catch (const std::exception& e) {
    std::printf("FAIL: %s\n", e.what());
    return 1;
  }
}

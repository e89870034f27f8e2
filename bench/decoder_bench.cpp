// The decoder and the configuration file reader, against what the machine can do at best:
// - the decoder on clean text, on noisy text (one byte in ten outside the alphabet) and on
//   76-column lines, with each decoding kernel this processor offers, beside one memchr pass
//   over the same bytes;
// - ReadConfFile on one-line files of 1 KiB, 1 MiB and 256 MiB, beside reading the whole file
//   into memory and decoding it there.
// The files are made in a temporary folder at start and removed at the end.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "bench_data.h"
#include "files/base64.h"
#include "files/base64_kernel.h"
#include "form_hosts.h"
#include "platform.h"
#include "window/main.h"

namespace {

constexpr std::size_t kKiB = 1024;
constexpr std::size_t kMiB = 1024 * kKiB;

// 64 KiB is what ReadConfFile hands the decoder at a time (it stays in the cache); 64 MiB does
// not fit any cache.
constexpr std::size_t kDecodeSizes[] = {64 * kKiB, 64 * kMiB};
constexpr std::size_t kFileSizes[] = {1 * kKiB, 1 * kMiB, 256 * kMiB};

// The kernel that the decoder picks by itself; the file benchmarks use it.
Base64Kernel fastestKernel = Base64Kernel::kPortable;

const std::string& TextOf(bench::Text kind, std::size_t size) {
  static std::map<std::pair<bench::Text, std::size_t>, std::string> texts;
  auto& text = texts[{kind, size}];
  if (text.empty()) text = bench::MakeText(kind, size);
  return text;
}

void Memchr(benchmark::State& state, std::size_t size) {
  const std::string& text = TextOf(bench::Text::kClean, size);
  for (auto iteration : state) {
    static_cast<void>(iteration);
    // NOLINTNEXTLINE(bugprone-not-null-terminated-result): a pass over raw bytes, not a string
    benchmark::DoNotOptimize(std::memchr(text.data(), '\r', text.size()));
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * size));
}

void Decode(benchmark::State& state, bench::Text kind, Base64Kernel kernel, std::size_t size) {
  const std::string& text = TextOf(kind, size);
  std::vector<uint8_t> out(size / 4 * 3 + 3);
  if (!UseBase64Kernel(kernel)) {
    state.SkipWithError("this processor lacks the kernel");
    return;
  }
  for (auto iteration : state) {
    static_cast<void>(iteration);
    uint32_t accumulator = 0;
    uint32_t needed = 4;
    benchmark::DoNotOptimize(DecodeBase64Part(reinterpret_cast<const uint8_t*>(text.data()),
                                              text.size(), out.data(), accumulator, needed));
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * size));
}

using NoHost = testhosts::QuietHost;

// One folder per file size, each with its Tolvane.conf.
std::string FolderFor(const bench::TempFolder& temp, std::size_t size) {
  return (temp.path() / std::to_string(size)).string() + "/";
}

void ReadConf(benchmark::State& state, const std::string& folder, std::size_t size) {
  UseBase64Kernel(fastestKernel);
  NoHost host;
  TForm1 form(host, zo::BackupStore{});  // no backups
  form.ExeFolder = folder;
  for (auto iteration : state) {
    static_cast<void>(iteration);
    const std::string decoded = form.ReadConfFile();
    benchmark::DoNotOptimize(decoded.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * size));
}

// The yardstick for ReadConfFile: the whole file read into memory, then decoded there.
void ReadWholeThenDecode(benchmark::State& state, const std::string& folder, std::size_t size) {
  UseBase64Kernel(fastestKernel);
  const std::string path = folder + kConfFileName;
  for (auto iteration : state) {
    static_cast<void>(iteration);
    plat::SharedReadFile file(path);
    std::string content(size, '\0');
    std::size_t got = 0;
    while (got < size) {
      const std::size_t n = file.Read(content.data() + got, size - got);
      if (n == 0) break;
      got += n;
    }
    file.Close();
    content.resize(got);
    const std::string decoded = DecodeBase64Text(content);
    benchmark::DoNotOptimize(decoded.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * size));
}

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;

  fastestKernel = ActiveBase64Kernel();
  std::vector<Base64Kernel> kernels;
  for (const Base64Kernel k :
       {Base64Kernel::kPortable, Base64Kernel::kAvx2, Base64Kernel::kAvx512}) {
    if (Base64KernelAvailable(k)) kernels.push_back(k);
  }
  benchmark::AddCustomContext("base64_kernel", Base64KernelName(fastestKernel));

  for (const std::size_t size : kDecodeSizes) {
    benchmark::RegisterBenchmark(("Memchr/" + std::to_string(size)).c_str(), Memchr, size);
    for (const auto kind : {bench::Text::kClean, bench::Text::kNoisy, bench::Text::kWrapped}) {
      for (const Base64Kernel kernel : kernels) {
        const std::string name = std::string("Decode/") + bench::TextName(kind) + "/" +
                                 Base64KernelName(kernel) + "/" + std::to_string(size);
        benchmark::RegisterBenchmark(name.c_str(), Decode, kind, kernel, size);
      }
    }
  }

  bench::TempFolder temp;
  for (const std::size_t size : kFileSizes) {
    const std::string folder = FolderFor(temp, size);
    std::filesystem::create_directories(folder);
    bench::WriteFile(folder + kConfFileName, bench::MakeText(bench::Text::kClean, size));
    benchmark::RegisterBenchmark(("ReadConfFile/" + std::to_string(size)).c_str(), ReadConf, folder,
                                 size)
        ->Unit(benchmark::kMicrosecond);
    benchmark::RegisterBenchmark(("ReadWholeThenDecode/" + std::to_string(size)).c_str(),
                                 ReadWholeThenDecode, folder, size)
        ->Unit(benchmark::kMicrosecond);
  }

  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}

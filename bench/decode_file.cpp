// Decodes the first line of a configuration file as the program does, for the comparison
// script and for peak-memory measurements.
//
//   zo_decode_file [--kernel NAME] FOLDER          decodes the first line of FOLDER/Tolvane.conf
//                                                   to standard output, read and decoded in the
//                                                   chunks and with the calls that ReadConfFile
//                                                   uses, but each chunk's bytes written out
//                                                   rather than collected (as base64 -d does)
//   zo_decode_file [--kernel NAME] --stats FOLDER  runs ReadConfFile itself and prints the decoded
//                                                   size, the peak of live heap bytes and the time
//   zo_decode_file [--kernel NAME] --inner FILE    in memory: the best time of decoding the file's
//                                                   first line against one memchr pass over it
//
// NAME is portable, avx2 or avx512; without it the decoder picks the fastest.
#include <malloc.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iostream>
#include <iterator>
#include <new>
#include <string>
#include <vector>

#include "errors.h"
#include "files/base64.h"
#include "files/base64_kernel.h"
#include "form_hosts.h"
#include "platform.h"
#include "window/main.h"

// ---- Live heap bytes, through the global allocation functions ------------------------------

namespace {

std::atomic<std::size_t> liveBytes{0};
std::atomic<std::size_t> peakBytes{0};

void* Track(void* p) {
  if (p == nullptr) throw std::bad_alloc();
  const std::size_t live = liveBytes += malloc_usable_size(p);
  std::size_t peak = peakBytes.load();
  while (live > peak && !peakBytes.compare_exchange_weak(peak, live)) {
  }
  return p;
}

void Untrack(void* p) {
  if (p == nullptr) return;
  liveBytes -= malloc_usable_size(p);
  std::free(p);
}

void* Aligned(std::size_t size, std::align_val_t alignment) {
  const auto a = static_cast<std::size_t>(alignment);
  return std::aligned_alloc(a, (std::max<std::size_t>(size, 1) + a - 1) / a * a);
}

}  // namespace

void* operator new(std::size_t size) { return Track(std::malloc(std::max<std::size_t>(size, 1))); }
void* operator new[](std::size_t size) {
  return Track(std::malloc(std::max<std::size_t>(size, 1)));
}
void* operator new(std::size_t size, std::align_val_t alignment) {
  return Track(Aligned(size, alignment));
}
void* operator new[](std::size_t size, std::align_val_t alignment) {
  return Track(Aligned(size, alignment));
}
void operator delete(void* p) noexcept { Untrack(p); }
void operator delete[](void* p) noexcept { Untrack(p); }
void operator delete(void* p, std::size_t /*size*/) noexcept { Untrack(p); }
void operator delete[](void* p, std::size_t /*size*/) noexcept { Untrack(p); }
void operator delete(void* p, std::align_val_t /*alignment*/) noexcept { Untrack(p); }
void operator delete[](void* p, std::align_val_t /*alignment*/) noexcept { Untrack(p); }
void operator delete(void* p, std::size_t /*size*/, std::align_val_t /*alignment*/) noexcept {
  Untrack(p);
}
void operator delete[](void* p, std::size_t /*size*/, std::align_val_t /*alignment*/) noexcept {
  Untrack(p);
}

namespace {

using NoHost = testhosts::QuietHost;

int Usage() {
  std::cerr << "usage: zo_decode_file [--kernel portable|avx2|avx512] [--stats] FOLDER\n"
               "       zo_decode_file [--kernel portable|avx2|avx512] --inner FILE\n";
  return 2;
}

std::string ConfPath(const std::string& folder) {
  return folder.empty() || folder.back() == '/' ? folder + kConfFileName
                                                : folder + "/" + kConfFileName;
}

// ReadConfFile's chunk size.
constexpr std::size_t kChunk = std::size_t{64} * 1024;

int Stream(const std::string& folder) {
  plat::SharedReadFile file(ConfPath(folder));
  std::vector<uint8_t> chunk(kChunk);
  std::vector<uint8_t> out(kChunk / 4 * 3 + 3);
  uint32_t accumulator = 0;
  uint32_t needed = 4;
  bool lineEnded = false;
  while (!lineEnded) {
    const std::size_t got = file.Read(chunk.data(), chunk.size());
    if (got == 0) break;
    std::size_t lineBytes = got;
    for (const uint8_t end : {uint8_t{13}, uint8_t{26}}) {  // carriage return, Ctrl-Z
      if (const void* at = std::memchr(chunk.data(), end, lineBytes); at != nullptr) {
        lineBytes = static_cast<std::size_t>(static_cast<const uint8_t*>(at) - chunk.data());
        lineEnded = true;
      }
    }
    const std::size_t written =
        DecodeBase64Part(chunk.data(), lineBytes, out.data(), accumulator, needed);
    if (std::fwrite(out.data(), 1, written, stdout) != written) return 1;
  }
  file.Close();
  const std::size_t tail = DecodeBase64End(out.data(), accumulator, needed);
  if (std::fwrite(out.data(), 1, tail, stdout) != tail) return 1;
  return std::fflush(stdout) == 0 ? 0 : 1;
}

std::string ReadConf(const std::string& folder) {
  NoHost host;
  TForm1 form(host, zo::BackupStore{});  // no backups
  form.ExeFolder = folder;
  if (form.ExeFolder.empty() || form.ExeFolder.back() != '/') form.ExeFolder += '/';
  return form.ReadConfFile();
}

double Seconds(std::chrono::steady_clock::duration d) {
  return std::chrono::duration<double>(d).count();
}

// Best of a number of runs of each, taken in turns so that both see the same machine.
int Inner(const std::string& file) {
  std::ifstream in(file, std::ios::binary);
  std::string text{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  if (!in.eof() && !in) {
    std::cerr << "cannot read " << file << "\n";
    return 1;
  }
  text.resize(std::min(text.size(), text.find_first_of("\r\x1A")));  // the first line
  std::vector<uint8_t> out(text.size() / 4 * 3 + 3);
  const auto* bytes = reinterpret_cast<const uint8_t*>(text.data());
  double bestDecode = 1e30;
  double bestMemchr = 1e30;
  std::size_t written = 0;
  const void* volatile found = nullptr;
  for (int run = 0; run < 15; ++run) {
    auto start = std::chrono::steady_clock::now();
    uint32_t accumulator = 0;
    uint32_t needed = 4;
    written = DecodeBase64Part(bytes, text.size(), out.data(), accumulator, needed);
    bestDecode = std::min(bestDecode, Seconds(std::chrono::steady_clock::now() - start));
    start = std::chrono::steady_clock::now();
    // NOLINTNEXTLINE(bugprone-not-null-terminated-result): a pass over raw bytes
    found = std::memchr(text.data(), '\r', text.size());
    bestMemchr = std::min(bestMemchr, Seconds(std::chrono::steady_clock::now() - start));
  }
  (void)found;
  const double size = static_cast<double>(text.size());
  std::printf("kernel=%s bytes=%zu decoded=%zu decode_gbps=%.2f memchr_gbps=%.2f ratio=%.2f\n",
              Base64KernelName(ActiveBase64Kernel()), text.size(), written, size / bestDecode / 1e9,
              size / bestMemchr / 1e9, bestDecode / bestMemchr);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  if (args.size() >= 2 && args[0] == "--kernel") {
    bool known = false;
    for (const auto k : {Base64Kernel::kPortable, Base64Kernel::kAvx2, Base64Kernel::kAvx512}) {
      if (args[1] == Base64KernelName(k)) {
        known = true;
        if (!UseBase64Kernel(k)) {
          std::cerr << "this processor cannot run the " << args[1] << " kernel\n";
          return 1;
        }
      }
    }
    if (!known) return Usage();
    args.erase(args.begin(), args.begin() + 2);
  }
  try {
    if (args.size() == 2 && args[0] == "--inner") return Inner(args[1]);
    if (args.size() == 2 && args[0] == "--stats") {
      const auto start = std::chrono::steady_clock::now();
      const std::string decoded = ReadConf(args[1]);
      const double seconds = Seconds(std::chrono::steady_clock::now() - start);
      std::printf("kernel=%s decoded=%zu peak_heap=%zu seconds=%.6f\n",
                  Base64KernelName(ActiveBase64Kernel()), decoded.size(), peakBytes.load(),
                  seconds);
      return 0;
    }
    if (args.size() == 1) return Stream(args[0]);
  } catch (const std::exception& e) {
    std::cerr << e.what() << "\n";
    return 1;
  }
  return Usage();
}

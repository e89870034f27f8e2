// The configuration file reader over arbitrary file contents: ReadConfFile and SetConfFlags
// against the reference model of the first line, its decoding and the four flags.
//
// Input: byte 0 chooses whether a filler is put in front (its top bit), and how long it is, so
// that the bytes that follow straddle the reader's 64 KiB read boundary; byte 1 is the filler
// byte. The rest is the file's content.
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <string>

#include "errors.h"
#include "form_hosts.h"
#include "platform.h"
#include "reference_decoder.h"
#include "scratch_folder.h"
#include "window/main.h"

namespace {

constexpr std::size_t kReadBoundary = std::size_t{64} * 1024;

using NoHost = testhosts::QuietHost;

std::string folder;  // with a trailing separator

[[noreturn]] void Finding(const char* what) {
  std::cerr << "conf file finding: " << what << "\n";
  std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  folder = scratch::MakeFolderForRun("zo-fuzz-conf-");
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  std::string content;
  std::size_t start = 0;
  if (size >= 2 && (data[0] & 0x80) != 0) {
    content.assign(kReadBoundary - 64 + (data[0] & 0x7F), static_cast<char>(data[1]));
    start = 2;
  }
  content.append(reinterpret_cast<const char*>(data + start), size - start);
  {
    std::ofstream out(folder + kConfFileName, std::ios::binary | std::ios::trunc);
    out.write(content.data(), static_cast<std::streamsize>(content.size()));
    if (!out) Finding("cannot write the test file");
  }

  NoHost host;
  TForm1 form(host, zo::BackupStore{});  // no backups
  form.ExeFolder = folder;
  std::string decoded;
  try {
    decoded = form.ReadConfFile();
  } catch (const EInOutError& e) {
    std::cerr << e.what() << "\n";
    Finding("a readable file raised an input/output error");
  }
  const std::string expected = reference::Decode(reference::FirstLine(content));
  if (decoded != expected) Finding("decoded first line differs from the reference");

  form.SetConfFlags(decoded);
  const auto flags = reference::Flags(expected);
  if (form.ConfFlag1 != flags[0] || form.ConfFlag2 != flags[1] || form.ConfFlag3 != flags[2] ||
      form.ConfFlag4 != flags[3]) {
    Finding("flags differ from the reference");
  }
  return 0;
}

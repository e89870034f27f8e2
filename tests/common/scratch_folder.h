// A scratch folder for a whole program run (fuzz targets, which write a file every input): made
// once, memory-backed where the system has /dev/shm, removed when the program ends. POSIX only.
#pragma once

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <string>
#include <system_error>

namespace scratch {

// Makes <memory-backed or temporary folder>/<prefix>XXXXXX and returns it with a trailing '/';
// ends the program when it cannot be made.
inline std::string MakeFolderForRun(const char* prefix) {
  static std::string made;
  std::error_code error;
  std::filesystem::path base = std::filesystem::temp_directory_path();
  if (std::filesystem::is_directory("/dev/shm", error) && access("/dev/shm", W_OK) == 0) {
    base = "/dev/shm";
  }
  std::string pattern = (base / (std::string(prefix) + "XXXXXX")).string();
  if (mkdtemp(pattern.data()) == nullptr) {
    std::perror("mkdtemp");
    std::abort();
  }
  made = pattern;
  const auto remove = [] {
    std::error_code ignored;
    std::filesystem::remove_all(made, ignored);
  };
  if (std::atexit(remove) != 0) std::cerr << "the scratch folder " << made << " stays\n";
  return made + "/";
}

}  // namespace scratch

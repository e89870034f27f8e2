// Inputs for the decoder and file-reader benchmarks, made at run time and the same on every
// run: clean base64 on one line, the same with bytes outside the alphabet sprinkled in, and
// base64 in 76-column lines joined by line feeds.
#pragma once

#include <cstddef>
#include <filesystem>
#include <string>

namespace bench {

enum class Text { kClean, kNoisy, kWrapped };

// "clean", "noisy" or "wrapped76".
const char* TextName(Text kind);

// A text of exactly `size` bytes. Noisy text is clean text with bytes outside the alphabet put
// in between its characters, about one byte in ten, none of them "=" or a byte that ends the
// configuration file's first line (carriage return, Ctrl-Z). None of the three holds a carriage
// return.
std::string MakeText(Text kind, std::size_t size);

// Standard base64 of the bytes, with padding, on one line.
std::string EncodeBase64(const std::string& bytes);

// A fresh folder under the system's temporary folder; removed, with what it holds, when the
// object goes.
class TempFolder {
 public:
  TempFolder();
  ~TempFolder();
  TempFolder(const TempFolder&) = delete;
  TempFolder& operator=(const TempFolder&) = delete;
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

// Writes the bytes to the file, replacing it.
void WriteFile(const std::filesystem::path& file, const std::string& bytes);

}  // namespace bench

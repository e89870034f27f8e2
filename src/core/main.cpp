// The main window's logic: creation (configuration file, instrument connection), the apply
// operation and the close. Everything that needs a window toolkit goes through FormHost.
#include "main.h"

#include <array>
#include <cstdint>
#include <cstring>
#include <exception>
#include <filesystem>
#include <limits>
#include <memory>
#include <span>

#include "base64.h"
#include "errors.h"
#include "platform.h"

TForm1* Form1 = nullptr;

namespace {

constexpr uint8_t kCarriageReturn = 13;
constexpr uint8_t kCtrlZ = 26;
// The configuration file is read and decoded this many bytes at a time.
constexpr std::size_t kConfChunkSize = std::size_t{64} * 1024;

// The apply operation moves the first 128 bytes of the board data block in four pieces.
constexpr std::size_t kApplyBufferSize = 1024;
constexpr int32_t kApplyPieces = 4;
constexpr std::size_t kApplyBlockSize = std::size_t{kApplyPieces} * kMaxPcbPiece;
static_assert(kApplyBlockSize <= kApplyBufferSize);
static_assert(sizeof(tPcbIDData) <= kApplyBlockSize);

// ConfFlag1 to ConfFlag4 stand at these positions (counted from 1) of the decoded text.
constexpr std::size_t kFirstFlagPosition = 13;

// An escaped exception that carries no message of its own.
constexpr const char* kTextUnknownError = "Unknown error";

bool IsAsciiUpper(char c) { return c >= 'A' && c <= 'Z'; }

// The length of the file, or 0 when it cannot tell. Only a hint for sizing the decoded text;
// the line itself is read through the shared-read handle. The length is asked for as a 64-bit
// number (a 32-bit long would stop at 2 GiB); one past what size_t holds comes back as the
// largest size_t, which reserves nothing.
std::size_t FileSizeHint(const std::string& path) {
  std::uintmax_t size = 0;
  try {
    std::error_code error;
    size = std::filesystem::file_size(std::filesystem::path(path), error);
    if (error) {
      return 0;
    }
  } catch (const std::exception&) {  // a name the path type cannot convert
    return 0;
  }
  return size > std::numeric_limits<std::size_t>::max() ? std::numeric_limits<std::size_t>::max()
                                                          : static_cast<std::size_t>(size);
}

// Reserves room for decoding a first line of up to fileSize bytes, when that is worth doing
// and possible; without it the text simply grows as it goes.
void ReserveDecodedRoom(std::string& decoded, std::size_t fileSize) {
  if (fileSize <= kConfChunkSize || fileSize / 4 * 3 >= decoded.max_size() - 3) {
    return;
  }
  try {
    decoded.reserve(fileSize / 4 * 3 + 3);
  } catch (const std::exception&) {
    // Not enough address space for the whole of it at once: grow as the line is read.
  }
}

}  // namespace

std::string ApplicationTitle(std::string_view exePath) {
  const std::size_t slash = exePath.find_last_of("\\/");
  std::string_view name = slash == std::string_view::npos ? exePath : exePath.substr(slash + 1);
  name = name.substr(0, name.find('.'));
  std::string title(name);
  for (std::size_t i = 1; i < title.size(); ++i) {
    if (IsAsciiUpper(title[i])) {
      title[i] = static_cast<char>(title[i] - 'A' + 'a');
    }
  }
  return title;
}

std::string ErrorBoxText(std::string_view message) {
  std::string text(message);
  if (!text.empty() && static_cast<unsigned char>(text.back()) > static_cast<unsigned char>('.')) {
    text += '.';
  }
  return text;
}

std::string ExeFolderOf(std::string_view exePath, char separator) {
  const std::size_t last = exePath.rfind(separator);
  std::string folder(last == std::string_view::npos ? std::string_view{}
                                                    : exePath.substr(0, last + 1));
  if (folder.empty() || folder.back() != separator) {
    folder += separator;
  }
  return folder;
}

TForm1::TForm1(FormHost& host) : host_(host) { Form1 = this; }

TForm1::~TForm1() {
  if (Form1 == this) {
    Form1 = nullptr;
  }
}

template <typename Handler>
void TForm1::Guarded(Handler handler) {
  try {
    handler();
  } catch (const std::exception& e) {
    host_.ShowErrorBox(ErrorBoxText(e.what()));
  } catch (...) {
    host_.ShowErrorBox(ErrorBoxText(kTextUnknownError));
  }
}

void TForm1::OnCreate() {
  Guarded([this] { FormCreate(); });
}

void TForm1::OnClose() {
  Guarded([this] { FormClose(); });
}

void TForm1::OnApplyClick() {
  Guarded([this] { BitBtn1Click(); });
}

void TForm1::SetApplyEnabled(bool enabled) {
  applyEnabled_ = enabled;
  host_.SetApplyEnabled(enabled);
}

void TForm1::FormCreate() {
  ConfFlag1 = false;
  ConfFlag2 = false;
  ConfFlag3 = false;
  ConfFlag4 = false;

  ExeFolder = ExeFolderOf(host_.ExecutablePath(), plat::PathSeparator());

  if (!plat::FileExists(ExeFolder + kConfFileName)) {
    host_.ShowPlainMessage(kTextNoConfFile);
    host_.PostQuit();
    return;
  }

  Device = std::make_unique<tUSBbase>();
  DriverOpened = Device->OpenDriver();
  if (!DriverOpened) {
    host_.ShowPlainMessage(Device->GetStatusText());
    return;
  }

  const std::string decoded = ReadConfFile();
  SetApplyEnabled(true);
  SetConfFlags(decoded);
}

void TForm1::FormClose() {
  // The connection is released however the close goes; a second close finds no connection
  // and sends nothing.
  std::unique_ptr<tUSBbase> device = std::move(Device);
  if (DriverOpened && device) {
    // The link is closed even when the low-power request fails; the first error is reported.
    std::exception_ptr failure;
    try {
      device->SetLowPowerMode();
    } catch (...) {
      failure = std::current_exception();
    }
    device->CloseDriver();
    if (failure) {
      std::rethrow_exception(failure);
    }
  }
}

std::string TForm1::ReadConfFile() {
  const std::string path = ExeFolder + kConfFileName;
  plat::SharedReadFile file(path);

  // The first line ends at the first carriage return, at a Ctrl-Z or at the end of the file.
  // It is decoded chunk by chunk, so that a long line is never held whole. A line longer than
  // one chunk is decoded into a text sized from the file's length where that is known, so that
  // the text never moves while it grows.
  std::string decoded;
  auto chunk = std::make_unique_for_overwrite<uint8_t[]>(kConfChunkSize);
  uint32_t accumulator = 0;
  uint32_t needed = 4;
  bool lineEnded = false;
  bool endedByReturn = false;
  bool returnWasLastRead = false;
  bool sized = false;
  while (!lineEnded) {
    const std::size_t got = file.Read(chunk.get(), kConfChunkSize);
    if (got == 0) {
      break;
    }
    std::size_t lineBytes = got;
    if (const void* cr = std::memchr(chunk.get(), kCarriageReturn, got); cr != nullptr) {
      lineBytes = static_cast<std::size_t>(static_cast<const uint8_t*>(cr) - chunk.get());
      lineEnded = true;
      endedByReturn = true;
      returnWasLastRead = lineBytes + 1 == got;
    }
    if (const void* eof = std::memchr(chunk.get(), kCtrlZ, lineBytes); eof != nullptr) {
      lineBytes = static_cast<std::size_t>(static_cast<const uint8_t*>(eof) - chunk.get());
      lineEnded = true;
      endedByReturn = false;
    }
    if (!lineEnded && !sized && got == kConfChunkSize) {
      ReserveDecodedRoom(decoded, FileSizeHint(path));
    }
    sized = true;
    // Room for the whole groups of this chunk plus the one completed from the carried sextets.
    const std::size_t before = decoded.size();
    decoded.resize(before + lineBytes / 4 * 3 + 3);
    const std::size_t written =
        DecodeBase64Part(chunk.get(), lineBytes,
                         reinterpret_cast<uint8_t*>(decoded.data()) + before, accumulator, needed);
    decoded.resize(before + written);
  }
  std::array<uint8_t, 2> tail{};
  const std::size_t tailBytes = DecodeBase64End(tail.data(), accumulator, needed);
  decoded.append(reinterpret_cast<const char*>(tail.data()), tailBytes);

  // Step past the line end: the carriage return was consumed with its chunk; a line feed right
  // after it is read too when it was not already.
  if (endedByReturn && returnWasLastRead) {
    uint8_t lineFeed = 0;
    file.Read(&lineFeed, 1);
  }
  file.Close();
  // A first line much shorter than the file leaves most of the room unused: give it back.
  if (decoded.capacity() - decoded.size() > kConfChunkSize) {
    decoded.shrink_to_fit();
  }
  return decoded;
}

void TForm1::SetConfFlags(std::string_view decoded) {
  const std::array<bool*, 4> flags = {&ConfFlag1, &ConfFlag2, &ConfFlag3, &ConfFlag4};
  for (std::size_t k = 0; k < flags.size(); ++k) {
    const std::size_t index = kFirstFlagPosition - 1 + k;
    *flags[k] = index < decoded.size() && decoded[index] == 'Y';
  }
}

void TForm1::BitBtn1Click() {
  // A disabled button does nothing, whoever forwards the click.
  if (!applyEnabled_ || !Device) {
    return;
  }
  tUSBbase& device = *Device;
  bool failed = false;
  std::string detail;
  // Runs one exchange and tells whether the connection signalled an error during it.
  const auto exchangeFailed = [&device, &failed, &detail](const auto& exchange) {
    const int32_t errorsBefore = device.SignalledErrors;
    exchange();
    // The exchange changes the count; the analyser cannot see through the call.
    // cppcheck-suppress knownConditionTrueFalse
    if (device.SignalledErrors != errorsBefore) {
      failed = true;
      detail = device.GetStatusText();
    }
  };
  try {
    if (!device.Opened) {
      throw Exception("The instrument is not open.");
    }
    std::array<uint8_t, kApplyBufferSize> buffer{};
    const auto piece = [&buffer](int32_t i) {
      return std::span<uint8_t>(buffer).subspan(
          static_cast<std::size_t>(i) * static_cast<std::size_t>(kMaxPcbPiece),
          static_cast<std::size_t>(kMaxPcbPiece));
    };

    // The rest of a reply to an exchange that failed earlier may still wait in the driver; it
    // would be taken as the answer to the first request below.
    exchangeFailed([&] { device.DiscardPendingInput(); });

    // Read the block. A piece whose exchange failed may hold stale bytes, so nothing is written
    // back unless all four reads worked.
    for (int32_t i = 0; i < kApplyPieces && !failed; ++i) {
      exchangeFailed([&] { device.ReadPcbIDData(i * kMaxPcbPiece, kMaxPcbPiece, piece(i)); });
    }

    if (!failed) {
      std::memcpy(&PcbIDData, buffer.data(), sizeof(PcbIDData));
      PcbIDData.FlagWord = static_cast<uint16_t>(ConfFlag1 ? 1 : 0);
      PcbIDData.OptionWord =
          static_cast<uint16_t>((ConfFlag2 ? 1 : 0) | (ConfFlag3 ? 2 : 0) | (ConfFlag4 ? 4 : 0));
      std::memcpy(buffer.data(), &PcbIDData, sizeof(PcbIDData));

      // Write the pieces back. The first unacknowledged write ends the apply: after it the link
      // can no longer be trusted to keep commands and data apart.
      for (int32_t j = 0; j < kApplyPieces && !failed; ++j) {
        exchangeFailed([&] { device.WritePcbIDData(j * kMaxPcbPiece, kMaxPcbPiece, piece(j)); });
      }
    }
  } catch (const std::exception& e) {
    failed = true;
    detail = e.what();
  } catch (...) {
    failed = true;
    detail = kTextUnknownError;
  }

  if (!failed) {
    host_.ShowPlainMessage(kTextApplied);
    SetApplyEnabled(false);
    return;
  }
  std::string message = kTextApplyFailed;
  if (!detail.empty()) {
    message += '\n';
    message += detail;
  }
  host_.ShowPlainMessage(message);
}

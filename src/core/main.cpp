// The main window's logic: creation (configuration file, instrument connection), the apply
// operation and the close. Everything that needs a window toolkit goes through FormHost.
#include "main.h"

#include <array>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <exception>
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

// The length of the file as the C library sees it, or 0 when it cannot tell. Only a hint for
// sizing the decoded text; the line itself is read through the shared-read handle.
std::size_t FileSizeHint(const std::string& path) {
  std::FILE* file = std::fopen(path.c_str(), "rb");
  if (file == nullptr) {
    return 0;
  }
  long size = -1;
  if (std::fseek(file, 0, SEEK_END) == 0) {
    size = std::ftell(file);
  }
  static_cast<void>(std::fclose(file));  // read only: nothing to lose
  return size > 0 ? static_cast<std::size_t>(size) : 0;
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
  return plat::LowerCaseAfterFirstCharacter(name);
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

void TForm1::RunHandler(void (TForm1::*handler)()) {
  handlerRunning_ = true;
  Guarded([this, handler] { (this->*handler)(); });
  handlerRunning_ = false;
  if (closePending_) {
    closePending_ = false;
    CarryOutClose();
  }
}

void TForm1::CarryOutClose() {
  closed_ = true;
  // Boxes of the close handler take no clicks either.
  handlerRunning_ = true;
  Guarded([this] { FormClose(); });
  handlerRunning_ = false;
  host_.RemoveWindow();
}

void TForm1::OnCreate() {
  if (handlerRunning_ || closed_) {
    return;
  }
  RunHandler(&TForm1::FormCreate);
}

void TForm1::OnClose() {
  if (closed_) {
    return;
  }
  if (handlerRunning_) {
    closePending_ = true;
    return;
  }
  CarryOutClose();
}

void TForm1::OnApplyClick() {
  if (handlerRunning_ || closed_) {
    return;
  }
  RunHandler(&TForm1::BitBtn1Click);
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
  // Every step of the apply stops it at its first failure; the box then names that failure.
  const auto step = [&device, &failed, &detail](bool succeeded) {
    if (!succeeded) {
      failed = true;
      detail = device.GetStatusText();
    }
    return succeeded;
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
    // would be taken as the answer to the first request below. Then read the block: a piece
    // whose exchange failed may hold stale bytes, so nothing is written back unless all four
    // reads worked. Then write the pieces back: the first unacknowledged write ends the apply,
    // since after it the link can no longer be trusted to keep commands and data apart.
    bool ok = step(device.DiscardPendingInput());
    for (int32_t i = 0; ok && i < kApplyPieces; ++i) {
      ok = step(device.ReadPcbIDData(i * kMaxPcbPiece, kMaxPcbPiece, piece(i)));
    }
    if (ok) {
      std::memcpy(&PcbIDData, buffer.data(), sizeof(PcbIDData));
      PcbIDData.FlagWord = static_cast<uint16_t>(ConfFlag1 ? 1 : 0);
      PcbIDData.OptionWord =
          static_cast<uint16_t>((ConfFlag2 ? 1 : 0) | (ConfFlag3 ? 2 : 0) | (ConfFlag4 ? 4 : 0));
      std::memcpy(buffer.data(), &PcbIDData, sizeof(PcbIDData));
    }
    for (int32_t j = 0; ok && j < kApplyPieces; ++j) {
      ok = step(device.WritePcbIDData(j * kMaxPcbPiece, kMaxPcbPiece, piece(j)));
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

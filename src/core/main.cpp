// The main window's logic: creation (configuration file, instrument connection), the apply
// operation and the close. Everything that needs a window toolkit goes through FormHost.
#include "main.h"

#include <array>
#include <cstdint>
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

// Where the first line ends within a chunk of the file: at the first carriage return, or at a
// Ctrl-Z before it (the end of the file); without either it goes on in the next chunk.
struct LineEnd {
  std::size_t lineBytes = 0;       // bytes of the chunk that belong to the line
  bool found = false;              // the line ends in this chunk
  bool lastByteWasReturn = false;  // ended by a carriage return that was the chunk's last byte
};

LineEnd FindLineEnd(const uint8_t* chunk, std::size_t got) {
  LineEnd end;
  end.lineBytes = got;
  if (const void* cr = std::memchr(chunk, kCarriageReturn, got); cr != nullptr) {
    end.lineBytes = static_cast<std::size_t>(static_cast<const uint8_t*>(cr) - chunk);
    end.found = true;
    end.lastByteWasReturn = end.lineBytes + 1 == got;
  }
  if (const void* eof = std::memchr(chunk, kCtrlZ, end.lineBytes); eof != nullptr) {
    end.lineBytes = static_cast<std::size_t>(static_cast<const uint8_t*>(eof) - chunk);
    end.found = true;
    end.lastByteWasReturn = false;
  }
  return end;
}

// Decodes a line that arrives chunk by chunk, so that a long line is never held whole; the
// decoder's state carries the sextets of an unfinished group from one chunk to the next.
class LineDecoder {
 public:
  // A line longer than one chunk is decoded into a text sized from the file's length where that
  // is known, so that the text never moves while it grows; without the room it simply grows.
  void SizeFor(uint64_t fileSize) {
    if (fileSize <= kConfChunkSize || fileSize / 4 * 3 >= decoded_.max_size() - 3) return;
    try {
      decoded_.reserve(static_cast<std::size_t>(fileSize / 4 * 3 + 3));
    } catch (const std::exception&) {
      // Not enough address space for the whole of it at once: grow as the line is read.
    }
  }

  void Add(const uint8_t* bytes, std::size_t n) {
    // Room for the whole groups of these bytes plus the one completed from the carried sextets.
    const std::size_t before = decoded_.size();
    decoded_.resize(before + n / 4 * 3 + 3);
    const std::size_t written = DecodeBase64Part(
        bytes, n, reinterpret_cast<uint8_t*>(decoded_.data()) + before, accumulator_, needed_);
    decoded_.resize(before + written);
  }

  std::string Finish() {
    std::array<uint8_t, 2> tail{};
    const std::size_t tailBytes = DecodeBase64End(tail.data(), accumulator_, needed_);
    decoded_.append(reinterpret_cast<const char*>(tail.data()), tailBytes);
    // A first line much shorter than the file leaves most of the room unused: give it back.
    if (decoded_.capacity() - decoded_.size() > kConfChunkSize) decoded_.shrink_to_fit();
    return std::move(decoded_);
  }

 private:
  std::string decoded_;
  uint32_t accumulator_ = 0;
  uint32_t needed_ = 4;
};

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

std::string TForm1::ReadConfFile() { return DecodeConfFile(ExeFolder + kConfFileName); }

ConfFlags ConfFlagsOf(std::string_view decoded) {
  ConfFlags flags;
  const std::array<bool*, 4> fields = {&flags.flag1, &flags.flag2, &flags.flag3, &flags.flag4};
  for (std::size_t k = 0; k < fields.size(); ++k) {
    const std::size_t index = kFirstFlagPosition - 1 + k;
    *fields[k] = index < decoded.size() && decoded[index] == 'Y';
  }
  return flags;
}

std::string DecodeConfFile(const std::string& path) {
  plat::SharedReadFile file(path);

  // The first line ends at the first carriage return, at a Ctrl-Z or at the end of the file.
  LineDecoder line;
  auto chunk = std::make_unique_for_overwrite<uint8_t[]>(kConfChunkSize);
  LineEnd end;
  for (bool first = true; !end.found; first = false) {
    const std::size_t got = file.Read(chunk.get(), kConfChunkSize);
    if (got == 0) break;
    end = FindLineEnd(chunk.get(), got);
    if (first && !end.found && got == kConfChunkSize) line.SizeFor(file.Size());
    line.Add(chunk.get(), end.lineBytes);
  }

  // The line is read whole, its end included, while the file is open, so that a read that
  // fails anywhere in it is reported as the file's error: the carriage return came with its
  // chunk, and a line feed right after it is read too when that chunk did not hold it.
  if (end.lastByteWasReturn) {
    uint8_t lineFeed = 0;
    file.Read(&lineFeed, 1);
  }
  file.Close();
  return line.Finish();
}

void TForm1::SetConfFlags(std::string_view decoded) {
  const ConfFlags flags = ConfFlagsOf(decoded);
  ConfFlag1 = flags.flag1;
  ConfFlag2 = flags.flag2;
  ConfFlag3 = flags.flag3;
  ConfFlag4 = flags.flag4;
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

// The main window's logic: creation (configuration file, instrument connection), the apply
// operation and the close. Everything that needs a window toolkit goes through FormHost.
#include "main.h"

#include <cstring>
#include <exception>
#include <memory>
#include <utility>

#include "board_ops.h"
#include "platform.h"

TForm1* Form1 = nullptr;

namespace {

// An escaped exception that carries no message of its own.
constexpr const char* kTextUnknownError = "Unknown error";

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

TForm1::TForm1(FormHost& host) : TForm1(host, plat::ExecutablePath()) {}

TForm1::TForm1(FormHost& host, std::string exePath) : host_(host), exePath_(std::move(exePath)) {
  Form1 = this;
}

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

  ExeFolder = ExeFolderOf(exePath_, plat::PathSeparator());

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
  // The core's operations, each stopping at its first failure, whose cause the box then names.
  // Unread input is dropped first, so that the rest of a reply to an exchange that failed
  // earlier is not taken for the answer to the first read. A piece whose read failed may hold
  // stale bytes, so nothing is written unless all four reads worked. All four pieces are written
  // back, changed or not, and the first unacknowledged write ends the apply, since after it the
  // link can no longer be trusted to keep commands and data apart.
  zo::Exchange outcome;
  try {
    tUSBbase& device = *Device;
    zo::Block block{};
    outcome = zo::ReadBlock(device, block);
    if (outcome.ok) {
      block = zo::PlanBlock(block, ConfFlags{ConfFlag1, ConfFlag2, ConfFlag3, ConfFlag4});
      std::memcpy(&PcbIDData, block.data(), sizeof(PcbIDData));
      zo::PieceSet written{};
      outcome = zo::WritePieces(device, block, zo::kAllPieces, written);
    }
  } catch (const std::exception& e) {
    outcome = {false, e.what(), e.what()};
  } catch (...) {
    outcome = {false, kTextUnknownError, kTextUnknownError};
  }

  if (outcome.ok) {
    host_.ShowPlainMessage(kTextApplied);
    SetApplyEnabled(false);
    return;
  }
  std::string message = kTextApplyFailed;
  if (!outcome.cause.empty()) {
    message += '\n';
    message += outcome.cause;
  }
  host_.ShowPlainMessage(message);
}

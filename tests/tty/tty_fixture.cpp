#include "tty_fixture.h"

#include <utility>

#include "platform.h"

namespace ttytest {
namespace {

std::vector<std::string>* recording = nullptr;
void RecordDialog(const std::string& title, const std::string& text) {
  if (recording != nullptr) recording->push_back(title + "|" + text);
}

}  // namespace

void TtyTest::SetUp() {
  recording = &dialogs_;
  plat::SetErrorDialogHandler(RecordDialog);
  system_ = std::make_unique<FakeSystem>(simfix::TestDir());
  ReportFtErrors = true;
  UsbHandle = nullptr;
  UsbIoStatus = 0;
}

void TtyTest::TearDown() {
  UnloadDriverLibrary();
  server_.reset();
  plat::SetErrorDialogHandler(nullptr);
  recording = nullptr;
  ReportFtErrors = true;
}

PtyInstrument& TtyTest::Serve(zosim::InstrumentSpec spec, FakePort port) {
  server_ = std::make_unique<PtyInstrument>(std::move(spec));
  port.target = server_->SlavePath();
  port_ = port;
  system_->Add(port);
  Bind();
  return *server_;
}

void TtyTest::Bind() {
  const D2xxFunctions& functions =
      plat::tty::SetUpSerialDriverBackend(system_->SysRoot(), system_->DevRoot());
  if (!UseD2xxFunctions(functions)) ADD_FAILURE() << "the backend's table is not complete";
}

zosim::InstrumentSpec WithFaults(std::vector<zosim::ProtocolFault> faults) {
  zosim::InstrumentSpec spec;
  spec.protocolFaults = std::move(faults);
  return spec;
}

}  // namespace ttytest

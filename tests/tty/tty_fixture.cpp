/*
 * Binds the driver access layer to the serial-driver backend for one test at a time and clears up
 * after it. SetUp creates the fake system and resets the layer's globals; Serve starts an
 * instrument, adds its port and calls Bind, which hands the backend's function table to the layer.
 * Dialog texts reach the running test through one file-wide pointer.
 */
#include "tty_fixture.h"

#include <grp.h>
#include <sys/wait.h>
#include <unistd.h>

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

// The driver is unloaded before the terminal's server is destroyed, and recording is cleared
// because dialogs_ dies with the test object.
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

std::string AsOrdinaryUser(const std::function<std::string()>& run) {
  constexpr uid_t kNobody = 65534;
  if (geteuid() != 0) return run();
  int pipeEnds[2];
  if (pipe(pipeEnds) != 0) return "no pipe";
  const pid_t child = fork();
  if (child == 0) {
    close(pipeEnds[0]);
    int status = 1;
    // Groups and gid are dropped first, since after setuid the process no longer has the right to
    // change them.
    if (setgroups(0, nullptr) == 0 && setgid(kNobody) == 0 && setuid(kNobody) == 0) {
      const std::string text = run();
      status =
          write(pipeEnds[1], text.data(), text.size()) == static_cast<ssize_t>(text.size()) ? 0 : 1;
    }
    _exit(status);
  }
  // While the parent held this end open, read would never report the end of the text.
  close(pipeEnds[1]);
  std::string text;
  char buffer[256];
  for (ssize_t n; (n = read(pipeEnds[0], buffer, sizeof buffer)) > 0;) {
    text.append(buffer, static_cast<std::size_t>(n));
  }
  close(pipeEnds[0]);
  int status = 0;
  waitpid(child, &status, 0);
  return WIFEXITED(status) && WEXITSTATUS(status) == 0 ? text : "child failed";
}

zosim::InstrumentSpec WithFaults(std::vector<zosim::ProtocolFault> faults) {
  zosim::InstrumentSpec spec;
  spec.protocolFaults = std::move(faults);
  return spec;
}

}  // namespace ttytest

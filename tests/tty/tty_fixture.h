// A test bound to the serial-driver backend: the instrument model on a pseudo-terminal, a sysfs
// tree that shows it as an FTDI port, and the driver access layer using the backend.
#pragma once

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "instrument.h"
#include "instrument/D2XXUnit.h"
#include "pty_instrument.h"
#include "sim_fixture.h"
#include "tty_backend.h"

namespace ttytest {

class TtyTest : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;

  // Serves an instrument as the given port (its target set to the terminal) and binds the
  // driver access layer to the backend over the test's sysfs tree.
  PtyInstrument& Serve(zosim::InstrumentSpec spec = {}, FakePort port = {});
  // Binds the driver access layer to the backend without serving anything new.
  void Bind();

  std::unique_ptr<FakeSystem> system_;
  std::unique_ptr<PtyInstrument> server_;
  FakePort port_;
  std::vector<std::string> dialogs_;
};

// A configuration file that decodes to "ZORadiradez." and the flags Y N Y N: bytes 8 to 11 of
// the board data become 02 00 01 00.
inline constexpr const char* kConfYNYN = "Wk9SYWRpcmFkZXouWU5ZTg==\r\n";

// What `run` returns when run as an ordinary user: the tests run as root here, so that it runs in
// a child process that has become "nobody" (the kernel then judges rights as it would for a
// user); as an ordinary user it runs as it is. "child failed" when the child could not say.
std::string AsOrdinaryUser(const std::function<std::string()>& run);

// An instrument spec with these protocol faults.
zosim::InstrumentSpec WithFaults(std::vector<zosim::ProtocolFault> faults);

}  // namespace ttytest

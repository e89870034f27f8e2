// The doctor's Linux checks over a sysfs and /dev tree made for the test: which kernel driver
// holds the instrument, whether the user may open its node, and whether our udev rule is there.
// The node's right is judged by the kernel for an ordinary user: when the tests run as root, the
// checks run in a child process that has become "nobody".
#include <sys/stat.h>

#include <filesystem>
#include <string>
#include <vector>

#include "tty_fixture.h"
#include "usb_access.h"

namespace {

namespace fs = std::filesystem;
using ttytest::FakePort;
using ttytest::TtyTest;

struct AccessRow {
  const char* name;
  const char* serial;         // the instrument's serial number on the bus
  bool bound;                 // ftdi_sio holds it
  bool serialDriverServes;    // else FTDI's library
  int nodeMode;               // the node's mode; -1: no node
  const char* installedRule;  // "" : none
  const char* driver;         // expected verdicts
  const char* permission;
  const char* rule;
};

class UsbAccess : public TtyTest, public testing::WithParamInterface<AccessRow> {
 protected:
  // The three verdicts, "driver permission rule", as an ordinary user sees them.
  static std::string VerdictsAsUser(const plat::tty::AccessPlaces& places, bool serialDriver) {
    const auto run = [&] {
      std::string text;
      for (const plat::SystemCheck& c :
           plat::tty::CheckUsbAccess(places, {"KR7N2P64", "USBZV-v2B"}, serialDriver)) {
        text += (text.empty() ? "" : " ") + std::string(plat::VerdictName(c.verdict));
        if (c.verdict != plat::Verdict::kOk && c.verdict != plat::Verdict::kSkip && c.fix.empty())
          text += "(no fix)";
      }
      return text;
    };
    return ttytest::AsOrdinaryUser(run);
  }
};

TEST_P(UsbAccess, GivesEachCheckItsVerdictAndAFix) {
  const AccessRow& row = GetParam();
  const fs::path node = simfix::TestDir() / "node";
  if (row.nodeMode >= 0) {
    simfix::WriteFile(node, "");
    ASSERT_EQ(chmod(node.c_str(), static_cast<mode_t>(row.nodeMode)), 0);
  }
  FakePort port;
  port.serial = row.serial;
  port.boundToSerialDriver = row.bound;
  port.target = node.string();
  system_->Add(port);
  // The USB device's own node, which FTDI's library opens.
  fs::create_directories(fs::path(system_->DevRoot()) / "bus" / "usb" / "001");
  if (row.nodeMode >= 0) {
    fs::create_symlink(node, fs::path(system_->DevRoot()) / "bus" / "usb" / "001" / "002");
  }
  plat::tty::AccessPlaces places;
  places.sysRoot = system_->SysRoot();
  places.devRoot = system_->DevRoot();
  places.ruleFolders = {(simfix::TestDir() / "etc-rules").string(),
                        (simfix::TestDir() / "lib-rules").string()};
  if (!std::string(row.installedRule).empty()) {
    fs::create_directories(places.ruleFolders[1]);
    simfix::WriteFile(fs::path(places.ruleFolders[1]) / row.installedRule, "# rule\n");
  }
  const std::string expected = std::string(row.driver) + " " + row.permission + " " + row.rule;
  EXPECT_EQ(VerdictsAsUser(places, row.serialDriverServes), expected) << row.name;
}

INSTANTIATE_TEST_SUITE_P(
    Rows, UsbAccess,
    testing::Values(AccessRow{"serial driver, all in place", "KR7N2P64", true, true, 0666,
                              "60-zoconfig.rules", "ok", "ok", "ok"},
                    AccessRow{"serial driver, node closed, no rule", "KR7N2P64", true, true, 0600,
                              "", "ok", "fail", "warn"},
                    AccessRow{"serial driver, instrument not bound", "USBZV-v2B", false, true, 0666,
                              "60-zoconfig.rules", "fail", "skip", "ok"},
                    AccessRow{"library, ftdi_sio still holds it", "KR7N2P64", true, false, 0666,
                              "61-zoconfig-d2xx.rules", "fail", "ok", "ok"},
                    AccessRow{"library, free, node closed", "KR7N2P64", false, false, 0600,
                              "61-zoconfig-d2xx.rules", "ok", "fail", "ok"},
                    AccessRow{"library wants its own rule", "KR7N2P64", false, false, 0666,
                              "60-zoconfig.rules", "ok", "ok", "warn"},
                    AccessRow{"no instrument on the bus", "OTHER1", true, true, 0666,
                              "60-zoconfig.rules", "skip", "skip", "ok"}));

}  // namespace

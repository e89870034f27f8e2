// Chips with several ports: the listing, the doctor and the udev rules name a port as the D2XX
// library does (the USB serial number and the port's letter for every port of such a chip, by
// its product id), so that all three mean the same port by an instrument's serial number.
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "tty_fixture.h"
#include "usb_access.h"

namespace {

namespace fs = std::filesystem;
using ttytest::FakePort;
using ttytest::TtyTest;

// A two-port chip (FT2232H) at one place on the bus.
FakePort DualPort(const std::string& usbSerial, int interfaceNumber, const std::string& node) {
  FakePort port;
  port.usbName = "2-3";
  port.product = "6010";
  port.release = "0700";
  port.serial = usbSerial;
  port.description = "Dual RS232-HS";
  port.interfaceNumber = interfaceNumber;
  port.node = node;
  port.busNumber = 2;
  port.deviceNumber = 5;
  return port;
}

std::vector<std::string> ListedSerials(const std::string& sysRoot) {
  std::vector<std::string> serials;
  for (const plat::tty::Port& port : plat::tty::ListPorts(sysRoot)) {
    serials.push_back(port.serial + "|" + port.description);
  }
  return serials;
}

TEST_F(TtyTest, EveryPortOfAChipWithSeveralPortsCarriesItsLetterEvenWhenItIsTheOnlyOneBound) {
  // Port A is given to another driver (not bound to ftdi_sio); only port B is a ttyUSB port.
  FakePort a = DualPort("USBZV-v2", 0, "ttyUSB8");
  a.boundToSerialDriver = false;
  system_->Add(a);
  system_->Add(DualPort("USBZV-v2", 1, "ttyUSB1"));
  // A chip with one port keeps its serial number as it is.
  FakePort single;
  single.usbName = "1-1";
  single.node = "ttyUSB0";
  system_->Add(single);

  EXPECT_EQ(ListedSerials(system_->SysRoot()),
            (std::vector<std::string>{"KR7N2P64|ZORadiradez", "USBZV-v2B|Dual RS232-HS B"}));

  // The doctor finds the same port by the same name, and reads no letter into the single one.
  plat::tty::AccessPlaces places;
  places.sysRoot = system_->SysRoot();
  places.devRoot = system_->DevRoot();
  places.ruleFolders = {};
  const std::vector<plat::SystemCheck> checks =
      plat::tty::CheckUsbAccess(places, {"USBZV-v2B"}, true);
  ASSERT_FALSE(checks.empty());
  EXPECT_EQ(checks[0].verdict, plat::Verdict::kOk);
  EXPECT_EQ(checks[0].detail,
            "ftdi_sio offers USBZV-v2B as " + (fs::path(places.devRoot) / "ttyUSB1").string());
}

TEST_F(TtyTest, AChipWithSeveralPortsAndAnInstrumentsSerialNumberIsNoInstrument) {
  // Its ports are KR7N2P64A and KR7N2P64B to the library, so neither is an instrument.
  system_->Add(DualPort("KR7N2P64", 0, "ttyUSB0"));
  system_->Add(DualPort("KR7N2P64", 1, "ttyUSB1"));
  EXPECT_EQ(ListedSerials(system_->SysRoot()),
            (std::vector<std::string>{"KR7N2P64A|Dual RS232-HS A", "KR7N2P64B|Dual RS232-HS B"}));
  plat::tty::AccessPlaces places;
  places.sysRoot = system_->SysRoot();
  places.devRoot = system_->DevRoot();
  places.ruleFolders = {};
  for (const bool serialDriver : {true, false}) {
    const std::vector<plat::SystemCheck> checks =
        plat::tty::CheckUsbAccess(places, {"KR7N2P64", "USBZV-v2B"}, serialDriver);
    ASSERT_FALSE(checks.empty());
    EXPECT_EQ(checks[0].verdict, plat::Verdict::kSkip) << serialDriver;
    EXPECT_EQ(checks[0].detail, "no instrument on the USB bus") << serialDriver;
  }
}

// The udev rules tell a chip with several ports by the same product ids as the listing: every
// product id list in them is exactly the code's.
TEST(UdevRules, KnowTheChipsWithSeveralPortsByTheListingsProductIds) {
  std::set<std::string> expected;
  for (const uint16_t id : plat::tty::kMultiPortProductIds) {
    char text[8];
    static_cast<void>(std::snprintf(text, sizeof text, "%04x", id));
    expected.insert(text);
  }
  for (const char* name : {"60-zoconfig.rules", "61-zoconfig-d2xx.rules"}) {
    std::ifstream in(fs::path(ZO_SOURCE_DIR) / "packaging" / "linux" / name);
    ASSERT_TRUE(in) << name;
    std::stringstream text;
    text << in.rdbuf();
    const std::string rules = text.str();
    const std::regex list(R"(ATTRS?\{idProduct\}[!=]="([0-9a-f|]+)\")");
    int lists = 0;
    for (std::sregex_iterator it(rules.begin(), rules.end(), list), end; it != end; ++it) {
      std::set<std::string> ids;
      std::stringstream alternatives((*it)[1].str());
      for (std::string id; std::getline(alternatives, id, '|');) ids.insert(id);
      EXPECT_EQ(ids, expected) << name << ": " << it->str();
      ++lists;
    }
    EXPECT_GT(lists, 0) << name;
  }
}

}  // namespace

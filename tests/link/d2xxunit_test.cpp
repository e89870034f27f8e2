// The driver access layer, through the real loading path of the simulated driver library.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "instrument/D2XXUnit.h"
#include "sim_fixture.h"

namespace {

// Records the status unitDialogs instead of showing them.
std::vector<std::string> unitDialogs;
// Title and text are joined with a bar so that one string comparison checks both, as in
// "Error|FT_Close - Device Not Opened...".
void RecordUnitDialog(const std::string& title, const std::string& text) {
  unitDialogs.push_back(title + "|" + text);
}

// Holds the recording handler in place for its own lifetime. The list outlives the object, so it
// is emptied on construction; otherwise dialogs from an earlier test would be counted in the next
// one.
class DialogRecorder {
 public:
  DialogRecorder() : previous_(plat::SetErrorDialogHandler(RecordUnitDialog)) {
    unitDialogs.clear();
  }
  // Puts back whichever handler was installed before, so code that runs after this object is gone
  // does not keep recording.
  ~DialogRecorder() { plat::SetErrorDialogHandler(previous_); }

 private:
  plat::ErrorDialogHandler previous_;
};

// One device whose serial number the tests below open successfully; opening any other serial
// against this scenario gives kFtDeviceNotFound.
const char* kOneInstrument = R"([{"serial": "KR7N2P64", "description": "ZORadiradez",
                                   "instrument": {}}])";

}  // namespace

struct OsCase {
  // The cases fill this in the order Windows or not, platform id, major version, minor version:
  // {true, 2, 5, 1} is Windows XP.
  plat::OsVersion os;
  bool supported;
  const char* name;
};

class OsDecision : public testing::TestWithParam<OsCase> {};

TEST_P(OsDecision, DecidesUsbSupportByPlatformAndVersion) {
  EXPECT_EQ(OsSupportsUsb(GetParam().os), GetParam().supported) << GetParam().name;
}

INSTANTIATE_TEST_SUITE_P(Versions, OsDecision,
                         testing::Values(OsCase{{true, 1, 4, 0}, false, "Windows 95"},
                                         OsCase{{true, 2, 4, 0}, false, "NT 4.0"},
                                         OsCase{{true, 2, 3, 51}, false, "NT 3.51"},
                                         OsCase{{true, 1, 4, 10}, true, "Windows 98"},
                                         OsCase{{true, 1, 4, 90}, true, "Windows Me"},
                                         OsCase{{true, 2, 5, 0}, true, "Windows 2000"},
                                         OsCase{{true, 2, 5, 1}, true, "Windows XP"},
                                         OsCase{{true, 2, 10, 0}, true, "Windows 10"},
                                         OsCase{{true, 0, 0, 0}, false, "version query failed"},
                                         OsCase{{false, 0, 0, 0}, true, "POSIX"}));

// Each code's text brings its own separator, which is why code 3 gives a dash after the label and
// code 9 only a space. Inserting one while joining would break these exact strings.
TEST(StatusMessage, AppendsTheCodesTextDirectlyToTheLabel) {
  EXPECT_EQ(FtStatusMessage("FT_Close", 3), "FT_Close - Device Not Opened...");
  EXPECT_EQ(FtStatusMessage("FT_Write", 9), "FT_Write Device not opened for write ...");
  EXPECT_EQ(FtStatusMessage("Open_USB_Device_By_Serial_Number", 2),
            "Open_USB_Device_By_Serial_Number - Device Not Found....");
  EXPECT_EQ(FtStatusMessage("FT_Read", 18), "FT_Read - other error  ...");
}

TEST(StatusMessage, CodesWithoutATextStillBeginWithTheLabelAndCarryTheNumber) {
  // 17 and 19 lie on either side of 18, which has a text of its own. 4000000000 does not fit a
  // signed 32-bit integer, so formatting the code as signed would print a negative number and fail
  // the search.
  for (FT_STATUS code : {17u, 19u, 4000000000u}) {
    const std::string message = FtStatusMessage("FT_Purge RX", code);
    // Searching backwards from position 0 can match only at the very start, so this is a prefix
    // check.
    EXPECT_EQ(message.rfind("FT_Purge RX ", 0), 0u) << message;
    EXPECT_NE(message.find(std::to_string(code)), std::string::npos) << message;
  }
}

TEST(StatusReport, ShowsOnlyNonZeroCodesAndOnlyWhileSwitchedOn) {
  DialogRecorder recorder;
  ReportFtErrors = true;
  Report_FT_Status("FT_Close", 0);
  EXPECT_TRUE(unitDialogs.empty());
  Report_FT_Status("FT_Close", 3);
  ASSERT_EQ(unitDialogs.size(), 1u);
  EXPECT_EQ(unitDialogs[0], "Error|FT_Close - Device Not Opened...");
  ReportFtErrors = false;
  Report_FT_Status("FT_Close", 3);
  EXPECT_EQ(unitDialogs.size(), 1u);
  // The switch is global and outlives this test, so it is left on.
  ReportFtErrors = true;
}

// GoogleTest builds a new fixture object for each test, so each one starts with an empty dialog
// list and a freshly installed recorder.
class DriverLayer : public simfix::SimTest {
 protected:
  DialogRecorder recorder_;
};

TEST_F(DriverLayer, UnsupportedSystemLoadsNothingAndEveryOpenRaisesTheUsbText) {
  // The system values are those of NT 4.0, while the file name is the normal one, so the null
  // library must come from the system check and not from a missing file.
  LoadDriverLibraryWith({true, 2, 4, 0}, plat::DriverLibraryFileName());
  EXPECT_FALSE(UsbSupported);
  EXPECT_EQ(DriverLibrary, nullptr);
  // The second attempt shows that the refusal is repeated and not reported just once.
  for (int attempt = 0; attempt < 2; ++attempt) {
    try {
      Open_USB_Device_By_Serial_Number("KR7N2P64");
      FAIL() << "no exception";
    } catch (const EUSBDriverError& e) {
      EXPECT_STREQ(e.what(), kNoUsbSupportText);
    }
  }
}

TEST_F(DriverLayer, MissingLibraryIsSilentAtStartUpAndRaisesTheLibraryTextAtOpen) {
  // Windows XP passes the system check, so loading gets as far as looking for the file.
  LoadDriverLibraryWith({true, 2, 5, 1}, "no-such-driver-library.bin");
  EXPECT_TRUE(UsbSupported);
  EXPECT_EQ(DriverLibrary, nullptr);
  EXPECT_TRUE(unitDialogs.empty());
  try {
    Open_USB_Device_By_Serial_Number("KR7N2P64");
    FAIL() << "no exception";
  } catch (const EUSBDriverError& e) {
    EXPECT_STREQ(e.what(), kNoDriverLibraryText);
  }
  // Without a library no wrapper may call anything; they answer "not opened".
  EXPECT_EQ(Close_USB_Device(), kFtDeviceNotOpened);
  // This wrapper returns a byte count, not a status, so "not opened" shows up here as 0.
  EXPECT_EQ(Read_USB_Buffer(1), 0);
  UnloadDriverLibrary();  // nothing loaded: nothing to free
}

TEST_F(DriverLayer, LooksUpAllEntryPointsOfTheLibrary) {
  simfix::UseScenario(kOneInstrument);
  ASSERT_NE(DriverLibrary, nullptr);
  for (std::size_t i = 0; i < kEntryPointCount; ++i) {
    EXPECT_TRUE(EntryPointPresent(i)) << EntryPointTable[i].slot;
  }
  // Both uses of FT_ListDevices are the library's one function.
  EXPECT_EQ(EntryPoints.ListDevicesCount, EntryPoints.ListDevicesByIndex);
  // Two neighbouring slots name the same function, which is why the two pointers compared above
  // must be equal.
  EXPECT_STREQ(EntryPointTable[17].function, "FT_ListDevices");
  EXPECT_STREQ(EntryPointTable[18].function, "FT_ListDevices");
  UnloadDriverLibrary();
  EXPECT_EQ(DriverLibrary, nullptr);
  // Unloading must also clear the pointers, since they would otherwise point into a library that
  // is no longer loaded.
  EXPECT_EQ(EntryPoints.FT_Write, nullptr);
  EXPECT_FALSE(EntryPointPresent(0));
}

TEST_F(DriverLayer, OpenPassesTheSerialNumberCutTo49Characters) {
  simfix::UseScenario(kOneInstrument);
  const std::string sixty(60, 'A');
  EXPECT_EQ(Open_USB_Device_By_Serial_Number(sixty), kFtDeviceNotFound);
  // An empty serial number is still handed to the driver; the second transcript line proves it.
  EXPECT_EQ(Open_USB_Device_By_Serial_Number(""), kFtDeviceNotFound);
  const auto lines = simfix::Transcript();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0], "FT_OpenEx serial=\"" + std::string(49, 'A') + "\" -> 2");
  EXPECT_EQ(lines[1], "FT_OpenEx serial=\"\" -> 2");
}

TEST_F(DriverLayer, FailedOpenShowsTheStatusDialogWhileSwitchedOn) {
  simfix::UseScenario(kOneInstrument);
  EXPECT_EQ(Open_USB_Device_By_Serial_Number("USBZV-v2B"), kFtDeviceNotFound);
  ASSERT_EQ(unitDialogs.size(), 1u);
  // The label is the wrapper's own name, not the driver function FT_OpenEx that it calls.
  EXPECT_EQ(unitDialogs[0], "Error|Open_USB_Device_By_Serial_Number - Device Not Found....");
}

TEST_F(DriverLayer, WrappersPassTheHandleAndTheirArguments) {
  simfix::UseScenario(kOneInstrument);
  ASSERT_EQ(Open_USB_Device_By_Serial_Number("KR7N2P64"), kFtOk);
  EXPECT_NE(UsbHandle, nullptr);
  EXPECT_EQ(Reset_USB_Device(), kFtOk);
  EXPECT_EQ(Set_USB_Timeouts(500, 250), kFtOk);
  EXPECT_EQ(Purge_USB_RX(), kFtOk);
  EXPECT_EQ(Purge_USB_TX(), kFtOk);
  UsbOutBuffer[0] = 0x19;
  EXPECT_EQ(Write_USB_Buffer(1), 1);
  // Five bytes arrive, 32 2E 30 35 00: the text "2.05" and a closing zero, which the next
  // comparison leaves out.
  EXPECT_EQ(Read_USB_Buffer(5), 5);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(UsbInBuffer.data()), 4), "2.05");
  EXPECT_EQ(Close_USB_Device(), kFtOk);
  // With a library loaded, a second close still reaches the driver, so the answer is its
  // invalid-handle status and the transcript gains a ninth line.
  EXPECT_EQ(Close_USB_Device(), kFtInvalidHandle);
  EXPECT_EQ(simfix::Transcript(),
            (std::vector<std::string>{
                "FT_OpenEx serial=\"KR7N2P64\" -> 0", "FT_ResetDevice -> 0",
                "FT_SetTimeouts read=500 write=250 -> 0", "FT_Purge mask=1 -> 0",
                "FT_Purge mask=2 -> 0", "FT_Write n=1 -> 0 written=1 data=19",
                "FT_Read n=5 -> 0 read=5 data=322E303500", "FT_Close -> 0", "FT_Close -> 1"}));
  ASSERT_EQ(unitDialogs.size(), 1u);
  EXPECT_EQ(unitDialogs[0], "Error|FT_Close - Invalid Handle...");
}

TEST_F(DriverLayer, ReadAndWriteKeepTheirStatusAndRefuseCountsBeyondTheBuffers) {
  simfix::UseScenario(kOneInstrument);
  ASSERT_EQ(Open_USB_Device_By_Serial_Number("KR7N2P64"), kFtOk);
  EXPECT_EQ(Read_USB_Buffer(3), 0);  // nothing to deliver: returns at once with nothing
  EXPECT_EQ(UsbIoStatus, kFtOk);
  // One more than the buffer size is the smallest count that must be refused. The count is signed,
  // so a negative one has to be caught as well.
  EXPECT_THROW(Write_USB_Buffer(static_cast<int32_t>(kUsbOutBufferSize) + 1), ERangeError);
  EXPECT_THROW(Write_USB_Buffer(-1), ERangeError);
  EXPECT_THROW(Read_USB_Buffer(static_cast<int32_t>(kUsbInBufferSize) + 1), ERangeError);
  EXPECT_EQ(Close_USB_Device(), kFtOk);
  ReportFtErrors = false;
  // The return value 0 alone cannot tell a failure from an empty transfer; UsbIoStatus holds the
  // difference.
  EXPECT_EQ(Write_USB_Buffer(1), 0);
  EXPECT_EQ(UsbIoStatus, kFtInvalidHandle);
  EXPECT_TRUE(unitDialogs.empty());
}

TEST_F(DriverLayer, ListingFillsTheCountAndNames) {
  simfix::UseScenario(R"([{"serial": "A1", "description": "First"},
                          {"serial": "B2", "description": "Second"}])");
  ASSERT_EQ(GetFTDeviceCount(), kFtOk);
  EXPECT_EQ(UsbDeviceCount, 2u);
  EXPECT_EQ(GetFTDeviceDescription(1), kFtOk);
  EXPECT_EQ(UsbDeviceName, "Second");
  EXPECT_EQ(GetFTDeviceSerialNo(0), kFtOk);
  EXPECT_EQ(UsbDeviceName, "A1");
  // A failing listing returns its status and keeps the name fetched before.
  EXPECT_EQ(GetFTDeviceSerialNo(2), kFtDeviceNotFound);
  EXPECT_EQ(UsbDeviceName, "A1");
  ASSERT_EQ(unitDialogs.size(), 1u);
  EXPECT_EQ(unitDialogs[0], "Error|GetFTDeviceSerialNo - Device Not Found....");
}

TEST_F(DriverLayer, LongNamesKeepTheirFirst49Characters) {
  const std::string name64(64, 'N');  // arrives without a terminator
  simfix::UseScenario(R"([{"serial": ")" + name64 + R"(", "description": ")" +
                      std::string(80, 'D') + R"("}])");
  ASSERT_EQ(GetFTDeviceSerialNo(0), kFtOk);
  EXPECT_EQ(UsbDeviceName, std::string(49, 'N'));
  ASSERT_EQ(GetFTDeviceDescription(0), kFtOk);
  EXPECT_EQ(UsbDeviceName, std::string(49, 'D'));
  // Index 49 is the fiftieth byte: 49 characters are kept and this zero ends them, even when the
  // driver's string had no terminator.
  EXPECT_EQ(UsbNameBuffer[49], '\0');
}

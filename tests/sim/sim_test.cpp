// The instrument simulator, called through its own D2XX functions as the driver access layer
// loads them; what it did is checked in its transcript, its replies and its board data file.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#ifdef _WIN32
#include <windows.h>
#endif

#include "fault_kinds.h"
#include "instrument/D2XXUnit.h"
#include "sim_calls.h"
#include "sim_fixture.h"
#include "test_bytes.h"

namespace {

using simcalls::PZosimReset;
using simcalls::Sim;

// The index selects the device and the low bits select which of its names is returned. 0x40000000
// asks for listing by index and 1 for the serial number, so this is 0x40000001. The transcript
// shows such flags in hex when a call is refused.
constexpr FT_DWORD kBySerial = kFtListByIndex | kFtOpenBySerialNumber;
constexpr FT_DWORD kByDescription = kFtListByIndex | kFtOpenByDescription;

using testbytes::Bytes;
using testbytes::FromHex;
using testbytes::Hex;

// The board data that no file provides.
uint8_t Pattern(std::size_t address) { return static_cast<uint8_t>((address * 7 + 0x31) & 0xFF); }
// Builds the expected bytes for a run of addresses that nothing has written to. Address 0 gives
// 0x31 and each further address adds 7 modulo 256, so four bytes from 0 are 31 38 3F 46. A reply
// from a wrong address therefore shows up as wrong bytes.
std::string PatternBytes(std::size_t address, std::size_t count) {
  std::string out;
  for (std::size_t i = 0; i < count; ++i) out.push_back(static_cast<char>(Pattern(address + i)));
  return out;
}

// An empty value removes the variable instead of setting it to an empty text. The variable belongs
// to the whole process, so a test that sets it has to clear it again, or later tests would inherit
// its scenario.
void SetScenarioVariable(const std::string& value) {
#ifdef _WIN32
  // A null value is how the Windows call deletes a variable.
  SetEnvironmentVariableA("ZOSIM_SCENARIO", value.empty() ? nullptr : value.c_str());
#else
  if (value.empty()) {
    unsetenv("ZOSIM_SCENARIO");
  } else {
    setenv("ZOSIM_SCENARIO", value.c_str(), 1);
  }
#endif
}

// ---- Listing, opening and closing --------------------------------------------------------------

TEST_F(Sim, ListsCountSerialsAndDescriptionsByIndex) {
  simfix::UseScenario(R"([{"serial": "A1", "description": "First", "instrument": {}},
                          {"serial": "B\"2\\\u0001\u00E9", "description": "Second"}])");
  FT_DWORD count = 0;
  EXPECT_EQ(Count(count), kFtOk);
  EXPECT_EQ(count, 2u);
  std::array<char, kFtMaxNameBytes> name{};
  EXPECT_EQ(List(0, kBySerial, name.data()), kFtOk);
  EXPECT_STREQ(name.data(), "A1");
  EXPECT_EQ(List(1, kByDescription, name.data()), kFtOk);
  EXPECT_STREQ(name.data(), "Second");
  EXPECT_EQ(List(1, kBySerial, name.data()), kFtOk);
  EXPECT_STREQ(name.data(), "B\"2\\\x01\xE9");
  // Two devices have the indexes 0 and 1, so 2 is the first index past the end.
  EXPECT_EQ(List(2, kBySerial, name.data()), kFtDeviceNotFound);
  // The low bits 3 select neither the serial number nor the description alone, and the next call
  // asks for a list of all devices at once. The simulator refuses both forms as invalid parameters
  // instead of guessing.
  EXPECT_EQ(List(0, kFtListByIndex | 3, name.data()), kFtInvalidParameter);
  EXPECT_EQ(List(0, kFtListAll | kFtOpenBySerialNumber, name.data()), kFtInvalidParameter);
  // The whole transcript is compared, so refused calls must be logged too, in order and without a
  // name. Quotes, backslashes and bytes outside printable ASCII appear as \x escapes, which keeps
  // a quote inside a name from looking like the end of the field.
  EXPECT_EQ(simfix::Transcript(),
            (std::vector<std::string>{
                "FT_ListDevices count -> 0 devices=2",
                "FT_ListDevices index=0 serial -> 0 name=\"A1\"",
                "FT_ListDevices index=1 description -> 0 name=\"Second\"",
                "FT_ListDevices index=1 serial -> 0 name=\"B\\x222\\x5C\\x01\\xE9\"",
                "FT_ListDevices index=2 serial -> 2",
                "FT_ListDevices flags=0x40000003 -> 6",
                "FT_ListDevices flags=0x20000001 -> 6",
            }));
}

// The parameter is the length in bytes of the name that the device carries as both serial number
// and description.
class LongName : public Sim, public testing::WithParamInterface<std::size_t> {};

// Lists one device by serial number and by description into a buffer longer than D2XX promises to
// fill, then checks three zones: the name, the terminator if there is room for one, and the bytes
// past 64.
TEST_P(LongName, NeverWritesMoreThan64Bytes) {
  const std::size_t length = GetParam();
  std::string serial;
  // The letters cycle through A to Z, so a copy that starts at the wrong offset differs from the
  // expected text. None of them equals the fill byte 0x7E.
  for (std::size_t i = 0; i < length; ++i) serial.push_back(static_cast<char>('A' + i % 26));
  simfix::UseScenario(R"([{"serial": ")" + serial + R"(", "description": ")" + serial + "\"}]");
  for (const FT_DWORD flags : {kBySerial, kByDescription}) {
    // 64 bytes for the name, then a canary.
    constexpr std::size_t kCanaryBytes = 16;
    // The buffer is 64 + 16 = 80 bytes, filled afresh for each kind of name so that the first
    // call's result cannot pass for the second's.
    std::string buffer(kFtMaxNameBytes + kCanaryBytes, '\x7E');
    ASSERT_EQ(List(0, flags, buffer.data()), kFtOk);
    // A name of 65 bytes is cut to 64, while one of 63 is copied whole.
    const std::size_t written = std::min<std::size_t>(length, kFtMaxNameBytes);
    EXPECT_EQ(buffer.substr(0, written), serial.substr(0, written));
    // A terminator is expected only while it fits: for 63 bytes it lands at offset 63, the last
    // allowed place. From 64 bytes on the name fills the field and has no terminator, so a caller
    // must not treat the result as a C string without a bound.
    if (length < kFtMaxNameBytes) {
      EXPECT_EQ(buffer.substr(length, 2), std::string("\0\x7E", 2)) << "terminator, then untouched";
    }
    EXPECT_EQ(buffer.substr(kFtMaxNameBytes), std::string(kCanaryBytes, '\x7E'))
        << "written past 64 bytes for a name of " << length;
  }
  EXPECT_EQ(simfix::Transcript()[0],
            "FT_ListDevices index=0 serial -> 0 name=\"" +
                serial.substr(0, std::min<std::size_t>(length, kFtMaxNameBytes)) + "\"");
}

// The lengths lie on both sides of the 64-byte limit, with the empty name and one far too long at
// the ends.
INSTANTIATE_TEST_SUITE_P(Lengths, LongName, testing::Values(0u, 63u, 64u, 65u, 100u));

TEST_F(Sim, OpensEachDeviceOnceAndClosesIt) {
  // Two devices share a serial number so that an open has to pass over one that is already taken.
  // The third refuses to open with a status of the scenario's choosing.
  simfix::UseScenario(R"([{"serial": "DUP", "instrument": {}},
                          {"serial": "DUP"},
                          {"serial": "BUSY", "open_status": 4}])");
  FT_HANDLE first = nullptr;
  FT_HANDLE second = nullptr;
  FT_HANDLE third = nullptr;
  ASSERT_EQ(Open("DUP", first), kFtOk);
  ASSERT_EQ(Open("DUP", second), kFtOk);  // the next device of that serial number
  EXPECT_NE(first, nullptr);
  EXPECT_NE(second, nullptr);
  EXPECT_NE(first, second);
  // Both devices called DUP are open now, which gives status 3 (not opened) and not status 2 (not
  // found): the serial number exists but has no free device.
  EXPECT_EQ(Open("DUP", third), kFtDeviceNotOpened);
  EXPECT_EQ(Open("BUSY", third), 4u);
  // Serial numbers are compared with case, and an empty one matches no device here.
  EXPECT_EQ(Open("dup", third), kFtDeviceNotFound);
  EXPECT_EQ(Open("", third), kFtDeviceNotFound);
  // None of the four failed opens wrote a handle, so a caller that starts from null can tell that
  // it has nothing to close.
  EXPECT_EQ(third, nullptr);

  EXPECT_EQ(Close(first), kFtOk);
  EXPECT_EQ(Close(first), kFtInvalidHandle);
  FT_HANDLE again = nullptr;
  // Closing the first device freed it, so the serial number can be opened again although the
  // second DUP is still in use.
  ASSERT_EQ(Open("DUP", again), kFtOk);
  EXPECT_NE(again, first);  // a new handle: the old one stays invalid

  // Every call on a handle that is not open is refused.
  FT_DWORD n = 0;
  char byte = 0;
  EXPECT_EQ(Fn<PFT_ResetDevice>("FT_ResetDevice")(first), kFtInvalidHandle);
  EXPECT_EQ(Fn<PFT_Purge>("FT_Purge")(first, kFtPurgeRx), kFtInvalidHandle);
  EXPECT_EQ(Fn<PFT_SetTimeouts>("FT_SetTimeouts")(first, 500, 500), kFtInvalidHandle);
  EXPECT_EQ(Fn<PFT_Write>("FT_Write")(first, &byte, 1, &n), kFtInvalidHandle);
  EXPECT_EQ(Fn<PFT_Read>("FT_Read")(nullptr, &byte, 1, &n), kFtInvalidHandle);
  // The address of a local variable is not null, so this checks that the simulator looks handles
  // up and does not merely test for null.
  FT_HANDLE neverOpened = &n;  // any value that the simulator did not hand out
  EXPECT_EQ(Fn<PFT_Close>("FT_Close")(neverOpened), kFtInvalidHandle);
  // The refused write and read left the count at 0, so no caller can take them for a transfer.
  EXPECT_EQ(n, 0u);

  const auto lines = simfix::Transcript();
  // Only the first nine lines are compared in full: six opens, two closes and the reopening. The
  // calls refused afterwards are covered by their status, and the last line by its text.
  EXPECT_EQ(std::vector<std::string>(lines.begin(), lines.begin() + 9),
            (std::vector<std::string>{
                "FT_OpenEx serial=\"DUP\" -> 0", "FT_OpenEx serial=\"DUP\" -> 0",
                "FT_OpenEx serial=\"DUP\" -> 3", "FT_OpenEx serial=\"BUSY\" -> 4",
                "FT_OpenEx serial=\"dup\" -> 2", "FT_OpenEx serial=\"\" -> 2", "FT_Close -> 0",
                "FT_Close -> 1", "FT_OpenEx serial=\"DUP\" -> 0"}));
  EXPECT_EQ(lines.back(), "FT_Close -> 1");
}

TEST_F(Sim, OpensByIndexAndReportsTheDeviceInfo) {
  // The second device overrides the chip type and USB id. JSON has no hex numbers, so 67330068
  // stands for 0x04036014. The first device names neither and shows the defaults, type 5 and
  // 0x04036001.
  simfix::UseScenario(R"([{"serial": "A1", "description": "First", "instrument": {}},
                          {"serial": "SERIAL-LONGER-THAN-15", "description": "Second",
                           "chip_type": 8, "usb_id": 67330068},
                          {"serial": "BUSY", "open_status": 4}])");
  const auto open = Fn<PFT_Open>("FT_Open");
  FT_HANDLE first = nullptr;
  FT_HANDLE second = nullptr;
  FT_HANDLE none = nullptr;
  ASSERT_EQ(open(0, &first), kFtOk);
  ASSERT_EQ(open(1, &second), kFtOk);
  // Opening by index follows the same rules as opening by serial number: 3 for a device already
  // open, the scenario's open_status for one that refuses, and 2 for an index outside the list,
  // negative ones included.
  EXPECT_EQ(open(0, &none), kFtDeviceNotOpened);
  EXPECT_EQ(open(2, &none), 4u);
  EXPECT_EQ(open(3, &none), kFtDeviceNotFound);
  EXPECT_EQ(open(-1, &none), kFtDeviceNotFound);
  EXPECT_EQ(open(0, nullptr), kFtInvalidParameter);
  EXPECT_EQ(none, nullptr);

  // The library writes an unsigned long: the rest of a 64-bit slot keeps what it held on Windows.
  const auto info = Fn<PFT_GetDeviceInfo>("FT_GetDeviceInfo");
  // The slot starts at 0 and is masked to its low 32 bits in the checks, so the comparison holds
  // whether the library fills 32 bits of it or the full width.
  FT_DEVICE_SLOT type = 0;
  FT_DWORD id = 0;
  std::array<char, kFtDeviceInfoSerialBytes> serial{};
  std::array<char, kFtDeviceInfoDescriptionBytes> description{};
  ASSERT_EQ(info(first, &type, &id, serial.data(), description.data(), nullptr), kFtOk);
  EXPECT_EQ(type & 0xFFFFFFFFu, 5u);
  EXPECT_EQ(id, 0x04036001u);
  EXPECT_EQ(std::string(serial.data()), "A1");
  EXPECT_EQ(std::string(description.data()), "First");
  ASSERT_EQ(info(second, &type, &id, serial.data(), description.data(), nullptr), kFtOk);
  EXPECT_EQ(type & 0xFFFFFFFFu, 8u);
  EXPECT_EQ(id, 0x04036014u);
  EXPECT_EQ(std::string(serial.data()), "SERIAL-LONGER-T");  // 15 bytes and the terminator
  // A null pointer for the id is refused although the handle is good and the other buffers are
  // given.
  EXPECT_EQ(info(second, &type, nullptr, serial.data(), description.data(), nullptr),
            kFtInvalidParameter);
  EXPECT_EQ(Close(second), kFtOk);
  // The info is tied to the open handle: after the close the same call fails, even though the
  // device is still in the scenario.
  EXPECT_EQ(info(second, &type, &id, serial.data(), description.data(), nullptr), kFtInvalidHandle);

  const auto lines = simfix::Transcript();
  EXPECT_EQ(lines[0], "FT_Open index=0 -> 0");
  EXPECT_EQ(lines[2], "FT_Open index=0 -> 3");
  EXPECT_EQ(lines[7],
            "FT_GetDeviceInfo -> 0 type=5 id=0x04036001 serial=\"A1\" description=\"First\"");
}

// Two devices of one serial number: the device list tells them apart by location (a scenario's,
// else the first free default), an open by location finds the one there, and the list names the
// handle of a device this program has open.
TEST_F(Sim, DeviceListTellsLocationsAndOpensByThem) {
  // 4114 is 0x1012. The second device names no location and gets 0x1011, the first default that is
  // free. The third names 0 explicitly, which has to stay 0 and not be replaced by a default.
  simfix::UseScenario(R"([{"serial": "KR7N2P64", "location": 4114, "instrument": {}},
                          {"serial": "KR7N2P64", "instrument": {}},
                          {"serial": "KR7N2P64", "location": 0}])");
  const auto create = Fn<PFT_CreateDeviceInfoList>("FT_CreateDeviceInfoList");
  const auto detail = Fn<PFT_GetDeviceInfoDetail>("FT_GetDeviceInfoDetail");
  const auto openEx = Fn<PFT_OpenEx>("FT_OpenEx");
  const auto byLocation = [&](uintptr_t location, FT_HANDLE* handle) {
    // The driver's interface passes the location id itself as the argument.
    // NOLINTNEXTLINE(performance-no-int-to-ptr)
    return openEx(reinterpret_cast<void*>(location), kFtOpenByLocation, handle);
  };
  FT_HANDLE second = nullptr;
  // The serial number would have led to the first device. The location picks the one at index 1,
  // as the handle in the list below confirms.
  ASSERT_EQ(byLocation(0x1011, &second), kFtOk);
  FT_HANDLE none = nullptr;
  EXPECT_EQ(byLocation(0x1011, &none), kFtDeviceNotOpened);
  EXPECT_EQ(byLocation(0x1013, &none), kFtDeviceNotFound);

  FT_DWORD count = 0;
  // The list is created after the open, so that the open device's flag and handle are in it. D2XX
  // wants this call before any detail is asked for.
  ASSERT_EQ(create(&count), kFtOk);
  ASSERT_EQ(count, 3u);
  const struct {
    FT_DWORD location;
    FT_DWORD flags;
    FT_HANDLE handle;
  } expected[] = {{0x1012, 0, nullptr}, {0x1011, kFtDeviceFlagOpened, second}, {0, 0, nullptr}};
  for (FT_DWORD i = 0; i < count; ++i) {
    // The out-parameters start at values that no row expects: 99 for the flags and the location,
    // and a non-null pointer for the handle. A call that left one of them unwritten would fail the
    // comparison, also where 0 or null is expected.
    FT_DWORD flags = 99;
    FT_DWORD type = 0;
    FT_DWORD id = 0;
    FT_DWORD location = 99;
    std::array<char, kFtMaxNameBytes> serial{};
    std::array<char, kFtMaxNameBytes> description{};
    FT_HANDLE handle = &count;
    ASSERT_EQ(detail(i, &flags, &type, &id, &location, serial.data(), description.data(), &handle),
              kFtOk);
    EXPECT_EQ(location, expected[i].location) << i;
    EXPECT_EQ(flags, expected[i].flags) << i;
    EXPECT_EQ(handle, expected[i].handle) << i;
    EXPECT_EQ(std::string(serial.data()), "KR7N2P64") << i;
  }
  FT_DWORD flags = 0;
  // Index 3 is past the three devices. The call fails before its results matter, so one variable
  // serves for four of them and the rest are null.
  EXPECT_EQ(detail(3, &flags, &flags, &flags, &flags, nullptr, nullptr, nullptr),
            kFtDeviceNotFound);
  EXPECT_EQ(Close(second), kFtOk);
  const auto lines = simfix::Transcript();
  EXPECT_EQ(lines[0], "FT_OpenEx location=0x00001011 -> 0");
  EXPECT_EQ(lines[4],
            "FT_GetDeviceInfoDetail index=0 -> 0 location=0x00001012 serial=\"KR7N2P64\"");
}

TEST_F(Sim, StoreCorruptStoresOneWriteInverted) {
  const auto board = simfix::TestDir() / "board.bin";
  // Faults name commands in decimal: 38 is 0x26, the write of board data. The occurrence counts
  // sendings of that command, so the first write is stored as sent and the second is not.
  simfix::UseScenario(R"([{"serial": "KR7N2P64", "instrument": {"board_data": "board.bin",
      "faults": [{"command": 38, "occurrence": 2, "kind": "store_corrupt"}]}}])");
  const FT_HANDLE h = OpenOk();
  // A write is the command byte, the address with its low byte first, the number of bytes, then
  // the bytes. This one puts C0 DE at address 0, the next one at address 2.
  Write(h, Bytes({0x26, 0x00, 0x00, 0x02, 0xC0, 0xDE}));
  EXPECT_EQ(Drain(h), "AA");
  Write(h, Bytes({0x26, 0x02, 0x00, 0x02, 0xC0, 0xDE}));
  EXPECT_EQ(Drain(h), "AA");  // answered as if all went well
  Write(h, Bytes({0x25, 0x00, 0x00, 0x04}));
  // The second C0 DE reads back inverted as 3F 21. The 3F alone would prove nothing, since the
  // pattern also holds 3F at address 2. The 21 does, because the pattern has 46 at address 3.
  EXPECT_EQ(Drain(h), "C0DE3F21AA");
  EXPECT_EQ(Hex(simfix::ReadFile(board)), "C0DE3F21");
}

// A write that moves only its first bytes leaves the instrument waiting for the rest: whatever
// comes next fills the command, and what is left over runs as commands of its own. Only a reset
// (or a new open) drops the half-received command. Untimed and timed alike.
TEST_F(Sim, PartialWriteLeavesTheInstrumentWaitingForTheRest) {
  for (const char* timing : {"", R"("timing": {"latency_timer_ms": 1})"}) {
    SCOPED_TRACE(*timing == '\0' ? "untimed" : "timed");
    const auto board = simfix::TestDir() / "board.bin";
    // The second pass must start from the pattern again, not from the board data that the first
    // pass stored.
    std::filesystem::remove(board);
    // Occurrences count FT_Write calls here, not commands. Call 1 moves 4 of its 6 bytes as told,
    // call 2 is whole, and call 3 names no number and moves half, 3 of 6. Another write added to
    // this test would shift the faults to other calls.
    simfix::UseScenario(R"([{"serial": "KR7N2P64", "instrument": {"board_data": "board.bin",
        "faults": [{"call": "FT_Write", "occurrence": 1, "kind": "partial_write", "bytes": 4},
                   {"call": "FT_Write", "occurrence": 3, "kind": "partial_write"}]}}])",
                        timing);
    const FT_HANDLE h = OpenOk();
    const auto write = Fn<PFT_Write>("FT_Write");
    std::string request = Bytes({0x26, 0x00, 0x00, 0x02, 0xC0, 0xDE});
    FT_DWORD written = 0xDEAD;
    // The status is kFtOk although bytes are missing, so the count is the one sign of a partial
    // write. The call is made directly because the fixture's Write throws when the count falls
    // short.
    EXPECT_EQ(write(h, request.data(), 6, &written), kFtOk);
    EXPECT_EQ(written, 4u);
    EXPECT_EQ(Drain(h), "");  // the header came, the data did not: no acknowledgement
    // The next request's first two bytes are taken as the missing data; its third, 0x00, runs
    // as a sign-on and its fourth is an unknown command.
    Write(h, Bytes({0x25, 0x00, 0x00, 0x02}));
    // AA acknowledges the write that 25 00 completed, and the text after it is the sign-on reply
    // to the third byte. The fourth byte, 02, adds nothing.
    EXPECT_EQ(Drain(h), "AA5A49564F5A4F00");
    // The request meant as a read has overwritten the board data: its first two bytes are stored
    // at addresses 0 and 1.
    EXPECT_EQ(Hex(simfix::ReadFile(board)), "2500");

    // Half a request (3 of 6 bytes), then a reset: the half command is gone.
    request = Bytes({0x26, 0x00, 0x00, 0x02, 0xC0, 0xDE});
    EXPECT_EQ(write(h, request.data(), 6, &written), kFtOk);
    EXPECT_EQ(written, 3u);
    EXPECT_EQ(Fn<PFT_ResetDevice>("FT_ResetDevice")(h), kFtOk);
    // This is the same request as before the reset, now understood as a read. It returns the two
    // bytes stored by mistake, which shows that the reset drops the half command but does not undo
    // what was already written.
    Write(h, Bytes({0x25, 0x00, 0x00, 0x02}));
    EXPECT_EQ(Drain(h), "2500AA");
    const auto lines = simfix::Transcript();
    EXPECT_NE(std::find(lines.begin(), lines.end(), "FT_Write n=6 -> 0 written=4 data=26000002"),
              lines.end());
    EXPECT_NE(std::find(lines.begin(), lines.end(), "FT_Write n=6 -> 0 written=3 data=260000"),
              lines.end());
    EXPECT_EQ(Close(h), kFtOk);
    UnloadDriverLibrary();
  }
}

TEST_F(Sim, AChipWithoutInstrumentTakesWritesAndNeverAnswers) {
  // The device has no "instrument" key, so it can be listed and opened like any other but nothing
  // behind the chip interprets the bytes.
  simfix::UseScenario(R"([{"serial": "KR7N2P64"}])");
  const FT_HANDLE h = OpenOk();
  EXPECT_EQ(Write(h, Bytes({0x00})), kFtOk);
  // Both start at 1 so that the zeros checked below must have been written by the call. A read
  // with nothing queued succeeds with a count of 0, so silence has to be recognised by the count
  // and not by the status.
  FT_STATUS status = 1;
  FT_DWORD count = 1;
  EXPECT_EQ(Read(h, 7, &status, &count), "");
  EXPECT_EQ(status, kFtOk);
  EXPECT_EQ(count, 0u);
  EXPECT_EQ(simfix::Transcript().back(), "FT_Read n=7 -> 0 read=0 data=");
}

TEST_F(Sim, ExportsEveryNameOfTheInterfaceAndRefusesTheUnusedOnes) {
  simfix::UseScenario("");
  // A driver layer that looks up the full set of names would fail to load a library that lacks
  // one, so each has to be exported even if it only refuses.
  for (const char* name : kD2xxFunctionNames) {
    EXPECT_NE(plat::LookupSymbol(DriverLibrary, name), nullptr) << name;
  }
  const FT_HANDLE h = OpenOk();
  EXPECT_EQ(Fn<FT_STATUS(ZO_D2XX_CALL*)(FT_HANDLE, FT_DWORD)>("FT_SetBaudRate")(h, 9600),
            kFtNotSupported);
  // The start value 77 shows that a refused function leaves its out-parameter alone, so a caller
  // must not use it without checking the status.
  FT_DWORD queued = 77;
  EXPECT_EQ(Fn<FT_STATUS(ZO_D2XX_CALL*)(FT_HANDLE, FT_DWORD*)>("FT_GetQueueStatus")(h, &queued),
            kFtNotSupported);
  EXPECT_EQ(queued, 77u);
  EXPECT_EQ(Fn<FT_STATUS(ZO_D2XX_CALL*)(FT_HANDLE)>("FT_CyclePort")(h), kFtNotSupported);
  // The functions that are not carried out are logged by name and status 17, without their
  // arguments.
  EXPECT_EQ(simfix::Transcript(),
            (std::vector<std::string>{"FT_OpenEx serial=\"KR7N2P64\" -> 0", "FT_SetBaudRate -> 17",
                                      "FT_GetQueueStatus -> 17", "FT_CyclePort -> 17"}));
}

// ---- The instrument's protocol ----------------------------------------------------------------

TEST_F(Sim, DefaultInstrumentAnswersAWholeSession) {
  // An empty scenario text stands for the default: one device, with instrument, serial number and
  // description as checked below.
  simfix::UseScenario("");  // the default device
  FT_DWORD count = 0;
  ASSERT_EQ(Count(count), kFtOk);
  ASSERT_EQ(count, 1u);
  std::array<char, kFtMaxNameBytes> name{};
  ASSERT_EQ(List(0, kByDescription, name.data()), kFtOk);
  EXPECT_STREQ(name.data(), "ZORadiradez");
  const FT_HANDLE h = OpenOk("KR7N2P64");
  EXPECT_EQ(Fn<PFT_ResetDevice>("FT_ResetDevice")(h), kFtOk);
  EXPECT_EQ(Fn<PFT_SetTimeouts>("FT_SetTimeouts")(h, 500, 500), kFtOk);

  Write(h, Bytes({0x00}));
  // The sign-on reply is 7 bytes with its terminating NUL and has no acknowledgement after it. The
  // explicit length keeps the NUL in the expected text.
  EXPECT_EQ(Read(h, 7), std::string("ZIVOZO\0", 7));
  Write(h, Bytes({0x19}));
  EXPECT_EQ(Read(h, 5), std::string("2.05\0", 5));
  // Reads 0x20 = 32 bytes from address 0x0060 = 96. The data and the acknowledgement AA are
  // fetched by separate reads, which works because they wait in one queue.
  Write(h, Bytes({0x25, 0x60, 0x00, 0x20}));
  EXPECT_EQ(Read(h, 32), PatternBytes(96, 32));
  EXPECT_EQ(Read(h, 1), "\xAA");
  Write(h, Bytes({0x26, 0x34, 0x12, 0x02, 0xC0, 0xDE}));
  EXPECT_EQ(Read(h, 1), "\xAA");
  // The read starts one byte before the two written at 0x1234 and ends one byte after them, so a
  // write that touched a neighbour would be seen.
  Write(h, Bytes({0x25, 0x33, 0x12, 0x04}));
  EXPECT_EQ(Hex(Read(h, 5)), Hex(Bytes({Pattern(0x1233), 0xC0, 0xDE, Pattern(0x1236), 0xAA})));
  Write(h, Bytes({0x2D}));
  EXPECT_EQ(Read(h, 1), "\xAA");
  EXPECT_EQ(Close(h), kFtOk);

  const auto lines = simfix::Transcript();
  // One line is logged for each D2XX call, 19 in all. The count guards the fixed indexes used
  // below.
  ASSERT_EQ(lines.size(), 19u);
  EXPECT_EQ(
      std::vector<std::string>(lines.begin(), lines.begin() + 10),
      (std::vector<std::string>{
          "FT_ListDevices count -> 0 devices=1",
          "FT_ListDevices index=0 description -> 0 name=\"ZORadiradez\"",
          "FT_OpenEx serial=\"KR7N2P64\" -> 0", "FT_ResetDevice -> 0",
          "FT_SetTimeouts read=500 write=500 -> 0", "FT_Write n=1 -> 0 written=1 data=00",
          "FT_Read n=7 -> 0 read=7 data=5A49564F5A4F00", "FT_Write n=1 -> 0 written=1 data=19",
          "FT_Read n=5 -> 0 read=5 data=322E303500", "FT_Write n=4 -> 0 written=4 data=25600020"}));
  EXPECT_EQ(lines[10], "FT_Read n=32 -> 0 read=32 data=" + Hex(PatternBytes(96, 32)));
  EXPECT_EQ(lines[11], "FT_Read n=1 -> 0 read=1 data=AA");
  EXPECT_EQ(lines[12], "FT_Write n=6 -> 0 written=6 data=26341202C0DE");
  EXPECT_EQ(lines[16], "FT_Write n=1 -> 0 written=1 data=2D");
  EXPECT_EQ(lines[18], "FT_Close -> 0");
  // WrittenHex keeps just the data of the writes, one entry per FT_Write, which lets a test check
  // what was sent without the reads in between.
  EXPECT_EQ(simfix::WrittenHex(),
            (std::vector<std::string>{"00", "19", "25600020", "26341202C0DE", "25331204", "2D"}));
}

TEST_F(Sim, RepliesLongerThanAReadStayQueued) {
  simfix::UseScenario(R"([{"serial": "KR7N2P64", "instrument": {"signon": "ZIVOZO-LONG"}}])");
  const FT_HANDLE h = OpenOk();
  Write(h, Bytes({0x25, 0x00, 0x00, 0x20}));
  // The 8 bytes beyond the 10 asked for catch a read that writes past its limit.
  std::array<char, 10 + 8> buffer{};
  buffer.fill('\x7E');
  FT_DWORD got = 0;
  ASSERT_EQ(Fn<PFT_Read>("FT_Read")(h, buffer.data(), 10, &got), kFtOk);
  EXPECT_EQ(got, 10u);
  EXPECT_EQ(std::string(buffer.data(), 10), PatternBytes(0, 10));
  EXPECT_EQ(std::string(buffer.data() + 10, 8), std::string(8, '\x7E'));  // nothing past n
  // 22 data bytes and the acknowledgement are left, 23 in all. Asking for 30 returns those 23 with
  // success, and the next read finds the queue empty.
  EXPECT_EQ(Read(h, 30), PatternBytes(10, 22) + "\xAA");
  EXPECT_EQ(Read(h, 1), "");
  // A sign-on text longer than its 7 bytes is queued whole.
  Write(h, Bytes({0x00}));
  // The text has 11 characters: 7 now and 4 with the next read. It is neither cut nor given a NUL,
  // so a reader that takes a fixed 7 bytes leaves LONG in the queue to be mistaken for the next
  // reply.
  EXPECT_EQ(Read(h, 7), "ZIVOZO-");
  EXPECT_EQ(Read(h, 7), "LONG");
}

TEST_F(Sim, SignOnRepliesFollowTheListAndTheLastRepeats) {
  simfix::UseScenario(
      R"([{"serial": "KR7N2P64", "instrument": {"signon": ["", "ab\u0000c", "ZIVOZO"],
                                                 "firmware": null}}])");
  const FT_HANDLE h = OpenOk();
  std::vector<std::string> replies;
  // Four sign-ons against a list of three, so the fourth shows that the last entry repeats.
  for (int i = 0; i < 4; ++i) {
    Write(h, Bytes({0x00}));
    replies.push_back(Drain(h));
  }
  // An empty entry means no reply at all. A shorter text is filled up with NULs to 7 bytes: the
  // four bytes 61 62 00 63 get three more, and the NUL inside the text does not end it.
  EXPECT_EQ(replies,
            (std::vector<std::string>{"", "61620063000000", "5A49564F5A4F00", "5A49564F5A4F00"}));
  Write(h, Bytes({0x19}));
  EXPECT_EQ(Drain(h), "");  // no firmware reply at all
}

TEST_F(Sim, CommandsMaySpanWritesAndUnknownBytesAreIgnored) {
  simfix::UseScenario("");
  const FT_HANDLE h = OpenOk();
  // The header is split after the low address byte. The simulator has to hold the two bytes across
  // calls, and once 00 02 arrive it reads two bytes from address 0x0010.
  Write(h, Bytes({0x25, 0x10}));
  EXPECT_EQ(Drain(h), "");
  Write(h, Bytes({0x00, 0x02}));
  EXPECT_EQ(Drain(h), Hex(PatternBytes(0x10, 2)) + "AA");
  Write(h, Bytes({0x26, 0x00, 0x00, 0x03, 0x01}));
  // 02 03 complete the three data bytes begun in the write before. 77 and 63 then pass silently,
  // and the sign-on reply to the last 00 proves that neither swallowed the byte after it.
  Write(h, Bytes({0x02, 0x03, 0x77, 0x63, 0x00}));  // the data, then two bytes with no reply
  EXPECT_EQ(Drain(h), "AA5A49564F5A4F00");
  Write(h, Bytes({0x25, 0x00, 0x00, 0x03}));
  EXPECT_EQ(Drain(h), "010203AA");
}

TEST_F(Sim, AddressesWrapAtTheEndOfTheBlock) {
  simfix::UseScenario("");
  const FT_HANDLE h = OpenOk();
  // Addresses have 16 bits: 11 goes to 0xFFFF and 22 wraps to address 0. The read from 0xFFFE
  // crosses the same edge and ends with the untouched byte at address 1.
  Write(h, Bytes({0x26, 0xFF, 0xFF, 0x02, 0x11, 0x22}));
  EXPECT_EQ(Drain(h), "AA");
  Write(h, Bytes({0x25, 0xFE, 0xFF, 0x04}));
  EXPECT_EQ(Drain(h), Hex(Bytes({Pattern(0xFFFE), 0x11, 0x22, Pattern(1)})) + "AA");
}

TEST_F(Sim, PurgeResetAndLowPowerMode) {
  simfix::UseScenario("");
  const FT_HANDLE h = OpenOk();
  const auto purge = Fn<PFT_Purge>("FT_Purge");
  const auto reset = Fn<PFT_ResetDevice>("FT_ResetDevice");

  Write(h, Bytes({0x00}));
  EXPECT_EQ(purge(h, kFtPurgeTx), kFtOk);
  EXPECT_EQ(Read(h, 1), "Z");  // the transmit side holds nothing
  // Six bytes of the sign-on reply are still queued at this point. Purging the receive side drops
  // them, so the read that follows gets nothing.
  EXPECT_EQ(purge(h, kFtPurgeRx), kFtOk);
  EXPECT_EQ(Read(h, 6), "");
  Write(h, Bytes({0x00}));
  // A reset empties the receive queue as well, so a reply not yet read is lost.
  EXPECT_EQ(reset(h), kFtOk);
  EXPECT_EQ(Read(h, 7), "");

  // Asleep after the low-power command: nothing is answered until a reset or a new open.
  Write(h, Bytes({0x16, 0x00}));
  EXPECT_EQ(Drain(h), "AA");
  Write(h, Bytes({0x00}));
  EXPECT_EQ(Drain(h), "");
  EXPECT_EQ(reset(h), kFtOk);
  Write(h, Bytes({0x00}));
  EXPECT_EQ(Drain(h), "5A49564F5A4F00");
  // 0x2D puts the instrument to sleep as 0x16 does. This time it is woken by closing and opening
  // the device instead of by a reset.
  Write(h, Bytes({0x2D}));
  EXPECT_EQ(Drain(h), "AA");
  ASSERT_EQ(Close(h), kFtOk);
  const FT_HANDLE reopened = OpenOk();
  Write(reopened, Bytes({0x00}));
  EXPECT_EQ(Drain(reopened), "5A49564F5A4F00");
  EXPECT_EQ(simfix::Transcript()[2], "FT_Purge mask=2 -> 0");
}

// ---- Board data file --------------------------------------------------------------------------

TEST_F(Sim, BoardDataFileIsLoadedAtOpenAndRewrittenAfterEachWrite) {
  const auto board = simfix::TestDir() / "board.bin";
  simfix::WriteFile(board, "ABCDE");
  // The path goes through JsonString because a Windows path holds backslashes, which JSON would
  // read as escapes.
  simfix::UseScenario(R"([{"serial": "KR7N2P64", "instrument": {"board_data": )" +
                      simfix::JsonString(board.string()) + "}}]");
  FT_HANDLE h = OpenOk();
  // Reads addresses 3 to 6. The file covers 3 and 4 (D and E), and the pattern supplies 5 and 6.
  Write(h, Bytes({0x25, 0x03, 0x00, 0x04}));
  EXPECT_EQ(Drain(h), Hex("DE" + PatternBytes(5, 2)) + "AA");  // the rest is the pattern

  Write(h, Bytes({0x26, 0x01, 0x00, 0x02, 'x', 'y'}));  // inside the file: same length
  EXPECT_EQ(Drain(h), "AA");
  EXPECT_EQ(simfix::ReadFile(board), "AxyDE");
  Write(h, Bytes({0x26, 0x06, 0x00, 0x02, 'p', 'q'}));  // past its end: extended
  EXPECT_EQ(Drain(h), "AA");
  // The write at 6 and 7 extends the file to 8 bytes. Address 5 was never in the file nor written,
  // so the gap is filled with what the instrument would answer there, its pattern byte.
  EXPECT_EQ(simfix::ReadFile(board), "AxyDE" + PatternBytes(5, 1) + "pq");

  // The file is read again at the next open.
  ASSERT_EQ(Close(h), kFtOk);
  // The new file is shorter than the old. Address 4 has to read as the pattern and not as the E
  // held before, so an open rebuilds the board data instead of laying the file over the old
  // contents.
  simfix::WriteFile(board, "0123");
  h = OpenOk();
  Write(h, Bytes({0x25, 0x02, 0x00, 0x03}));
  EXPECT_EQ(Drain(h), Hex("23" + PatternBytes(4, 1)) + "AA");
}

TEST_F(Sim, MissingBoardDataFileIsThePatternUntilTheFirstWrite) {
  const auto board = simfix::TestDir() / "new.bin";
  simfix::UseScenario(R"([{"serial": "KR7N2P64", "instrument": {"board_data": "new.bin"}}])");
  const FT_HANDLE h = OpenOk();
  Write(h, Bytes({0x25, 0x00, 0x00, 0x02}));
  // Reading does not create the file. A test can therefore take its absence as proof that no board
  // data was written.
  EXPECT_EQ(Drain(h), Hex(PatternBytes(0, 2)) + "AA");
  EXPECT_FALSE(std::filesystem::exists(board));
  Write(h, Bytes({0x26, 0x02, 0x00, 0x01, 0x00}));  // the path is relative to the scenario
  EXPECT_EQ(Drain(h), "AA");
  // One byte written at address 2 gives a file of three bytes: the two before it come from the
  // pattern, and nothing after the last written address is saved.
  EXPECT_EQ(simfix::ReadFile(board), PatternBytes(0, 2) + std::string(1, '\0'));
}

// ---- Faults ---------------------------------------------------------------------------------

struct ProtocolFaultCase {
  // Printed with each failed check, since the generated test names carry just an index.
  const char* name;
  // One JSON object, placed as it stands in the instrument's list of faults.
  const char* fault;
  std::vector<std::string> commands;  // hex, one write each
  std::vector<std::string> replies;   // hex, all that was queued after each command
};

// Each row plays its commands on a fresh instrument with exactly one fault.
class ProtocolFaults : public Sim, public testing::WithParamInterface<ProtocolFaultCase> {};

// Sends the commands one at a time and empties the queue after each, so a missing or shortened
// reply cannot be hidden by the next one. The row's two lists must have the same length, and there
// must be at least one command.
TEST_P(ProtocolFaults, ChangeOnlyTheRepliesOfTheChosenSending) {
  const ProtocolFaultCase& c = GetParam();
  const auto board = simfix::TestDir() / "board.bin";
  simfix::UseScenario(R"([{"serial": "KR7N2P64", "instrument": {"board_data": "board.bin",
                           "faults": [)" +
                      std::string(c.fault) + "]}}]");
  const FT_HANDLE h = OpenOk();
  std::vector<std::string> replies;
  for (const std::string& command : c.commands) {
    Write(h, FromHex(command));
    replies.push_back(Drain(h));
  }
  EXPECT_EQ(replies, c.replies) << c.name;
  // The check applies to rows whose last command is a write, and its expected file fits exactly
  // one such command: C0 DE at address 1, with the pattern byte 31 before it. A new row that
  // writes elsewhere or other bytes needs its own expectation.
  if (c.commands.back().rfind("26", 0) == 0) {
    // The instrument stored the bytes whatever its reply: the file has them.
    EXPECT_EQ(Hex(simfix::ReadFile(board)), Hex(PatternBytes(0, 1)) + "C0DE") << c.name;
  }
}

// A fault without an occurrence strikes the first sending and no later one. A short reply without
// "bytes" keeps half, rounded down: two of four data bytes, two of the five bytes of the version
// text. Shortening cuts the data alone, so the acknowledgement still follows it, and asking for
// more bytes than the reply has changes nothing.
INSTANTIATE_TEST_SUITE_P(
    Kinds, ProtocolFaults,
    testing::Values(
        // Reads of four bytes at address 0 give the pattern 31 38 3F 46.
        ProtocolFaultCase{"no_reply to the second read",
                          R"({"command": 37, "occurrence": 2, "kind": "no_reply"})",
                          {"25000004", "25000004", "25000004"},
                          {"31383F46AA", "", "31383F46AA"}},
        ProtocolFaultCase{"no_reply to sign-on",
                          R"({"command": 0, "kind": "no_reply"})",
                          {"00", "00"},
                          {"", "5A49564F5A4F00"}},
        ProtocolFaultCase{"short data, then the ack",
                          R"({"command": 37, "kind": "short_reply", "bytes": 1})",
                          {"25000004"},
                          {"31AA"}},
        ProtocolFaultCase{"short data, half by default",
                          R"({"command": 37, "kind": "short_reply"})",
                          {"25000004"},
                          {"3138AA"}},
        ProtocolFaultCase{
            "short version text", R"({"command": 25, "kind": "short_reply"})", {"19"}, {"322E"}},
        ProtocolFaultCase{"short sign-on text",
                          R"({"command": 0, "kind": "short_reply", "bytes": 5})",
                          {"00"},
                          {"5A49564F5A"}},
        ProtocolFaultCase{"short reply longer than the reply",
                          R"({"command": 0, "kind": "short_reply", "bytes": 50})",
                          {"00"},
                          {"5A49564F5A4F00"}},
        ProtocolFaultCase{"bad ack after data",
                          R"({"command": 37, "kind": "bad_ack"})",
                          {"25000004"},
                          {"31383F4655"}},
        ProtocolFaultCase{"no ack after data",
                          R"({"command": 37, "kind": "no_ack"})",
                          {"25000004"},
                          {"31383F46"}},
        ProtocolFaultCase{
            "bad ack after low power", R"({"command": 45, "kind": "bad_ack"})", {"2D"}, {"55"}},
        ProtocolFaultCase{
            "no ack after low power", R"({"command": 22, "kind": "no_ack"})", {"16"}, {""}},
        ProtocolFaultCase{"bad ack after a write",
                          R"({"command": 38, "occurrence": 1, "kind": "bad_ack"})",
                          {"26010002C0DE"},
                          {"55"}},
        ProtocolFaultCase{
            "no ack after a write", R"({"command": 38, "kind": "no_ack"})", {"26010002C0DE"}, {""}},
        ProtocolFaultCase{"no reply to a write",
                          R"({"command": 38, "kind": "no_reply"})",
                          {"26010002C0DE"},
                          {""}}));

TEST_F(Sim, StatusFaultReturnsTheCodeAndDoesNothingElse) {
  // Each occurrence counts calls of its own function, so the order of the calls below decides
  // where a fault strikes. An extra read or write before the marked one would move it.
  simfix::UseScenario(R"([{"serial": "KR7N2P64", "instrument": {"faults": [
      {"call": "FT_OpenEx", "occurrence": 1, "kind": "status", "status": 4},
      {"call": "FT_Read", "occurrence": 2, "kind": "status", "status": 16},
      {"call": "FT_Write", "occurrence": 2, "kind": "status", "status": 10},
      {"call": "FT_ListDevices", "occurrence": 1, "kind": "status", "status": 5}]}}])");
  FT_DWORD count = 99;
  // The fault also reaches a call that takes no handle, although it is listed under one device's
  // instrument.
  EXPECT_EQ(Count(count), 5u);
  EXPECT_EQ(count, 99u);  // not written
  EXPECT_EQ(Count(count), kFtOk);
  EXPECT_EQ(count, 1u);

  FT_HANDLE h = nullptr;
  EXPECT_EQ(Open("KR7N2P64", h), 4u);
  EXPECT_EQ(h, nullptr);
  // The fault was for the first open, so the second one succeeds.
  h = OpenOk();
  Write(h, Bytes({0x00}));
  EXPECT_EQ(Read(h, 3), "ZIV");
  FT_STATUS status = 0;
  FT_DWORD got = 0;
  // The status fault replaces the read: nothing is taken from the queue, and the next read still
  // gets the remaining four bytes of the sign-on reply.
  Read(h, 4, &status, &got);
  EXPECT_EQ(status, 16u);
  EXPECT_EQ(got, 0xDEADu);                         // the count is left alone
  EXPECT_EQ(Read(h, 4), std::string("OZO\0", 4));  // the queue is untouched
  EXPECT_EQ(Write(h, Bytes({0x00})), 10u);         // not delivered: nothing to read
  EXPECT_EQ(Drain(h), "");
  // Calls failed by a fault are logged with their status and without the count and data of a
  // completed transfer.
  EXPECT_EQ(simfix::Transcript()[2], "FT_OpenEx serial=\"KR7N2P64\" -> 4");
  EXPECT_EQ(simfix::Transcript()[6], "FT_Read n=4 -> 16");
  EXPECT_EQ(simfix::Transcript()[8], "FT_Write n=1 -> 10");
}

TEST_F(Sim, VanishedDeviceFailsEveryCallButClose) {
  // The device that vanishes stands second, so its index disappears from the list while the other
  // device keeps index 0.
  simfix::UseScenario(R"([{"serial": "OTHER"},
                          {"serial": "KR7N2P64", "instrument": {"faults": [
                              {"call": "FT_Write", "occurrence": 2, "kind": "vanish"}]}}])");
  const FT_HANDLE h = OpenOk();
  EXPECT_EQ(Write(h, Bytes({0x00})), kFtOk);
  // The second write triggers the fault. The reply to the first is still unread and is lost with
  // the device, as the failing read shows.
  EXPECT_EQ(Write(h, Bytes({0x19})), kFtIoError);
  FT_STATUS status = 0;
  Read(h, 7, &status);
  EXPECT_EQ(status, kFtIoError);
  EXPECT_EQ(Fn<PFT_Purge>("FT_Purge")(h, kFtPurgeRx), kFtIoError);
  EXPECT_EQ(Fn<PFT_ResetDevice>("FT_ResetDevice")(h), kFtIoError);
  EXPECT_EQ(Fn<PFT_SetTimeouts>("FT_SetTimeouts")(h, 1, 1), kFtIoError);
  FT_DWORD count = 0;
  EXPECT_EQ(Count(count), kFtOk);
  // The list itself still works and has shrunk from two devices to one.
  EXPECT_EQ(count, 1u);
  std::array<char, kFtMaxNameBytes> name{};
  EXPECT_EQ(List(1, kBySerial, name.data()), kFtDeviceNotFound);
  // Closing has to succeed so that a program can release the handle of an unplugged device. The
  // handle is then invalid as after any close, and the serial number can no longer be found.
  EXPECT_EQ(Close(h), kFtOk);
  EXPECT_EQ(Close(h), kFtInvalidHandle);
  FT_HANDLE again = nullptr;
  EXPECT_EQ(Open("KR7N2P64", again), kFtDeviceNotFound);
}

// ---- Scenario loading -------------------------------------------------------------------------

struct MalformedCase {
  const char* name;
  // The device list as JSON text, or a text that is not even valid JSON.
  const char* devices;
  const char* reason;  // a part of the reason given
};

// Each row is a scenario that must be refused as a whole, never loaded in part.
class Malformed : public Sim, public testing::WithParamInterface<MalformedCase> {};

// A scenario error has to be impossible to overlook in a test: the calls fail with 18, their
// out-parameters stay as they were, and the reason goes to the transcript.
TEST_P(Malformed, ScenarioIsRefusedForEveryCall) {
  const MalformedCase& c = GetParam();
  simfix::UseScenario(c.devices);
  FT_DWORD count = 99;
  EXPECT_EQ(Count(count), kFtOtherError) << c.name;
  EXPECT_EQ(count, 99u) << c.name;
  FT_HANDLE h = nullptr;
  EXPECT_EQ(Open("KR7N2P64", h), kFtOtherError) << c.name;
  EXPECT_EQ(h, nullptr) << c.name;
  // This function is one that the simulator does not carry out and would normally answer with 17.
  // The scenario error takes precedence.
  EXPECT_EQ(Fn<FT_STATUS(ZO_D2XX_CALL*)(FT_HANDLE)>("FT_SetDtr")(h), kFtOtherError) << c.name;
  const auto lines = simfix::Transcript();
  // Four lines for three calls: the reason is logged once, before the first call, and not repeated
  // for the others.
  ASSERT_EQ(lines.size(), 4u) << c.name;
  EXPECT_EQ(lines[0].rfind("SCENARIO ERROR: ", 0), 0u) << lines[0];
  EXPECT_NE(lines[0].find(c.reason), std::string::npos) << lines[0];
  EXPECT_EQ(lines[1], "FT_ListDevices count -> 18");
  EXPECT_EQ(lines[2], "FT_OpenEx serial=\"KR7N2P64\" -> 18");
  EXPECT_EQ(lines[3], "FT_SetDtr -> 18");
}

// The expected reason is a fragment that points to the place: a line, a key, a path such as
// faults[0].command, or the command in hex (37 is reported as 0x25). Several rows are valid JSON
// whose parts do not fit together, such as an acknowledgement fault for the sign-on, whose reply
// carries no acknowledgement.
INSTANTIATE_TEST_SUITE_P(
    Cases, Malformed,
    testing::Values(
        MalformedCase{"bad JSON", R"([{"serial": "A1",}])", "line 2"},
        MalformedCase{"missing comma", R"([{"serial": "A1"} {"serial": "B2"}])",
                      "expected ',' or ']'"},
        MalformedCase{"unknown key", R"([{"serial": "A1", "colour": "red"}])", "\"colour\""},
        MalformedCase{"duplicate key", R"([{"serial": "A1", "serial": "B2"}])", "duplicate"},
        MalformedCase{"missing serial", R"([{"description": "A1"}])", "\"serial\""},
        MalformedCase{"wrong type", R"([{"serial": 7}])", "devices[0].serial"},
        MalformedCase{"signon of numbers", R"([{"serial": "A", "instrument": {"signon": [1]}}])",
                      "signon[0]"},
        MalformedCase{"status out of range", R"([{"serial": "A1", "open_status": -1}])",
                      "out of range"},
        MalformedCase{"escape above one byte", R"([{"serial": "\u0100"}])", "\\u00FF"},
        MalformedCase{"command out of range",
                      R"([{"serial": "A", "instrument": {"faults": [
                          {"command": 256, "kind": "no_reply"}]}}])",
                      "faults[0].command"},
        MalformedCase{"unknown fault kind",
                      R"([{"serial": "A", "instrument": {"faults": [
                          {"command": 0, "kind": "garbled"}]}}])",
                      "garbled"},
        MalformedCase{"store_corrupt for a read",
                      R"([{"serial": "A", "instrument": {"faults": [
                          {"command": 37, "kind": "store_corrupt"}]}}])",
                      "0x25"},
        MalformedCase{"ack fault for a text reply",
                      R"([{"serial": "A", "instrument": {"faults": [
                          {"command": 0, "kind": "bad_ack"}]}}])",
                      "0x00"},
        MalformedCase{"occurrence zero",
                      R"([{"serial": "A", "instrument": {"faults": [
                          {"call": "FT_Read", "occurrence": 0, "kind": "vanish"}]}}])",
                      "occurrence"},
        MalformedCase{"call the simulator does not carry out",
                      R"([{"serial": "A", "instrument": {"faults": [
                          {"call": "FT_SetBaudRate", "kind": "status", "status": 4}]}}])",
                      "FT_SetBaudRate"},
        MalformedCase{"partial_write on a read",
                      R"([{"serial": "A", "instrument": {"faults": [
                          {"call": "FT_Read", "kind": "partial_write"}]}}])",
                      "FT_Write only"},
        MalformedCase{"partial_write with a status",
                      R"([{"serial": "A", "instrument": {"faults": [
                          {"call": "FT_Write", "kind": "partial_write", "status": 4}]}}])",
                      "\"status\" belongs"},
        MalformedCase{"bytes for a vanish",
                      R"([{"serial": "A", "instrument": {"faults": [
                          {"call": "FT_Write", "kind": "vanish", "bytes": 1}]}}])",
                      "\"bytes\" belongs"},
        MalformedCase{"status fault without status",
                      R"([{"serial": "A", "instrument": {"faults": [
                          {"call": "FT_Read", "kind": "status"}]}}])",
                      "\"status\""}));

// The fault matrices take their cases from tests/common/fault_kinds.h: each kind must be
// accepted exactly where that list says it fits, or a case would be refused or never land.
TEST_F(Sim, TakesEveryFaultKindOfTheMatricesExactlyWhereTheListSaysItFits) {
  // For each kind two parallel lists are built: fault texts, and whether the shared list says that
  // each one fits. Loading a scenario with the fault then has to agree, in both directions.
  for (const testfaults::FaultKindRow& f : testfaults::kFaultKinds) {
    std::vector<std::string> faults;
    std::vector<bool> fits;
    if (testfaults::IsCallFault(f.kind)) {
      // Call faults are tied to a D2XX function and not to a command, so -1 is passed as the
      // command.
      for (const char* call : {"FT_OpenEx", "FT_Write", "FT_Read", "FT_Purge", "FT_Close"}) {
        faults.push_back(testfaults::CallFaultJson(f.kind, call, 2));
        fits.push_back(testfaults::FitsExchange(f.kind, -1, call));
      }
    } else {
      // The commands cover text replies, data with an acknowledgement, a bare acknowledgement and
      // no reply, so each protocol fault meets commands it fits and commands it does not.
      for (const int command : {0x00, 0x19, 0x16, 0x2D, 0x63, 0x25, 0x26, 0x42}) {
        faults.push_back(testfaults::ProtocolFaultJson(f.kind, command, 1));
        fits.push_back(testfaults::FitsExchange(f.kind, command));
      }
    }
    for (std::size_t k = 0; k < faults.size(); ++k) {
      simfix::UseScenario(R"([{"serial": "KR7N2P64", "instrument": {"faults": [)" + faults[k] +
                          "]}}]");
      FT_DWORD count = 0;
      // The count is the first call on the new scenario and succeeds only if that was accepted.
      // The fault itself is not triggered, so this tests the loading and not the effect.
      EXPECT_EQ(Count(count) == kFtOk, fits[k]) << f.name << ": " << faults[k];
    }
  }
}

TEST_F(Sim, ScenarioComesFromTheEnvironmentOrIsTheDefault) {
  const auto scenario = simfix::TestDir() / "from-env.json";
  simfix::WriteFile(scenario, R"({"devices": [{"serial": "E1"}, {"serial": "E2"}]})");
  // Starts from a scenario without devices, so the counts of 2 and 1 below cannot be left over
  // from it.
  simfix::UseScenario("[]");
  const auto reset = Fn<PZosimReset>("ZOSIM_Reset");
  FT_DWORD count = 0;

  // With no path given, the reset takes the scenario from the variable: two devices.
  SetScenarioVariable(scenario.string());
  EXPECT_EQ(reset(nullptr), kFtOk);
  ASSERT_EQ(Count(count), kFtOk);
  EXPECT_EQ(count, 2u);

  // With the variable gone and an empty path, the default scenario is used, with its single
  // device.
  SetScenarioVariable("");
  EXPECT_EQ(reset(""), kFtOk);
  ASSERT_EQ(Count(count), kFtOk);
  EXPECT_EQ(count, 1u);
  EXPECT_NE(OpenOk("KR7N2P64"), nullptr);

  // A path that cannot be read is an error and does not fall back to the default. The failure
  // lasts: later calls return it too.
  EXPECT_EQ(reset((simfix::TestDir() / "missing.json").string().c_str()), kFtOtherError);
  EXPECT_EQ(Count(count), kFtOtherError);

  // Without a reset the scenario is read at the first call after loading.
  SetScenarioVariable(scenario.string());
  // Unloading discards the simulator's state, and the pointer held in `reset` must not be called
  // after it. The count of 2 then shows that the freshly loaded library read the variable by
  // itself.
  UnloadDriverLibrary();
  LoadDriverLibraryWith(plat::OsVersion{false, 0, 0, 0}, plat::DriverLibraryFileName());
  ASSERT_NE(DriverLibrary, nullptr);
  ASSERT_EQ(Count(count), kFtOk);
  EXPECT_EQ(count, 2u);
  SetScenarioVariable("");
}

}  // namespace

// The simulator with a timed scenario: the latency timer, the read timeout, the line rate and
// the instrument's own time, as a program that reads and writes sees them. Every bound here is a
// lower bound or an order of events: a slow or loaded machine can make these tests slower, never
// make them fail.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "sim_calls.h"
#include "sim_fixture.h"
#include "test_bytes.h"

namespace {

using Clock = std::chrono::steady_clock;
using simcalls::Sim;
using testbytes::Bytes;

double MsSince(Clock::time_point start) {
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

std::string Pattern(std::size_t address, std::size_t count) {
  std::string out;
  for (std::size_t i = 0; i < count; ++i) {
    out.push_back(static_cast<char>(((address + i) * 7 + 0x31) & 0xFF));
  }
  return out;
}

class Timed : public Sim {
 protected:
  static FT_STATUS SetLatency(FT_HANDLE h, uint8_t ms) {
    return Fn<PFT_SetLatencyTimer>("FT_SetLatencyTimer")(h, ms);
  }
  static FT_STATUS GetLatency(FT_HANDLE h, uint8_t* ms) {
    return Fn<PFT_GetLatencyTimer>("FT_GetLatencyTimer")(h, ms);
  }
  static uint8_t Latency(FT_HANDLE h) {
    uint8_t ms = 0;
    if (GetLatency(h, &ms) != kFtOk) throw std::runtime_error("FT_GetLatencyTimer failed");
    return ms;
  }
  static void SetReadTimeout(FT_HANDLE h, FT_DWORD ms) {
    if (Fn<PFT_SetTimeouts>("FT_SetTimeouts")(h, ms, 500) != kFtOk) {
      throw std::runtime_error("FT_SetTimeouts failed");
    }
  }
};

// ---- The latency timer's value -----------------------------------------------------------------

TEST_F(Timed, LatencyTimerIsSetPerOpenAndReadBack) {
  simfix::UseScenario("");  // untimed: the value is kept, and nothing waits
  FT_HANDLE h = OpenOk();
  EXPECT_EQ(Latency(h), 16);
  EXPECT_EQ(SetLatency(h, 2), kFtOk);
  EXPECT_EQ(Latency(h), 2);
  EXPECT_EQ(SetLatency(h, 0), kFtInvalidParameter);
  EXPECT_EQ(Latency(h), 2);
  EXPECT_EQ(GetLatency(h, nullptr), kFtInvalidParameter);
  EXPECT_EQ(Close(h), kFtOk);
  uint8_t ms = 77;
  EXPECT_EQ(GetLatency(h, &ms), kFtInvalidHandle);
  EXPECT_EQ(ms, 77);
  h = OpenOk();
  EXPECT_EQ(Latency(h), 16);  // every open starts from the driver's value
  EXPECT_EQ(simfix::Transcript(),
            (std::vector<std::string>{
                "FT_OpenEx serial=\"KR7N2P64\" -> 0", "FT_GetLatencyTimer -> 0 ms=16",
                "FT_SetLatencyTimer ms=2 -> 0", "FT_GetLatencyTimer -> 0 ms=2",
                "FT_SetLatencyTimer ms=0 -> 6", "FT_GetLatencyTimer -> 0 ms=2",
                "FT_GetLatencyTimer -> 6", "FT_Close -> 0", "FT_GetLatencyTimer -> 1",
                "FT_OpenEx serial=\"KR7N2P64\" -> 0", "FT_GetLatencyTimer -> 0 ms=16"}));

  simfix::UseScenario("", R"("timing": {"latency_timer_ms": 40})");
  EXPECT_EQ(Latency(OpenOk()), 40);
}

// ---- When replies arrive -------------------------------------------------------------------

TEST_F(Timed, EachShortReplyWaitsForTheLatencyTimer) {
  simfix::UseScenario("", R"("timing": {"latency_timer_ms": 40})");
  // The timer counts from the open, and again from every packet the chip sends.
  const auto start = Clock::now();
  const FT_HANDLE h = OpenOk();
  SetReadTimeout(h, 5000);
  Write(h, Bytes({0x00}));
  EXPECT_EQ(Read(h, 7), std::string("ZIVOZO\0", 7));
  EXPECT_GE(MsSince(start), 40.0);
  Write(h, Bytes({0x19}));
  EXPECT_EQ(Read(h, 5), std::string("2.05\0", 5));
  EXPECT_GE(MsSince(start), 80.0);
  Write(h, Bytes({0x25, 0x20, 0x00, 0x20}));
  EXPECT_EQ(Read(h, 32), Pattern(32, 32));  // 33 bytes with the ACK: less than one packet
  EXPECT_GE(MsSince(start), 120.0);
  // The ACK came in the same packet; it is there at once.
  EXPECT_EQ(Read(h, 1), Bytes({0xAA}));
}

TEST_F(Timed, LoweringTheLatencyTimerLetsRepliesThroughSooner) {
  simfix::UseScenario("", R"("timing": {"latency_timer_ms": 255})");
  const FT_HANDLE h = OpenOk();
  ASSERT_EQ(SetLatency(h, 2), kFtOk);
  SetReadTimeout(h, 150);  // well below the 255 ms the timer had at open
  Write(h, Bytes({0x00}));
  EXPECT_EQ(Read(h, 7), std::string("ZIVOZO\0", 7));
  EXPECT_EQ(Latency(h), 2);
}

TEST_F(Timed, LineRateAndTheInstrumentsOwnTimeAddUp) {
  simfix::UseScenario("", R"("timing": {"latency_timer_ms": 2, "uart_baud": 9600,
                                        "command_delays": [{"command": 37, "delay_us": 30000}]})");
  const FT_HANDLE h = OpenOk();
  SetReadTimeout(h, 5000);
  const auto start = Clock::now();
  Write(h, Bytes({0x25, 0x00, 0x01, 0x20}));
  // 4 bytes out and the 32 asked for back, at 10 bits a byte, and 30 ms of the instrument's own.
  EXPECT_EQ(Read(h, 32), Pattern(256, 32));
  EXPECT_GE(MsSince(start), 36 * 10 * 1000.0 / 9600 + 30);
  EXPECT_EQ(Read(h, 1), Bytes({0xAA}));
}

// ---- The read timeout ------------------------------------------------------------------------

struct SilentCase {
  const char* name;
  const char* devices;  // the scenario's devices; the first is opened
  std::string request;
  FT_DWORD asked;
  std::string expected;  // what has come when the timeout passes
};

class SilentInstrument : public Timed, public testing::WithParamInterface<SilentCase> {};

TEST_P(SilentInstrument, CostsTheReadTimeoutAndGivesWhatCame) {
  const SilentCase& c = GetParam();
  simfix::UseScenario(c.devices, R"("timing": {})");
  const FT_HANDLE h = OpenOk();
  SetReadTimeout(h, 100);
  Write(h, c.request);
  const auto start = Clock::now();
  FT_STATUS status = 1;
  FT_DWORD count = 99;
  EXPECT_EQ(Read(h, c.asked, &status, &count), c.expected) << c.name;
  EXPECT_GE(MsSince(start), 100.0) << c.name;
  EXPECT_EQ(status, kFtOk) << c.name;  // a timeout is no error: the count tells
  EXPECT_EQ(count, c.expected.size()) << c.name;
}

INSTANTIATE_TEST_SUITE_P(
    Cases, SilentInstrument,
    testing::Values(
        SilentCase{"nothing behind the chip", R"([{"serial": "KR7N2P64"}])", Bytes({0x00}), 7, ""},
        SilentCase{"no sign-on answer", R"([{"serial": "KR7N2P64", "instrument": {"signon": []}}])",
                   Bytes({0x00}), 7, ""},
        SilentCase{"board data never answered",
                   R"([{"serial": "KR7N2P64", "instrument": {"faults": [
                       {"command": 37, "kind": "no_reply"}]}}])",
                   Bytes({0x25, 0x00, 0x00, 0x20}), 32, ""},
        SilentCase{"short version reply",
                   R"([{"serial": "KR7N2P64", "instrument": {"faults": [
                       {"command": 25, "kind": "short_reply", "bytes": 2}]}}])",
                   Bytes({0x19}), 5, "2."}));

TEST_F(Timed, WithoutATimeoutAReadWaitsOnlyForWhatIsOnItsWay) {
  // The real library would wait for ever on a silent instrument; the simulator returns when
  // nothing more can come, so that no test hangs.
  simfix::UseScenario("", R"("timing": {"latency_timer_ms": 20})");
  const FT_HANDLE h = OpenOk();
  Write(h, Bytes({0x00}));
  EXPECT_EQ(Read(h, 7), std::string("ZIVOZO\0", 7));
  FT_DWORD count = 99;
  EXPECT_EQ(Read(h, 7, nullptr, &count), "");
  EXPECT_EQ(count, 0u);
}

// ---- Waiting never blocks the other calls ------------------------------------------------------

TEST_F(Timed, AWaitingReadLetsOtherCallsThrough) {
  simfix::UseScenario("", R"("timing": {})");
  const FT_HANDLE h = OpenOk();
  SetReadTimeout(h, 5000);
  std::string got;
  // The read waits for a request that this thread sends while it waits: were the simulator's
  // lock held during the wait, the write could not go out and the read would time out empty.
  std::thread reader([&] { got = Read(h, 7); });
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_EQ(Write(h, Bytes({0x00})), kFtOk);
  reader.join();
  EXPECT_EQ(got, std::string("ZIVOZO\0", 7));
}

TEST_F(Timed, BytesStillOnTheLineReachTheInstrumentAfterAClose) {
  const auto board = simfix::TestDir() / "board.bin";
  simfix::UseScenario(R"([{"serial": "KR7N2P64", "instrument": {"board_data": )" +
                          simfix::JsonString(board.string()) + "}}]",
                      R"("timing": {"uart_baud": 9600})");
  const FT_HANDLE h = OpenOk();
  std::string piece = Bytes({0x26, 0x00, 0x00, 0x04});
  piece += "ABCD";
  Write(h, piece);  // about 8 ms on the line at 9600 baud
  EXPECT_EQ(Close(h), kFtOk);
  EXPECT_EQ(simfix::ReadFile(board).substr(0, 4), "ABCD");
}

// ---- The timing object -----------------------------------------------------------------------

struct BadTiming {
  const char* timing;
  const char* reason;  // a part of the reason given
};

class MalformedTiming : public Timed, public testing::WithParamInterface<BadTiming> {};

TEST_P(MalformedTiming, RefusesTheScenario) {
  simfix::UseScenario("", std::string("\"timing\": ") + GetParam().timing);
  FT_DWORD count = 99;
  EXPECT_EQ(Count(count), kFtOtherError);
  const auto lines = simfix::Transcript();
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(lines[0].rfind("SCENARIO ERROR: ", 0), 0u) << lines[0];
  EXPECT_NE(lines[0].find(GetParam().reason), std::string::npos) << lines[0];
}

INSTANTIATE_TEST_SUITE_P(
    Cases, MalformedTiming,
    testing::Values(BadTiming{"[]", "timing: must be an object"},
                    BadTiming{R"({"latency_timer_ms": 0})", "timing.latency_timer_ms"},
                    BadTiming{R"({"latency_timer_ms": 256})", "out of range 1..255"},
                    BadTiming{R"({"speed": 12})", "\"speed\""},
                    BadTiming{R"({"uart_baud": "fast"})", "timing.uart_baud"},
                    BadTiming{R"({"packet_bytes": 2})", "timing.packet_bytes"},
                    BadTiming{R"({"command_delays": [{"command": 37}]})", "delay_us"},
                    BadTiming{R"({"command_delays": [{"command": 37, "delay_us": 1},
                                                     {"command": 37, "delay_us": 2}]})",
                              "listed twice"}));

}  // namespace

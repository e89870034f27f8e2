// The USB link's timing, for scenarios that ask for it: when the bytes the host writes reach the
// instrument, when its replies reach the chip, and when the chip lets them go to the host (a
// full transfer, or the latency timer running out). sim/README.md describes the model.
//
// The link only keeps the schedule; it does not wait. The caller advances it to the present
// (which carries out the events due by then) and asks it when the next event is due.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <optional>

#include "instrument.h"
#include "scenario.h"

namespace zosim {

using Clock = std::chrono::steady_clock;
using Time = Clock::time_point;
using Duration = std::chrono::nanoseconds;

// Bytes of each USB packet from the chip that are status, not data.
inline constexpr std::size_t kPacketStatusBytes = 2;
// What the driver asks for in one bulk-in transfer; it ends early on a short packet.
inline constexpr std::size_t kUsbRequestBytes = 4096;

class TimedLink {
 public:
  // The device was opened at `openedAt`: frames and the latency timer count from there.
  TimedLink(const TimingSpec& spec, Time openedAt);

  // The host queued these bytes at `now`; they go out with the next frame.
  void Write(const uint8_t* data, std::size_t size, Time now);
  // Carries out every event due at or before `now`, in time order: bytes reaching the instrument
  // (whose replies are scheduled), reply bytes reaching the chip, packets going to the host. The
  // bytes of a finished transfer are appended to `host`. `instrument` may be null (nothing
  // behind the chip).
  void Advance(Time now, Instrument* instrument, std::deque<uint8_t>& host);
  // When the next event is due; empty when nothing is on its way (no byte in flight, none
  // waiting in the chip or in an unfinished transfer).
  std::optional<Time> NextEvent() const;

  // The receive side is emptied: the chip's buffer and the unfinished transfer. Replies that
  // have not reached the chip yet still come.
  void PurgeReceive();
  // Bytes that have not reached the instrument yet are dropped.
  void PurgeTransmit();
  // The chip is reset: nothing in flight in either direction is kept.
  void Reset();
  // Every byte still on its way to the instrument reaches it now (the chip sends what it holds
  // even when the host lets go of the device); replies are dropped.
  void Drain(Instrument* instrument);

  // A control request made at `now` completes at the next frame.
  Time ControlDone(Time now) const;
  // The latency timer takes the new value at `at` and starts counting from there.
  void SetLatency(uint8_t milliseconds, Time at);
  uint8_t Latency() const { return latencyMs_; }

 private:
  struct TimedByte {
    uint8_t value;
    Time at;
  };
  // The first frame boundary at or after t.
  Time FrameAtOrAfter(Time t) const;
  Duration ByteTime() const;
  Duration ReplyDelay(uint8_t command) const;
  // When the chip next sends a packet, if it holds or owes anything.
  std::optional<Time> FullPacketAt() const;
  std::optional<Time> ExpiryAt() const;
  // One byte reaches the instrument at `at`; its reply, if the byte completed a command, goes
  // onto the way back.
  void ToInstrument(uint8_t value, Time at, Instrument* instrument);
  void SendPacket(std::size_t bytes, Time at, bool endsTransfer, std::deque<uint8_t>& host);

  TimingSpec spec_;
  Time opened_;
  uint8_t latencyMs_;
  Time timerStart_;                   // the latency timer counts from here
  std::deque<TimedByte> outgoing_;    // on the way to the instrument, with their arrival
  Time transmitLineFree_;             // the UART's transmit side is busy until then
  std::deque<TimedByte> incoming_;    // replies on the way to the chip, with their arrival
  Time receiveLineFree_;              // the UART's receive side is busy until then
  Time instrumentFree_;               // the instrument works on one command at a time
  std::deque<TimedByte> chip_;        // in the chip's buffer, with the time each arrived
  std::deque<uint8_t> transfer_;      // sent to the host in a transfer that has not ended
  std::optional<Time> waitingSince_;  // when the chip's buffer or the transfer last became busy
  std::deque<uint8_t> scratch_;       // an instrument reply, before it is scheduled
};

}  // namespace zosim

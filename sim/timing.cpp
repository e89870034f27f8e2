#include "timing.h"

#include <algorithm>

namespace zosim {
namespace {

constexpr int64_t kBitsPerByte = 10;  // start bit, 8 data bits, stop bit

std::optional<Time> Earlier(std::optional<Time> a, std::optional<Time> b) {
  if (!a) return b;
  if (!b) return a;
  return std::min(*a, *b);
}

}  // namespace

TimedLink::TimedLink(const TimingSpec& spec, Time openedAt)
    : spec_(spec),
      opened_(openedAt),
      latencyMs_(static_cast<uint8_t>(spec.latencyTimerMs)),
      timerStart_(openedAt),
      transmitLineFree_(openedAt),
      receiveLineFree_(openedAt),
      instrumentFree_(openedAt) {}

Time TimedLink::FrameAtOrAfter(Time t) const {
  if (t <= opened_) return opened_;
  const Duration frame = std::chrono::microseconds(spec_.frameUs);
  const auto frames = ((t - opened_) + frame - Duration(1)) / frame;
  return opened_ + frames * frame;
}

Time TimedLink::ControlDone(Time now) const {
  // The request goes out in the next frame, and its answer comes back in that frame.
  return FrameAtOrAfter(now + Duration(1));
}

Duration TimedLink::ByteTime() const {
  const int64_t baud = spec_.uartBaud.value_or(0);
  return baud == 0 ? Duration(0) : Duration(kBitsPerByte * 1'000'000'000 / baud);
}

Duration TimedLink::ReplyDelay(uint8_t command) const {
  for (const CommandDelay& d : spec_.commandDelays) {
    if (d.command == command) return std::chrono::microseconds(d.delayUs);
  }
  return std::chrono::microseconds(spec_.replyDelayUs);
}

void TimedLink::Write(const uint8_t* data, std::size_t size, Time now) {
  // The bytes go to the chip in the next frame; a UART then shifts them out one by one.
  const Time reach = ControlDone(now);
  const Duration byteTime = ByteTime();
  Time at = std::max(reach, transmitLineFree_);
  for (std::size_t i = 0; i < size; ++i) {
    if (spec_.uartBaud) at += byteTime;
    outgoing_.push_back({data[i], spec_.uartBaud ? at : reach});
  }
  if (spec_.uartBaud && size > 0) transmitLineFree_ = at;
}

void TimedLink::ToInstrument(uint8_t value, Time at, Instrument* instrument) {
  if (instrument == nullptr) return;
  const uint64_t executedBefore = instrument->CommandsExecuted();
  scratch_.clear();
  instrument->Receive(&value, 1, scratch_);
  if (instrument->CommandsExecuted() == executedBefore) return;
  // The instrument starts on a command when it has finished the one before.
  const Time ready = std::max(at, instrumentFree_) + ReplyDelay(instrument->LastCommand());
  instrumentFree_ = ready;
  const Duration byteTime = ByteTime();
  Time t = std::max(ready, receiveLineFree_);
  for (const uint8_t b : scratch_) {
    if (spec_.uartBaud) t += byteTime;
    incoming_.push_back({b, spec_.uartBaud ? t : ready});
  }
  if (spec_.uartBaud && !scratch_.empty()) receiveLineFree_ = t;
}

std::optional<Time> TimedLink::FullPacketAt() const {
  const std::size_t payload = spec_.packetBytes - kPacketStatusBytes;
  if (chip_.size() < payload) return std::nullopt;
  return FrameAtOrAfter(chip_[payload - 1].at);
}

std::optional<Time> TimedLink::ExpiryAt() const {
  if (!waitingSince_) return std::nullopt;
  // The timer runs out every latencyMs_ after it last started (when idle the chip sends a
  // packet of status bytes only, which starts it again); the first time it runs out with
  // something to send is the one that counts.
  const Duration period = std::chrono::milliseconds(latencyMs_);
  int64_t periods = 1;
  if (*waitingSince_ > timerStart_) {
    periods =
        std::max<int64_t>(1, ((*waitingSince_ - timerStart_) + period - Duration(1)) / period);
  }
  return FrameAtOrAfter(timerStart_ + periods * period);
}

std::optional<Time> TimedLink::NextEvent() const {
  std::optional<Time> next;
  if (!outgoing_.empty()) next = outgoing_.front().at;
  if (!incoming_.empty()) next = Earlier(next, incoming_.front().at);
  next = Earlier(next, FullPacketAt());
  return Earlier(next, ExpiryAt());
}

void TimedLink::SendPacket(std::size_t bytes, Time at, bool endsTransfer,
                           std::deque<uint8_t>& host) {
  for (std::size_t i = 0; i < bytes; ++i) {
    transfer_.push_back(chip_.front().value);
    chip_.pop_front();
  }
  timerStart_ = at;  // sending anything to the host starts the latency timer again
  if (endsTransfer || transfer_.size() >= kUsbRequestBytes) {
    host.insert(host.end(), transfer_.begin(), transfer_.end());
    transfer_.clear();
  }
  if (chip_.empty() && transfer_.empty()) waitingSince_.reset();
}

void TimedLink::Advance(Time now, Instrument* instrument, std::deque<uint8_t>& host) {
  for (;;) {
    // Of events due at the same time, bytes move before packets go: a byte that reaches the
    // chip as the timer runs out travels with that packet.
    enum class Event { kNone, kOut, kIn, kFull, kExpiry } event = Event::kNone;
    Time when = now;
    const auto consider = [&](std::optional<Time> t, Event e) {
      if (t && *t <= now && (event == Event::kNone || *t < when)) {
        event = e;
        when = *t;
      }
    };
    consider(outgoing_.empty() ? std::nullopt : std::optional<Time>(outgoing_.front().at),
             Event::kOut);
    consider(incoming_.empty() ? std::nullopt : std::optional<Time>(incoming_.front().at),
             Event::kIn);
    consider(FullPacketAt(), Event::kFull);
    consider(ExpiryAt(), Event::kExpiry);
    switch (event) {
      case Event::kNone:
        return;
      case Event::kOut: {
        const TimedByte b = outgoing_.front();
        outgoing_.pop_front();
        ToInstrument(b.value, b.at, instrument);
        break;
      }
      case Event::kIn:
        if (!waitingSince_) waitingSince_ = incoming_.front().at;
        chip_.push_back(incoming_.front());
        incoming_.pop_front();
        break;
      case Event::kFull:
        SendPacket(spec_.packetBytes - kPacketStatusBytes, when, false, host);
        break;
      case Event::kExpiry:
        // A short packet (maybe of status bytes only) ends the transfer.
        SendPacket(chip_.size(), when, true, host);
        break;
    }
  }
}

void TimedLink::PurgeReceive() {
  chip_.clear();
  transfer_.clear();
  waitingSince_.reset();
}

void TimedLink::PurgeTransmit() { outgoing_.clear(); }

void TimedLink::Reset() {
  outgoing_.clear();
  incoming_.clear();
  PurgeReceive();
}

void TimedLink::Drain(Instrument* instrument) {
  while (!outgoing_.empty()) {
    const TimedByte b = outgoing_.front();
    outgoing_.pop_front();
    ToInstrument(b.value, b.at, instrument);
  }
  incoming_.clear();
  PurgeReceive();
}

void TimedLink::SetLatency(uint8_t milliseconds, Time at) {
  latencyMs_ = milliseconds;
  timerStart_ = at;
}

}  // namespace zosim

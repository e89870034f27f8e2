// The simulated instrument for the web page's demo and tests: the simulator's own instrument model
// and scenario format, driven byte by byte by a fake Web Serial port (fake_serial.js) in place of
// the D2XX calls. Only the scenario's first device counts; its protocol faults act as in the
// native simulator. Failures of the port itself (unplugged, busy, a cancelled chooser) are the
// fake port's.
#include <emscripten.h>

#include <cstdint>
#include <deque>
#include <memory>
#include <string>
#include <vector>

#include "instrument.h"
#include "scenario.h"

namespace {

std::unique_ptr<zosim::Instrument> instrument;
std::vector<uint8_t> replies;
std::string error;

}  // namespace

extern "C" {

// Loads a scenario (the simulator's JSON); "" or null: the default one. 0, or -1 with the reason
// in zosim_error().
EMSCRIPTEN_KEEPALIVE int zosim_load(const char* json) {
  error.clear();
  try {
    std::string transcript;
    const std::string text = json == nullptr ? std::string() : std::string(json);
    const zosim::Scenario scenario =
        text.empty() ? zosim::DefaultScenario() : zosim::ParseScenario(text, "", transcript);
    if (scenario.devices.empty() || !scenario.devices.front().instrument) {
      throw zosim::ScenarioError("the scenario's first device is no instrument");
    }
    instrument = std::make_unique<zosim::Instrument>(*scenario.devices.front().instrument);
    return 0;
  } catch (const std::exception& e) {
    instrument.reset();
    error = e.what();
    return -1;
  }
}

EMSCRIPTEN_KEEPALIVE const char* zosim_error() { return error.c_str(); }

// The port was opened: the instrument wakes, nothing is half-received.
EMSCRIPTEN_KEEPALIVE void zosim_open() {
  if (instrument) instrument->Open();
}

// Bytes from the host; the replies they complete are at zosim_replies(), their count returned.
EMSCRIPTEN_KEEPALIVE int zosim_receive(const uint8_t* data, int size) {
  replies.clear();
  if (!instrument || size <= 0) return 0;
  std::deque<uint8_t> queued;
  instrument->Receive(data, static_cast<std::size_t>(size), queued);
  replies.assign(queued.begin(), queued.end());
  return static_cast<int>(replies.size());
}

EMSCRIPTEN_KEEPALIVE const uint8_t* zosim_replies() { return replies.data(); }

EMSCRIPTEN_KEEPALIVE int zosim_low_power() { return instrument && instrument->LowPower() ? 1 : 0; }

}  // extern "C"

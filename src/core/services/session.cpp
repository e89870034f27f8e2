/*
 * Turns a user's choice of instruments into targets, opens a target as a session, and runs jobs
 * one after the other or on threads. ChooseTargets settles how each device will be opened, and
 * Session::Open then picks the driver call from the target's kind. What Open leaves in signedOn_
 * and in the device's Opened decides how the destructor ends the session. Failures travel as text
 * in an output string, while ProbeOf and ProbeText put the last open's status into a state and a
 * word.
 */
#include "services/session.h"

#include <algorithm>
#include <cstdio>
#include <exception>
#include <system_error>
#include <thread>

#include "instrument/board_ops.h"
#include "platform.h"

namespace zo {

namespace {

// The one instrument at a location the user named, from a fresh listing.
std::optional<Target> TargetAtLocation(const TargetChoice& choice, std::string& failure) {
  const std::vector<ListedDevice> devices = ListDevices(failure);
  if (!failure.empty()) return std::nullopt;
  if (!choice.location) return std::nullopt;
  const std::string& asked = *choice.location;
  const std::optional<uint32_t> id = ParseLocation(asked);
  // Text that ParseLocation cannot read leaves id empty, so nothing matches and it is reported
  // like a location without a device.
  const auto at = std::find_if(devices.begin(), devices.end(),
                               [&](const ListedDevice& d) { return id && d.locationId == *id; });
  if (at == devices.end()) {
    std::string known;
    for (const ListedDevice& d : devices) {
      // Devices without a location are left out of the hint: locations A, "" and B give "A, B".
      if (d.location.empty()) continue;
      known += (known.empty() ? "" : ", ") + d.location;
    }
    failure = "no device is attached at location " + asked +
              (known.empty() ? std::string(" (the driver tells no locations)")
                             : " (devices are at " + known + ")");
    return std::nullopt;
  }
  if (!IsInstrument(at->serial, choice.serial)) {
    failure = "the device at location " + at->location + " is not " +
              (choice.serial ? "the instrument of serial number \"" + *choice.serial + "\""
                             : std::string("an instrument")) +
              " (serial \"" + at->serial + "\", \"" + at->description + "\")";
    return std::nullopt;
  }
  return Target{Target::Kind::kLocation, at->serial, at->index, at->locationId, at->location};
}

}  // namespace

std::vector<Target> ChooseTargets(const TargetChoice& choice, std::string& failure) {
  std::vector<Target> targets;
  if (choice.location) {
    if (std::optional<Target> target = TargetAtLocation(choice, failure)) {
      targets.push_back(std::move(*target));
    }
  } else if (choice.all) {
    for (const ListedDevice& d : ListDevices(failure)) {
      if (IsInstrument(d.serial, choice.serial)) {
        // The listed serial number goes along so that Open can pass it with the index.
        targets.push_back(Target{Target::Kind::kIndex, d.serial, d.index, 0, d.location});
      }
    }
    // A reason the listing already gave is kept, not replaced by this general one.
    if (targets.empty() && failure.empty()) failure = "no instrument is attached";
  } else if (choice.serial) {
    // A serial number wins over an index when both are given. Nothing is listed here, so an absent
    // device shows only at Open.
    targets.push_back(Target{Target::Kind::kSerial, *choice.serial, 0, 0, {}});
  } else if (choice.index) {
    targets.push_back(Target{Target::Kind::kIndex, {}, *choice.index, 0, {}});
  } else {
    targets.push_back(Target{});
  }
  return targets;
}

Probe ProbeOf(const tUSBbase& device) {
  Probe probe;
  probe.status = device.OpenStatus;
  // Without a status the state stays kError, which ProbeText shows as plain "error"; a status of 4
  // would give "error 4".
  if (!probe.status) return probe;
  if (*probe.status == kFtOk) {
    probe.state = ProbeState::kFree;
    return probe;
  }
  probe.state = *probe.status == kFtDeviceNotOpened ? ProbeState::kBusy : ProbeState::kError;
  probe.problem = device.OpenProblem;
  return probe;
}

std::string ProbeText(const Probe& probe) {
  switch (probe.state) {
    case ProbeState::kFree:
      return "free";
    case ProbeState::kBusy:
      return "busy";
    case ProbeState::kError:
      break;
  }
  return probe.status ? "error " + std::to_string(*probe.status) : std::string("error");
}

// ---- One instrument's session -------------------------------------------------------------------

Session::Session(const Target& target, const std::string& traceFile)
    : target_(target), device_(std::make_unique<tUSBbase>()) {
  device_->TraceFile = traceFile;
  device_->SessionLatencyMs = kSessionLatencyMs;
}

// A device that opened but did not sign on is only closed. An exception from that close must not
// leave the destructor, which would end the program.
Session::~Session() {
  if (signedOn_) {
    EndSession(*device_);
  } else if (device_->Opened) {
    try {
      device_->CloseDriver();
    } catch (const std::exception&) {
      // nothing more can be done about it
    }
  }
}

bool Session::Open(std::string& why) {
  try {
    switch (target_.kind) {
      case Target::Kind::kDefault:
        signedOn_ = device_->OpenDriver();
        break;
      case Target::Kind::kSerial:
        signedOn_ = device_->OpenDriverBySerial(target_.serial);
        break;
      case Target::Kind::kIndex:
        // A device listed before (--all) must still be the one at its index.
        signedOn_ = target_.serial.empty()
                        ? device_->OpenDriverByIndex(target_.index)
                        : device_->OpenDriverByIndex(target_.index, target_.serial);
        break;
      case Target::Kind::kLocation:
        // The device at the location must still be the one listed there.
        signedOn_ =
            device_->OpenDriverByLocation(target_.locationId, target_.location, target_.serial);
        break;
    }
  } catch (const std::exception& e) {
    // signedOn_ keeps its earlier value here, false on a first open; the destructor still closes
    // the device if it was left open.
    why = e.what();
    return false;
  }
  // Asked even when the sign-on failed, since Serial() prefers the serial number found here.
  if (device_->Opened) {
    static_cast<void>(GetFTDeviceInfo(info_));  // a library without it leaves the info empty
  }
  if (!signedOn_) {
    // Held by another program or not permitted says more than the window's "not detected".
    why = !device_->Opened && !device_->OpenProblem.Empty() ? device_->OpenProblem.text
                                                            : device_->GetStatusText();
  }
  return signedOn_;
}

std::string Session::Location() const {
  if (!target_.location.empty()) return target_.location;
  return device_->Opened ? device_->Location() : std::string();
}

// ---- Sessions side by side ----------------------------------------------------------------------

void RunSessions(std::size_t count, bool sideBySide, const std::function<void(std::size_t)>& job) {
  // An exception leaving a thread's function would end the program, and in the serial loop it
  // would skip the remaining jobs.
  const auto run = [&job](std::size_t i) noexcept {
    try {
      job(i);
    } catch (...) {
      // The job reports its own failures; nothing is left to say here.
    }
  };
  if (!sideBySide) {
    for (std::size_t i = 0; i < count; ++i) run(i);
    return;
  }
  std::vector<std::thread> threads;
  // Reserving first means no allocation for the vector can fail later, while it holds running
  // threads.
  threads.reserve(count);
  for (std::size_t i = 0; i < count; ++i) {
    try {
      threads.emplace_back(run, i);
    } catch (const std::system_error&) {
      // The loop waits for this job, then tries a thread again for the next one.
      run(i);  // no thread to be had: this one here and now
    }
  }
  // The threads use job by reference, so all must end before this returns; destroying an unjoined
  // thread would also end the program.
  for (std::thread& t : threads) t.join();
}

}  // namespace zo

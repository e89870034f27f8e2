// Holding back the signals that end the program: a handler of ours takes them while a hold is
// alive and lets the last hold's end act on them.
#include <signal.h>

#include <array>
#include <atomic>
#include <mutex>

#include "platform.h"

namespace plat {

namespace {

constexpr std::array<int, 3> kEndingSignals{SIGINT, SIGTERM, SIGHUP};

std::atomic<int> holds{0};
// The signal that came while held (0: none); whoever takes it out acts on it.
std::atomic<int> pending{0};
static_assert(std::atomic<int>::is_always_lock_free, "used in a signal handler");

// Ends the program as the signal would have, had no handler of ours been there.
void ActOn(int sig) {
  struct sigaction byDefault {};
  byDefault.sa_handler = SIG_DFL;
  sigemptyset(&byDefault.sa_mask);
  sigaction(sig, &byDefault, nullptr);
  static_cast<void>(raise(sig));
}

void OnEndingSignal(int sig) {
  pending.store(sig);
  // The last hold may have ended on another thread meanwhile, without seeing this signal.
  if (holds.load() == 0 && pending.exchange(0) != 0) ActOn(sig);
}

// Our handler for each of the signals that is still as the program was started with it: a signal
// set to be ignored (nohup's SIGHUP, a background job's SIGINT) stays ignored.
void InstallOnce() {
  static std::once_flag installed;
  std::call_once(installed, [] {
    for (const int sig : kEndingSignals) {
      struct sigaction now {};
      if (sigaction(sig, nullptr, &now) != 0 || now.sa_handler != SIG_DFL) continue;
      struct sigaction ours {};
      ours.sa_handler = OnEndingSignal;
      sigemptyset(&ours.sa_mask);
      for (const int other : kEndingSignals) sigaddset(&ours.sa_mask, other);
      ours.sa_flags = SA_RESTART;
      sigaction(sig, &ours, nullptr);
    }
  });
}

}  // namespace

InterruptHold::InterruptHold() {
  InstallOnce();
  holds.fetch_add(1);
}

InterruptHold::~InterruptHold() {
  if (holds.fetch_sub(1) != 1) return;
  // A signal that comes from now on acts at once in the handler; one that came before, now.
  if (const int sig = pending.exchange(0); sig != 0) ActOn(sig);
}

}  // namespace plat

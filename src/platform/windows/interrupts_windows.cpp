// Holding back the console's requests to end the program: the system calls our handler on a
// thread of its own, which waits there until no hold is alive and then lets the system's own
// handler end the program.
#include <windows.h>

#include "platform.h"

namespace plat {

namespace {

// The count of holds, and an event that is set while it is 0. Both change together under the
// lock, so that the handler never sees the event set while a hold is alive.
struct Holds {
  CRITICAL_SECTION lock{};
  HANDLE none = nullptr;
  long count = 0;
  Holds() {
    InitializeCriticalSection(&lock);
    none = CreateEventW(nullptr, TRUE, TRUE, nullptr);
  }
};

Holds& TheHolds() {
  static Holds holds;
  return holds;
}

BOOL WINAPI OnConsoleRequest(DWORD /*request*/) {
  const HANDLE none = TheHolds().none;
  if (none != nullptr) WaitForSingleObject(none, INFINITE);
  return FALSE;  // the next handler, in the end the system's: the program ends
}

}  // namespace

InterruptHold::InterruptHold() {
  Holds& holds = TheHolds();
  EnterCriticalSection(&holds.lock);
  static const bool installed = SetConsoleCtrlHandler(OnConsoleRequest, TRUE) != FALSE;
  static_cast<void>(installed);
  if (holds.count++ == 0 && holds.none != nullptr) ResetEvent(holds.none);
  LeaveCriticalSection(&holds.lock);
}

InterruptHold::~InterruptHold() {
  Holds& holds = TheHolds();
  EnterCriticalSection(&holds.lock);
  if (--holds.count == 0 && holds.none != nullptr) SetEvent(holds.none);
  LeaveCriticalSection(&holds.lock);
}

}  // namespace plat

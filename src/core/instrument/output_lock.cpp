/*
 * Hands every caller the same mutex, constructed on first use.
 */
#include "instrument/output_lock.h"

std::mutex& SharedOutputLock() {
  static std::mutex lock;
  return lock;
}

// One lock for whole lines of output: sessions on several threads write whole lines under it (the
// connection's trace file, and a front end's own output: its console lines, its log).
#pragma once

#include <mutex>

std::mutex& SharedOutputLock();

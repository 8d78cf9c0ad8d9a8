#pragma once

// Whether the desktop application is still running: a process whose executable lies inside
// the application's bundle (`ROVEDIZI_APP`, its "Contents/MacOS" folder), not counting engine
// processes that live in the same bundle. On Linux the processes are read from /proc.
//
// Blocking (a walk over /proc): call it on the blocking pool. Thread-safe.

#include "util/env.h"

namespace rovedizi::sessions {

bool app_is_running(const util::EnvLookup& env);

}  // namespace rovedizi::sessions

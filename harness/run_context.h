#pragma once

// The session-side ends of one run (callback object, channel ends, shared handles, signals),
// built by the session runs and moved into the adapter. The adapter keeps the whole context
// for the life of its session task and drops it when that task ends, which closes the run's
// channels for the session runs. Which part carries which command is the session runs' affair;
// the adapter only holds them.

#include <any>
#include <vector>

namespace rovedizi::harness {

struct RunContext {
  std::vector<std::any> parts;
};

}  // namespace rovedizi::harness

#pragma once

// One short tool run (xcrun, the emulator's listings and probes, ps): no input, output
// captured, killed when its time is up. Blocking: run on the pool.

#include <chrono>
#include <optional>
#include <string>

#include "process/child_command.h"

namespace rovedizi::simulators {

struct ToolRun {
  bool started = false;
  // The raw wait status when the tool finished in time.
  std::optional<int> status;
  std::string out;
  std::string err;

  bool succeeded() const;
};

ToolRun run_tool(process::ChildCommand command, std::chrono::milliseconds limit);

// "exit status: N", or "signal: N" for a tool a signal ended.
std::string describe_status(int status);

}  // namespace rovedizi::simulators

/*
 * Runs one child process until it exits or its time is up, and words raw wait statuses. `started`
 * and `status` together tell apart a tool that never started, one that timed out and one that
 * exited.
 */
#include "engine/devices/simulators/tool_run.h"

#include <sys/wait.h>

#include "process/blocking_child.h"

namespace rovedizi::simulators {

using process::BlockingChild;

bool ToolRun::succeeded() const {
  return status && WIFEXITED(*status) && WEXITSTATUS(*status) == 0;
}

ToolRun run_tool(process::ChildCommand command, std::chrono::milliseconds limit) {
  command.stdin_mode = process::Stdio::Null;
  command.stdout_mode = process::Stdio::Pipe;
  command.stderr_mode = process::Stdio::Pipe;
  ToolRun run;
  auto child = BlockingChild::start(std::move(command));
  if (!child) return run;
  run.started = true;
  const auto deadline = BlockingChild::Clock::now() + limit;
  auto status = child->wait_exit(deadline);
  if (!status) {
    // The group kill also reaches children the tool left in its group; `status` stays empty and
    // partial output is dropped.
    child->kill_group();
    child->reap();
    return run;
  }
  child->reap();
  // A surviving grandchild can hold the pipes open, so this wait has its own limit.
  child->wait_output(BlockingChild::Clock::now() + std::chrono::seconds(1));
  run.status = status;
  run.out = child->output(BlockingChild::Stream::Stdout);
  run.err = child->output(BlockingChild::Stream::Stderr);
  return run;
}

std::string describe_status(int status) {
  if (WIFEXITED(status)) return "exit status: " + std::to_string(WEXITSTATUS(status));
  if (WIFSIGNALED(status)) return "signal: " + std::to_string(WTERMSIG(status));
  return "exit status: unknown";
}

}  // namespace rovedizi::simulators

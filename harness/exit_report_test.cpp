/*
 * Runs a real shell script that writes to stderr and exits with code 3, then compares the complete
 * sentence built from its status and tail. The reader runs as a separate coroutine, so the test
 * waits first for the exit and then for the drained signal before it builds the sentence.
 */
#include "harness/exit_report.h"

#include <chrono>
#include <memory>
#include <string>

#include <gtest/gtest.h>
#include <boost/asio.hpp>

#include "harness/lossy_lines.h"
#include "harness/testing/run_async.h"
#include "harness/testing/temp_dir.h"
#include "process/child_env.h"
#include "process/owned_child.h"
#include "process/spawn.h"

namespace rovedizi::harness {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using process::ChildCommand;
using process::isolate_command;
using process::OwnedChild;
using process::spawn_process;
using process::Stdio;
using testing::run_async;
using testing::TempDir;

TEST(ExitReport, UnexpectedExitCarriesTheRedactedStderrTail) {
  TempDir dir;
  // The line of blanks is missing from the expected sentence, so this also checks that blank lines
  // stay out of the tail; the header line checks the masking.
  auto script = dir.script("dies.sh", R"(#!/bin/sh
echo "starting up" >&2
echo "   " >&2
echo "request failed: Authorization: Bearer abc.def-123 retry" >&2
exit 3
)");
  std::string sentence;
  run_async([&](asio::any_io_executor ex) -> asio::awaitable<void> {
    ChildCommand command(script.string());
    command.stdout_mode = Stdio::Null;
    command.stderr_mode = Stdio::Pipe;
    isolate_command(command);
    auto spawned = spawn_process(command);
    // EXPECT is used inside the coroutine because the ASSERT macros contain a plain `return`,
    // which a coroutine does not allow.
    EXPECT_TRUE(spawned);
    // Shared with the detached reader, so both objects live until the last user is done.
    auto tail = std::make_shared<StderrTail>();
    auto drained = std::make_shared<DrainedSignal>(ex);
    LossyLines lines(ex, spawned->stderr_pipe.release());
    asio::co_spawn(ex, read_stderr(std::move(lines), tail, drained), asio::detached);
    auto child = OwnedChild::from_spawned(ex, *spawned);
    auto exiting = child.child().wait();
    int status = co_await std::move(exiting);
    // The whole tail, however long the reader takes on a loaded machine (the engine's own
    // wait gives up after a moment).
    const bool read_out = co_await drained->wait_for(std::chrono::seconds(20));
    EXPECT_TRUE(read_out);
    sentence = describe_unexpected_exit("Pi", status, *tail);
    co_await child.terminate({}, 100ms);
  });
  EXPECT_EQ(sentence,
            "Pi exited unexpectedly (exit code 3): starting up\nrequest failed: Authorization: "
            "Bearer [REDACTED] retry");
}

}  // namespace
}  // namespace rovedizi::harness

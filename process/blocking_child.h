#pragma once

// A child run to its end from a thread that may block (the blocking pool, a test), the blocking
// counterpart of `OwnedChild`: spawn, one reader thread per piped output stream, an exit check
// that does not reap, a kill of the child's process group, and the reap.
//
// `start` makes the child lead a process group of its own (or the new session the command asks
// for). Until the child is reaped its group id cannot be handed to another group, so `reap`
// first waits for the child, then sends SIGKILL to whatever is left of its group (background
// jobs that would otherwise linger and keep the pipes open), then reaps it. Dropping an
// unreaped child kills the group and the child and reaps it.
//
// One owner thread at a time. The reader threads own the read ends of the pipes and share only
// the output buffers (guarded by their own mutex) and the options' `on_read`; each stops at end of
// stream, on a read error or at its cap (unless told to read on and drop), closing its end. A
// reader stays running, detached, while a process outside the group holds the pipe open; the
// buffers it shares live until it ends.

#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

#include "process/child_command.h"
#include "process/unique_fd.h"
#include "util/cancel_token.h"

namespace rovedizi::process {

// A piped output stream of a child.
enum class ChildStream { Stdout, Stderr };

struct BlockingChildOptions {
  // The most bytes kept of each piped output stream; the reader stops there.
  std::size_t max_output = 64 * 1024;
  // The name of the reader threads (the kernel keeps 15 bytes).
  std::string reader_name = "child-read";
  // Read on past `max_output` and drop the rest instead of stopping, so the child writes to
  // its end and exits on its own (`overflowed` tells such a stream apart).
  bool drain_past_cap = false;
  // Read to the end and keep the last `max_output` bytes instead of the first: the buffer may
  // grow to twice the cap before its oldest bytes go (`overflowed` tells such a stream apart).
  bool keep_tail = false;
  // Called on a reader thread with each chunk of a stream as it is read, whatever is kept of
  // it, and once with no bytes when the stream ends (before `output_ended` says so). The two
  // readers call it at the same time, each in its stream's order, and a detached reader after
  // the child is gone: it must be thread-safe and own what it touches.
  std::function<void(ChildStream stream, std::string_view chunk)> on_read = {};
  // Ended by `end_children_at_stop` while it is unreaped.
  bool ends_at_stop = false;
  // The most bytes kept of standard error when it differs from `max_output`; what comes past it
  // is read and dropped, so a child that complains at length still runs to its end.
  std::optional<std::size_t> max_stderr = {};
};

// Ends every child started with `ends_at_stop` that is not yet reaped, as the engine stops:
// SIGTERM to each one's process group now, and from a blocking-pool job SIGKILL to the groups of
// those still unreaped `grace` later. Whatever waits on them sees them exit. Children started
// afterwards are not touched. Never blocks; thread-safe.
void end_children_at_stop(std::chrono::milliseconds grace);

class BlockingChild {
 public:
  using Stream = ChildStream;
  using Clock = std::chrono::steady_clock;

  // Starts `command` (see above); the error is the reason the program could not be started.
  static std::expected<BlockingChild, std::error_code> start(ChildCommand command,
                                                             BlockingChildOptions options = {});

  BlockingChild(BlockingChild&&) noexcept;
  BlockingChild& operator=(BlockingChild&&) = delete;
  BlockingChild(const BlockingChild&) = delete;
  BlockingChild& operator=(const BlockingChild&) = delete;
  ~BlockingChild();

  pid_t pid() const { return pid_; }
  bool reaped() const { return reaped_; }

  // The raw wait status once the child has exited (it stays unreaped); never waits.
  std::optional<int> exit_status();
  // Polls every 10 ms until the child has exited or `deadline` passes; the status when it
  // exited in time. The child stays unreaped.
  std::optional<int> wait_exit(Clock::time_point deadline);

  // SIGKILL to the child's group and to the child itself, while it is unreaped.
  void kill_group();
  // Sends `signal` to the child itself while it is unreaped.
  void signal(int signal);
  // SIGTERM to the child's group, up to `grace` for the child to exit, then SIGKILL to the group
  // when it has not; the child stays unreaped. Blocking.
  void end_group(std::chrono::milliseconds grace);
  // Waits for the child to exit, kills what is left of its group, reaps the child and returns
  // its raw wait status (the same status on later calls).
  int reap();

  // Writes all of `text` to the child's standard input when it is piped; false on failure.
  bool write_stdin(std::string_view text);
  // The same, but gives up (false) once `cancel` fires, looking at it every 20 ms while the
  // pipe is full; the engine's end of the pipe is non-blocking from then on.
  bool write_stdin(std::string_view text, const util::CancelToken& cancel);
  // The same, but gives up (false) once `deadline` passes while the pipe is full.
  bool write_stdin(std::string_view text, Clock::time_point deadline);
  // The same, but gives up at whichever comes first.
  bool write_stdin(std::string_view text, const util::CancelToken& cancel,
                   Clock::time_point deadline);
  // Closes the engine's end of the child's standard input.
  void close_stdin();

  // The bytes a piped stream has given so far from offset `from` on (empty for a stream that
  // is not piped).
  std::string output(Stream stream, std::size_t from = 0) const;
  // True when `stream` gave more than `max_output` bytes (only told with `drain_past_cap`).
  bool overflowed(Stream stream) const;
  // True once the reader of `stream` has stopped (also for a stream that is not piped).
  bool output_ended(Stream stream) const;
  // Waits until both readers have stopped or `deadline` passes; true when both have.
  bool wait_output(Clock::time_point deadline) const;

  // How `wait_done` ended.
  enum class WaitEnd { Done, Cancelled, TimedOut };
  // Waits until the child has exited and both readers have stopped (Done), `cancel` fires
  // (Cancelled) or `deadline` passes (TimedOut), looking at the token every 20 ms. The child
  // stays unreaped.
  WaitEnd wait_done(Clock::time_point deadline, const util::CancelToken& cancel);

  // True when `stream` was given a pipe at the start.
  bool piped(Stream stream) const;
  // Why the reader of `stream` stopped early: a failed read, or no reader thread to start.
  std::optional<std::error_code> read_error(Stream stream) const;
  // Set by `reap` when the child could not be waited for (someone else reaped it): its status
  // is then unknown, not a success.
  std::optional<std::error_code> wait_error() const { return wait_error_; }

  // Which failures `outcome` counts besides a failed wait.
  enum class Reads { Checked, Ignored };
  // Reaps the child when it is not yet (see `reap`), then answers its wait status, or why that
  // is unknown and must not pass for a success: the failed wait (someone else took the status)
  // and, with Reads::Checked, a read of either stream that failed and lost output.
  std::expected<int, std::error_code> outcome(Reads reads = Reads::Checked);

 private:
  struct Output;
  BlockingChild() = default;

  // Writes `text` through the pipe made non-blocking; before each write `wait` gives how long
  // to wait for room while the pipe is full, or nothing to give up.
  bool write_stdin_polled(std::string_view text,
                          const std::function<std::optional<std::chrono::milliseconds>()>& wait);

  pid_t pid_ = -1;
  bool reaped_ = false;
  bool ends_at_stop_ = false;  // listed for end_children_at_stop until reaped
  int status_ = 0;
  std::optional<std::error_code> wait_error_;
  UniqueFd stdin_;
  std::shared_ptr<Output> output_;
};

}  // namespace rovedizi::process

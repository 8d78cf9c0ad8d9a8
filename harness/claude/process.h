#pragma once

// One running Claude Code program in stream-JSON mode: its owned child (own process group),
// its stdout line reader, the queue of frame lines its stdin writer drains, its stderr tail
// and, for a resumed launch, the log of the frames written so far (replayed into a fresh
// program when the resume turns out to have failed).
//
// Engine-thread use. The writer and the stderr reader are tasks of the tracker given to
// `spawn_cli`; they end when the queue closes and when stderr ends.

#include <deque>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "harness/harness_error.h"
#include "harness/lossy_lines.h"
#include "harness/run_config.h"
#include "process/child_command.h"
#include "process/owned_child.h"
#include "util/notifier.h"
#include "util/task_tracker.h"

namespace rovedizi::harness::claude {

// The lines bound for one child's stdin, in order. An end-of-input request closes stdin after
// any login refresh has been saved. Shared by the session, its question tasks and the writer.
class FrameQueue {
 public:
  explicit FrameQueue(boost::asio::any_io_executor executor) : notifier_(std::move(executor)) {}
  // False once the writer has gone.
  bool push(std::string line);
  void request_end_of_input();
  // Ends the queue; the writer closes stdin.
  void close();

  struct Item {
    std::optional<std::string> line;  // none: end of input
  };
  // The next item, or none once closed and empty. Used by the writer only.
  boost::asio::awaitable<std::optional<Item>> next();
  void mark_writer_gone() { writer_gone_ = true; }

 private:
  std::deque<Item> items_;
  util::Notifier notifier_;
  bool closed_ = false;
  bool writer_gone_ = false;
};

struct ClaudeProcess {
  std::shared_ptr<process::OwnedChild> child;
  std::unique_ptr<LossyLines> stdout_lines;
  std::shared_ptr<FrameQueue> queue;
  std::shared_ptr<StderrTail> stderr_tail;
  std::shared_ptr<DrainedSignal> stderr_drained;
  std::filesystem::path config_dir;
  std::optional<std::vector<std::string>> replay_log;

  // Queues one frame line (recorded in the replay log while one is kept).
  bool send(std::string line);
};

// Starts the program. `tasks` owns its writer and stderr reader.
boost::asio::awaitable<std::expected<ClaudeProcess, HarnessError>> spawn_cli(
    std::filesystem::path executable, RunConfig config, bool title_mode, util::TaskTracker& tasks);

// The stdin writer: writes each line with "\n"; on end of input waits for a login refresh
// (40 s at most) in `config_dir`, then closes stdin.
boost::asio::awaitable<void> stdin_writer(int stdin_fd, std::shared_ptr<FrameQueue> queue,
                                          std::filesystem::path config_dir);

}  // namespace rovedizi::harness::claude

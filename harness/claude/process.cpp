/*
 * Starts the Claude Code child process and feeds its stdin from a queue. `spawn_cli` forks off the
 * executor, starts tasks for stderr and stdin, and hands back the process with its stdout lines
 * for the caller to read. Lines given to `send` pass through the `FrameQueue` to `stdin_writer`,
 * which marks itself gone when it ends so that later sends are refused.
 */
#include "harness/claude/process.h"

#include <spdlog/spdlog.h>

#include <boost/asio/this_coro.hpp>

#include "harness/claude/launch.h"
#include "harness/claude/login_lock.h"
#include "harness/session_kit.h"
#include "process/spawn.h"
#include "util/blocking.h"

namespace rovedizi::harness::claude {

namespace asio = boost::asio;
namespace fs = std::filesystem;

// False means the line was dropped: the queue is closed or the writer has ended.
bool FrameQueue::push(std::string line) {
  if (closed_ || writer_gone_) return false;
  items_.push_back(Item{std::move(line)});
  notifier_.notify_all();
  return true;
}

// The end is queued as an item without a line, behind what is already waiting: after "a" and "b",
// the writer sends both and then meets the end.
void FrameQueue::request_end_of_input() {
  if (closed_ || writer_gone_) return;
  items_.push_back(Item{std::nullopt});
  notifier_.notify_all();
}

// Queued items are kept; `next` still hands them out before it reports the close.
void FrameQueue::close() {
  closed_ = true;
  notifier_.notify_all();
}

asio::awaitable<std::optional<FrameQueue::Item>> FrameQueue::next() {
  for (;;) {
    if (!items_.empty()) {
      Item item = std::move(items_.front());
      items_.pop_front();
      co_return item;
    }
    if (closed_) co_return std::nullopt;
    // A wake-up promises nothing, as `notify_all` also serves `close`, so the loop checks the
    // items and the flag again.
    co_await notifier_.wait();
  }
}

bool ClaudeProcess::send(std::string line) {
  // Copied before the move below, so the log also holds a line the queue refuses.
  if (replay_log) replay_log->push_back(line);
  return queue->push(std::move(line));
}

namespace {

// The next line for stdin; none once the queue is closed, or at the end of input once any
// login refresh in `config_dir` is over.
asio::awaitable<std::optional<std::string>> next_stdin_line(std::shared_ptr<FrameQueue> queue,
                                                            fs::path config_dir) {
  auto item = co_await queue->next();
  if (!item) co_return std::nullopt;
  if (!item->line) {
    co_await wait_for_login_refresh(config_dir, kLoginRefreshWait);
    co_return std::nullopt;
  }
  co_return std::move(item->line);
}

// Logs and returns normally, so a failed write is not raised as an error of the session.
asio::awaitable<void> tolerate_write_failure(boost::system::error_code ec) {
  spdlog::debug("claude: stdin write failed (tolerated): {}", ec.message());
  co_return;
}

}  // namespace

asio::awaitable<void> stdin_writer(int stdin_fd, std::shared_ptr<FrameQueue> queue,
                                   fs::path config_dir) {
  // Captures copies and stays a local of this coroutine, so it lives until the writing is over.
  auto next = [queue, config_dir] { return next_stdin_line(queue, config_dir); };
  auto writing = session_kit::write_lines(stdin_fd, next, tolerate_write_failure);
  co_await std::move(writing);
  queue->mark_writer_gone();
}

asio::awaitable<std::expected<ClaudeProcess, HarnessError>> spawn_cli(fs::path executable,
                                                                      RunConfig config,
                                                                      bool title_mode,
                                                                      util::TaskTracker& tasks) {
  auto executor = co_await asio::this_coro::executor;
  // Building the command may wait for the login-shell capture; spawning forks.
  auto job = [executable, config, title_mode]() {
    // The command is returned beside the outcome because `spawn_failure` needs it to describe the
    // error.
    auto command = launch_command(executable, config, title_mode);
    auto spawned = process::spawn_process(command);
    return std::make_pair(std::move(command), std::move(spawned));
  };
  auto [command, spawned] = co_await util::run_blocking(job);
  if (!spawned) co_return std::unexpected(session_kit::spawn_failure(command, spawned.error()));
  auto child =
      std::make_shared<process::OwnedChild>(process::OwnedChild::from_spawned(executor, *spawned));
  if (!spawned->stdin_pipe.valid())
    co_return std::unexpected(HarnessError::protocol("claude child has no stdin"));
  if (!spawned->stdout_pipe.valid())
    co_return std::unexpected(HarnessError::protocol("claude child has no stdout"));
  ClaudeProcess p;
  p.child = std::move(child);
  p.stderr_tail = std::make_shared<StderrTail>();
  p.stderr_drained = std::make_shared<DrainedSignal>(executor);
  if (spawned->stderr_pipe.valid()) {
    LossyLines err(executor, spawned->stderr_pipe.release());
    tasks.spawn(read_stderr(std::move(err), p.stderr_tail, p.stderr_drained), "claude stderr");
  } else {
    // With no stderr to read, the signal is raised at once; otherwise a wait for it would not end.
    p.stderr_drained->raise();
  }
  p.stdout_lines = std::make_unique<LossyLines>(executor, spawned->stdout_pipe.release());
  p.config_dir = claude::config_dir(config.environment);
  p.queue = std::make_shared<FrameQueue>(executor);
  tasks.spawn(stdin_writer(spawned->stdin_pipe.release(), p.queue, p.config_dir), "claude stdin");
  // `send` logs only when this list exists, so lines are kept for replay just in resumed sessions.
  if (config.resume_session) p.replay_log.emplace();
  co_return std::move(p);
}

}  // namespace rovedizi::harness::claude

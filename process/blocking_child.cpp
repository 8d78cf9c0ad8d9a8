/*
 * Runs child processes for callers that may block. Starting one spawns it as leader of its own
 * process group and gives each output pipe a detached reader thread, which fills a mutex-guarded
 * buffer and signals a condition variable that the output wait uses. Exit is noticed by polling
 * without reaping, so the pid and group id stay valid targets for signals until the reap. A
 * process-wide list holds the children that must end when the engine stops; they enter it right
 * after the spawn and leave it just before the reap.
 */
#include "process/blocking_child.h"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <mutex>
#include <new>
#include <system_error>
#include <thread>
#include <utility>

#include <boost/asio/post.hpp>
#include <boost/asio/thread_pool.hpp>

#include "process/spawn.h"
#include "process/wait_status.h"
#include "util/blocking.h"

namespace rovedizi::process {

// Index 0 is standard output and 1 is standard error. The child and its readers share it by
// shared_ptr, so a reader may outlive the child object. `ended` starts as true, so a stream
// without a pipe never holds up a wait.
struct BlockingChild::Output {
  mutable std::mutex mutex;
  mutable std::condition_variable changed;
  std::string bytes[2];
  bool ended[2] = {true, true};
  bool piped[2] = {false, false};
  bool overflowed[2] = {false, false};
  std::optional<std::error_code> error[2];
};

namespace {

constexpr auto kPollInterval = std::chrono::milliseconds(10);
// How often a wait that a cancel token may end looks at the token.
constexpr auto kCancelLook = std::chrono::milliseconds(20);

int index_of(BlockingChild::Stream stream) {
  return stream == BlockingChild::Stream::Stdout ? 0 : 1;
}

// The unreaped children that end at a stop, each with the number it was listed under: a pid
// reaped and reused by a later child is listed under a new number.
struct StopList {
  std::mutex mutex;
  std::map<pid_t, std::uint64_t> children;  // guarded by mutex
  std::uint64_t next = 0;                   // guarded by mutex
};

StopList& stop_list() {
  // Never destroyed: a pool job may still look at it during static destruction.
  static auto* list = new StopList;
  return *list;
}

void list_for_stop(pid_t pid) {
  auto& list = stop_list();
  std::lock_guard lock(list.mutex);
  list.children[pid] = ++list.next;
}

// Before the child is reaped, so that no signal from the list reaches a pid handed on.
void unlist_for_stop(pid_t pid) {
  auto& list = stop_list();
  std::lock_guard lock(list.mutex);
  list.children.erase(pid);
}

}  // namespace

void end_children_at_stop(std::chrono::milliseconds grace) {
  std::map<pid_t, std::uint64_t> ending;
  {
    // The signals go out under the lock. A reap has to take the same lock to unlist its child
    // first, so a pid found in the list has not been reaped through this class.
    auto& list = stop_list();
    std::lock_guard lock(list.mutex);
    ending = list.children;
    for (const auto& [pid, number] : ending) ::kill(-pid, SIGTERM);
  }
  if (ending.empty()) return;
  // The grace period is slept through on a pool thread, so the caller returns at once. The job
  // works on its own copy, which leaves out children started later.
  boost::asio::post(util::blocking_pool(), [ending = std::move(ending), grace] {
    std::this_thread::sleep_for(grace);
    auto& list = stop_list();
    std::lock_guard lock(list.mutex);
    for (const auto& [pid, number] : ending) {
      // Suppose pid 700 was copied with number 3, then reaped, and a new child got pid 700 with
      // number 9. The numbers differ, so the new child is left alone.
      const auto still = list.children.find(pid);
      if (still == list.children.end() || still->second != number) continue;
      ::kill(-pid, SIGKILL);
      ::kill(pid, SIGKILL);
    }
  });
}

std::expected<BlockingChild, std::error_code> BlockingChild::start(ChildCommand command,
                                                                   BlockingChildOptions options) {
  // A new session already makes the child a group leader, so a separate group is asked for only
  // without one. Either way the group id equals the pid, which each kill of `-pid` relies on.
  if (!command.new_session) command.new_process_group = true;
  auto spawned = spawn_process(command);
  if (!spawned) return std::unexpected(spawned.error());

  BlockingChild child;
  child.pid_ = spawned->pid;
  child.ends_at_stop_ = options.ends_at_stop;
  if (child.ends_at_stop_) list_for_stop(child.pid_);
  child.stdin_ = std::move(spawned->stdin_pipe);
  child.output_ = std::make_shared<Output>();
  UniqueFd* pipes[2] = {&spawned->stdout_pipe, &spawned->stderr_pipe};
  for (int i = 0; i < 2; ++i) {
    if (!pipes[i]->valid()) continue;
    child.output_->ended[i] = false;
    child.output_->piped[i] = true;
    // From here the descriptor belongs to the reader, which closes it when it stops. If no thread
    // can be started, the catch branches close it instead.
    int fd = pipes[i]->release();
    // Captures copies and a shared_ptr, never the `child` object, which may be moved or destroyed
    // while the reader runs. A `max_stderr` value sets the cap for standard error and also makes
    // that reader drain past it.
    auto body = [fd, i, output = child.output_,
                 cap =
                     i == 1 ? options.max_stderr.value_or(options.max_output) : options.max_output,
                 drain = options.drain_past_cap || (i == 1 && options.max_stderr.has_value()),
                 tail = options.keep_tail, name = options.reader_name, on_read = options.on_read] {
      const auto stream = i == 0 ? Stream::Stdout : Stream::Stderr;
      // Linux refuses a thread name longer than 15 bytes plus the terminator, so a longer one is
      // cut.
      pthread_setname_np(pthread_self(), name.substr(0, 15).c_str());
      char chunk[8192];
      while (true) {
        std::size_t room;
        {
          std::lock_guard lock(output->mutex);
          // The min keeps the unsigned subtraction from wrapping when a kept tail has grown beyond
          // the cap. With a cap of 65536 and 60000 bytes held, room is 5536.
          room = cap - std::min(cap, output->bytes[i].size());
        }
        if (room == 0 && !drain && !tail) break;
        // With room left, the read asks for no more than fits, so the buffer stops exactly at the
        // cap. When draining or keeping the tail, a full chunk is read, since surplus bytes are
        // dropped later.
        ssize_t n =
            ::read(fd, chunk, room == 0 || tail ? sizeof chunk : std::min(sizeof chunk, room));
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
          std::lock_guard lock(output->mutex);
          output->error[i] = std::error_code(errno, std::system_category());
          break;
        }
        if (n == 0) break;
        // Called without the lock, so a slow callback does not block the owner's calls to `output`
        // and the like.
        if (on_read) on_read(stream, std::string_view(chunk, static_cast<std::size_t>(n)));
        std::lock_guard lock(output->mutex);
        if (tail) {
          auto& bytes = output->bytes[i];
          bytes.append(chunk, static_cast<std::size_t>(n));
          // Trimming waits until the buffer passes twice the cap, so bytes are not shifted on
          // every read. With a cap of 65536 it may hold 131072 bytes; the next chunk cuts it back
          // to the newest 65536.
          if (bytes.size() > 2 * cap) {
            bytes.erase(0, bytes.size() - cap);
            output->overflowed[i] = true;
          }
          output->changed.notify_all();
          continue;
        }
        // Only bytes that arrive after the buffer is full count as overflow. A stream of exactly
        // `cap` bytes meets end of stream instead and stays unmarked.
        if (room == 0) {
          output->overflowed[i] = true;
          continue;
        }
        output->bytes[i].append(chunk, static_cast<std::size_t>(n));
        output->changed.notify_all();
      }
      ::close(fd);
      // The empty chunk is delivered before `ended` is set, so whoever sees the stream ended knows
      // the callback has had its last call.
      if (on_read) on_read(stream, {});
      std::lock_guard lock(output->mutex);
      // The loop can leave between one and two caps of bytes, so the last trim brings the tail
      // down to the promised size.
      if (tail && output->bytes[i].size() > cap) {
        output->bytes[i].erase(0, output->bytes[i].size() - cap);
        output->overflowed[i] = true;
      }
      output->ended[i] = true;
      output->changed.notify_all();
    };
    // A reader that cannot start does not undo the spawn: the child is still returned, with the
    // stream marked as ended and the reason kept for `read_error`.
    try {
      std::thread(std::move(body)).detach();
    } catch (const std::system_error& error) {
      ::close(fd);
      child.output_->ended[i] = true;
      child.output_->error[i] = error.code();
    } catch (const std::bad_alloc&) {
      ::close(fd);
      child.output_->ended[i] = true;
      child.output_->error[i] = std::make_error_code(std::errc::not_enough_memory);
    }
    if (child.output_->error[i] && options.on_read)
      options.on_read(i == 0 ? Stream::Stdout : Stream::Stderr, {});
  }
  return child;
}

// The source is left with pid -1 and marked as reaped, so its destructor does nothing to the child
// that now belongs to the new object.
BlockingChild::BlockingChild(BlockingChild&& other) noexcept
    : pid_(std::exchange(other.pid_, -1)),
      reaped_(std::exchange(other.reaped_, true)),
      ends_at_stop_(std::exchange(other.ends_at_stop_, false)),
      status_(other.status_),
      wait_error_(other.wait_error_),
      stdin_(std::move(other.stdin_)),
      output_(std::move(other.output_)) {}

// The kill must come before `reap`, which waits for the exit and could otherwise block for as long
// as the child runs.
BlockingChild::~BlockingChild() {
  if (pid_ <= 0 || reaped_) return;
  stdin_.reset();
  kill_group();
  reap();
}

// Once reaped, the pid may belong to another process, so only the stored status is used.
std::optional<int> BlockingChild::exit_status() {
  if (reaped_) return status_;
  return peek_exit(pid_);
}

// The status is looked at before the clock, so a deadline already past still gives one check.
std::optional<int> BlockingChild::wait_exit(Clock::time_point deadline) {
  while (true) {
    if (auto status = exit_status()) return status;
    if (Clock::now() >= deadline) return std::nullopt;
    std::this_thread::sleep_for(kPollInterval);
  }
}

void BlockingChild::kill_group() {
  if (reaped_ || pid_ <= 0) return;
  ::kill(-pid_, SIGKILL);  // the leader is unreaped, so the group id is still ours
  ::kill(pid_, SIGKILL);
}

void BlockingChild::signal(int signal) {
  if (!reaped_ && pid_ > 0) ::kill(pid_, signal);
}

// When the child exits within the grace period no SIGKILL is sent here; group members that ignored
// SIGTERM stay until `reap` kills them.
void BlockingChild::end_group(std::chrono::milliseconds grace) {
  if (reaped_ || pid_ <= 0) return;
  ::kill(-pid_, SIGTERM);
  if (!wait_exit(Clock::now() + grace)) kill_group();
}

int BlockingChild::reap() {
  if (reaped_ || pid_ <= 0) return status_;
  // What the child left in its group goes with it; a pid that is no child of ours is left be.
  if (wait_exit_unreaped(pid_)) {
    ::kill(-pid_, SIGKILL);
  } else {
    // The group is not signalled on this path, since the pid can no longer be taken for ours. The
    // error is kept so that `outcome` does not pass the status off as real.
    wait_error_ = std::make_error_code(std::errc::no_child_process);
  }
  if (std::exchange(ends_at_stop_, false)) unlist_for_stop(pid_);
  status_ = reap_blocking(pid_);
  reaped_ = true;
  return status_;
}

// Reaping comes first because it is what sets `wait_error_`. It does not wait for the readers, so
// a caller that needs the whole output, or a late read error, calls `wait_output` before this.
std::expected<int, std::error_code> BlockingChild::outcome(Reads reads) {
  const int status = reap();
  if (wait_error_) return std::unexpected(*wait_error_);
  if (reads == Reads::Checked) {
    for (const auto stream : {Stream::Stdout, Stream::Stderr}) {
      if (auto error = read_error(stream)) return std::unexpected(*error);
    }
  }
  return status;
}

// Blocks while the pipe is full, and continues after a partial write with what is left. Without a
// pipe only an empty text succeeds.
bool BlockingChild::write_stdin(std::string_view text) {
  while (!text.empty() && stdin_.valid()) {
    ssize_t n = ::write(stdin_.get(), text.data(), text.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    text.remove_prefix(static_cast<std::size_t>(n));
  }
  return text.empty();
}

bool BlockingChild::write_stdin(std::string_view text, const util::CancelToken& cancel) {
  return write_stdin_polled(text, [&]() -> std::optional<std::chrono::milliseconds> {
    if (cancel.cancelled()) return std::nullopt;
    return kCancelLook;
  });
}

bool BlockingChild::write_stdin(std::string_view text, Clock::time_point deadline) {
  return write_stdin_polled(text, [&]() -> std::optional<std::chrono::milliseconds> {
    // Rounding up matters near the end: 0.4 ms left becomes 1 ms, where rounding down would give 0
    // and make poll spin. With 5 s left the wait is 1000 ms and the loop then asks again.
    const auto left = deadline - Clock::now();
    if (left <= Clock::duration::zero()) return std::nullopt;
    // At most a second at a time, so that the wait always fits poll's int.
    return std::min(std::chrono::ceil<std::chrono::milliseconds>(left),
                    std::chrono::milliseconds(1000));
  });
}

bool BlockingChild::write_stdin(std::string_view text, const util::CancelToken& cancel,
                                Clock::time_point deadline) {
  return write_stdin_polled(text, [&]() -> std::optional<std::chrono::milliseconds> {
    // With 50 ms left the wait is 20 ms, so that the token is looked at again; with 7.2 ms left it
    // is 8 ms.
    const auto left = deadline - Clock::now();
    if (cancel.cancelled() || left <= Clock::duration::zero()) return std::nullopt;
    return std::min(std::chrono::ceil<std::chrono::milliseconds>(left), kCancelLook);
  });
}

bool BlockingChild::write_stdin_polled(
    std::string_view text, const std::function<std::optional<std::chrono::milliseconds>()>& wait) {
  if (!stdin_.valid()) return text.empty();
  // The old flags are read first so that setting O_NONBLOCK keeps the others.
  const int flags = ::fcntl(stdin_.get(), F_GETFL);
  if (flags < 0 || ::fcntl(stdin_.get(), F_SETFL, flags | O_NONBLOCK) < 0) return false;
  while (!text.empty()) {
    // Asked before every write, not only when the pipe is full, so a fired token or a passed
    // deadline ends the writing even while the child keeps reading. Part of the text may have been
    // written by then.
    const auto pause = wait();
    if (!pause) return false;
    ssize_t n = ::write(stdin_.get(), text.data(), text.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      // Poll only shortens the pause. Its result is not needed, because the loop asks `wait` again
      // and the next write reports any error itself.
      pollfd ready{stdin_.get(), POLLOUT, 0};
      ::poll(&ready, 1, static_cast<int>(pause->count()));
      continue;
    }
    if (n <= 0) return false;
    text.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

void BlockingChild::close_stdin() {
  stdin_.reset();
}

std::string BlockingChild::output(Stream stream, std::size_t from) const {
  if (!output_) return {};
  // Copies under the lock, as a reader may be appending. An offset at or past the end gives an
  // empty string.
  std::lock_guard lock(output_->mutex);
  const std::string& bytes = output_->bytes[index_of(stream)];
  return from < bytes.size() ? bytes.substr(from) : std::string();
}

bool BlockingChild::overflowed(Stream stream) const {
  if (!output_) return false;
  std::lock_guard lock(output_->mutex);
  return output_->overflowed[index_of(stream)];
}

bool BlockingChild::output_ended(Stream stream) const {
  if (!output_) return true;
  std::lock_guard lock(output_->mutex);
  return output_->ended[index_of(stream)];
}

bool BlockingChild::wait_output(Clock::time_point deadline) const {
  if (!output_) return true;
  std::unique_lock lock(output_->mutex);
  // Readers notify on stored chunks too, so the predicate sorts those wake-ups from the end of
  // both streams. It is also checked first, so streams that have already ended return at once.
  return output_->changed.wait_until(lock, deadline,
                                     [&] { return output_->ended[0] && output_->ended[1]; });
}

BlockingChild::WaitEnd BlockingChild::wait_done(Clock::time_point deadline,
                                                const util::CancelToken& cancel) {
  for (;;) {
    // Both waits are cut into slices of at most 20 ms, so a fired token is noticed after about 40
    // ms at worst. The child stays unreaped, so its exit is found again at once in later rounds. A
    // finished child is reported as Done even if the token has fired or the deadline has passed.
    if (wait_exit(std::min(deadline, Clock::now() + kCancelLook)) &&
        wait_output(std::min(deadline, Clock::now() + kCancelLook)))
      return WaitEnd::Done;
    if (cancel.cancelled()) return WaitEnd::Cancelled;
    if (Clock::now() >= deadline) return WaitEnd::TimedOut;
  }
}

// Stays true after the stream has ended, which tells a finished stream from one that never had a
// pipe.
bool BlockingChild::piped(Stream stream) const {
  if (!output_) return false;
  std::lock_guard lock(output_->mutex);
  return output_->piped[index_of(stream)];
}

std::optional<std::error_code> BlockingChild::read_error(Stream stream) const {
  if (!output_) return std::nullopt;
  std::lock_guard lock(output_->mutex);
  return output_->error[index_of(stream)];
}

}  // namespace rovedizi::process

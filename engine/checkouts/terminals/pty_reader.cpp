#include "engine/checkouts/terminals/pty_reader.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>

#include <algorithm>
#include <array>
#include <cerrno>
#include <condition_variable>
#include <cstdint>
#include <ctime>
#include <mutex>
#include <optional>

#include "process/unique_fd.h"
#include "util/errno_code.h"

namespace rovedizi::terminals {

namespace asio = boost::asio;
using Clock = std::chrono::steady_clock;
using process::UniqueFd;

namespace {

// A program that writes many short lines makes the pseudo-terminal hand over a few bytes at a
// time, and a reader that read each of them would make a system call every few bytes. So a read
// that does not fill the chunk is followed by a pause, and the next one finds what came
// meanwhile; a full one goes on at once. The line discipline hands over at most 4 KiB a read, so
// the pause adapts: a read after a pause that finds 3 KiB or more came close to that limit,
// where the writer starts to wait on the reader, and halves the pause; one that finds under
// 1 KiB doubles it. Reads then settle near 2 KiB. The output waits for its 12 ms batch anyway,
// so a pause of at most 1 ms costs no latency.
constexpr auto kGatherDelay = std::chrono::microseconds(250);  // the first pause
constexpr auto kGatherMin = std::chrono::microseconds(50);
constexpr auto kGatherMax = std::chrono::microseconds(1000);
constexpr std::size_t kGatheredMuch = 3072;
constexpr std::size_t kGatheredLittle = 1024;

// The next pause after a read of `n` bytes that followed a pause.
std::chrono::microseconds adapted(std::chrono::microseconds delay, std::size_t n) {
  if (n >= kGatheredMuch) return std::max(kGatherMin, delay / 2);
  if (n < kGatheredLittle) return std::min(kGatherMax, delay * 2);
  return delay;
}

void signal_event(int fd) {
  const std::uint64_t one = 1;
  while (::write(fd, &one, sizeof one) < 0 && errno == EINTR) {
  }
}

// Waits for `fds` or `timeout` (none: no limit); false when the time passed first.
bool wait_fds(pollfd* fds, nfds_t count, std::optional<Clock::duration> timeout) {
  timespec limit{};
  if (timeout) {
    const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(
                        std::max(*timeout, Clock::duration::zero()))
                        .count();
    limit.tv_sec = static_cast<time_t>(ns / 1'000'000'000);
    limit.tv_nsec = static_cast<long>(ns % 1'000'000'000);
  }
  for (;;) {
    const int ready = ::ppoll(fds, count, timeout ? &limit : nullptr, nullptr);
    if (ready < 0 && errno == EINTR) continue;
    return ready != 0;
  }
}

}  // namespace

struct PtyReader::Shared {
  int master = -1;
  UniqueFd stop_event;   // readable once stopped
  int ready_event = -1;  // written to wake the waiter; owned by the reader's descriptor

  std::mutex mutex;
  std::condition_variable room;  // the pending bytes fell under the limit, or a stop
  std::string pending;
  bool ended = false;
  bool stopped = false;
  bool armed = false;  // a waiter wants to be woken by the next hand-over

  // Moves the batch to the pending bytes, waiting for room first (not after a stop); false
  // once stopped.
  bool hand_over(std::string& batch) {
    bool wake = false;
    bool go_on = true;
    {
      std::unique_lock lock(mutex);
      room.wait(lock, [this] { return stopped || pending.size() < kMaxPendingBytes; });
      if (pending.empty()) {
        pending.swap(batch);
      } else {
        pending += batch;
      }
      batch.clear();
      wake = std::exchange(armed, false);
      go_on = !stopped;
    }
    if (wake) signal_event(ready_event);
    return go_on;
  }

  void finish(std::string& batch) {
    bool wake = false;
    {
      std::lock_guard lock(mutex);
      pending += batch;
      ended = true;
      wake = std::exchange(armed, false);
    }
    if (wake) signal_event(ready_event);
  }

  // The thread's body: reads until end of input, an error or a stop, then hands over the rest.
  void run() {
    std::array<char, kReadChunk> buffer;
    std::string batch;
    Clock::time_point due{};  // when the batch is handed over
    auto delay = kGatherDelay;
    bool after_pause = false;
    std::array<pollfd, 2> fds{pollfd{stop_event.get(), POLLIN, 0}, pollfd{master, POLLIN, 0}};
    for (;;) {
      const auto n = ::read(master, buffer.data(), buffer.size());
      if (n > 0) {
        const auto got = static_cast<std::size_t>(n);
        const auto now = Clock::now();
        if (after_pause) delay = adapted(delay, got);
        if (batch.empty()) due = now + kBatchDelay;
        batch.append(buffer.data(), got);
        if ((batch.size() >= kHandOverBytes || now >= due) && !hand_over(batch)) break;
        after_pause = got < buffer.size();
        if (!after_pause) continue;
        std::optional<Clock::duration> pause = delay;
        if (!batch.empty()) pause = std::min<Clock::duration>(delay, due - now);
        if (wait_fds(fds.data(), 1, pause)) break;  // stopped
        continue;
      }
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
        after_pause = false;
        std::optional<Clock::duration> limit;
        if (!batch.empty()) limit = due - Clock::now();
        fds[0].revents = 0;
        const bool woken = !(limit && *limit <= Clock::duration::zero()) &&
                           wait_fds(fds.data(), fds.size(), limit);
        if (fds[0].revents != 0) break;  // stopped
        if (!woken && !hand_over(batch)) break;
        continue;  // output, a hang-up or an error: the next read tells
      }
      break;  // end of input, or an error (EIO once the terminal's other side is closed)
    }
    finish(batch);
  }
};

PtyReader::PtyReader(std::shared_ptr<Shared> shared, asio::posix::stream_descriptor ready)
    : shared_(std::move(shared)), ready_(std::move(ready)) {}

std::expected<std::unique_ptr<PtyReader>, std::error_code> PtyReader::start(
    int master, std::string name, asio::any_io_executor executor) {
  auto shared = std::make_shared<Shared>();
  shared->master = master;
  shared->stop_event = UniqueFd(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  if (!shared->stop_event.valid()) return std::unexpected(util::last_error());
  UniqueFd ready_event(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  if (!ready_event.valid()) return std::unexpected(util::last_error());
  asio::posix::stream_descriptor ready(executor);
  boost::system::error_code ec;
  ready.assign(ready_event.get(), ec);
  if (ec) return std::unexpected(std::error_code(ec.value(), std::system_category()));
  shared->ready_event = ready_event.release();
  std::unique_ptr<PtyReader> reader(new PtyReader(shared, std::move(ready)));
  try {
    reader->thread_ = util::start_named_thread(std::move(name), 0, [shared] { shared->run(); });
  } catch (const std::system_error& error) {
    return std::unexpected(error.code());
  }
  return reader;
}

PtyReader::~PtyReader() {
  stop();
  join();
}

PtyReader::Taken PtyReader::take() {
  Taken taken;
  {
    std::lock_guard lock(shared_->mutex);
    taken.bytes = std::move(shared_->pending);
    shared_->pending.clear();
    taken.ended = shared_->ended;
  }
  shared_->room.notify_one();
  return taken;
}

asio::awaitable<void> PtyReader::wait() {
  for (;;) {
    {
      std::lock_guard lock(shared_->mutex);
      if (!shared_->pending.empty() || shared_->ended) co_return;
      shared_->armed = true;
    }
    auto [ec] = co_await ready_.async_wait(asio::posix::stream_descriptor::wait_read,
                                           asio::as_tuple(asio::use_awaitable));
    if (ec) throw boost::system::system_error(ec);
    std::uint64_t count = 0;
    (void)!::read(ready_.native_handle(), &count, sizeof count);
  }
}

void PtyReader::stop() {
  {
    std::lock_guard lock(shared_->mutex);
    if (shared_->stopped) return;
    shared_->stopped = true;
  }
  shared_->room.notify_all();
  signal_event(shared_->stop_event.get());
}

void PtyReader::join() {
  thread_.join();
}

}  // namespace rovedizi::terminals

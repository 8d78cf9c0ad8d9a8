#include "engine/checkouts/terminals/pty_reader.h"

#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>

#include <algorithm>
#include <array>
#include <atomic>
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
using detail::kFullRead;
using detail::Pacer;
using process::UniqueFd;

namespace {

// Room a batch starts with: about what a fast program's 12 ms fill, so that its reads seldom
// move it.
constexpr std::size_t kBatchStart = 98304;

// One read of up to kReadChunk bytes straight onto the end of `batch`; the read's result.
ssize_t read_onto(int fd, std::string& batch) {
  const std::size_t size = batch.size();
  if (size == 0) batch.reserve(kBatchStart);
  if (batch.capacity() - size < kReadChunk)
    batch.reserve(std::max(2 * batch.capacity(), size + kReadChunk));
  ssize_t n = -1;
  batch.resize_and_overwrite(size + kReadChunk, [&](char* bytes, std::size_t) {
    n = ::read(fd, bytes + size, kReadChunk);
    return size + static_cast<std::size_t>(std::max<ssize_t>(n, 0));
  });
  return n;
}

timespec timespec_of(Clock::duration duration) {
  const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(
                      std::max(duration, Clock::duration::zero()))
                      .count();
  return {static_cast<time_t>(ns / 1'000'000'000), static_cast<long>(ns % 1'000'000'000)};
}

// Sleeps for `pause` (a timer alone is cheaper than a wait on the stop event as well; a stop
// is seen when it ends, within a millisecond).
void sleep_for(Clock::duration pause) {
  timespec time = timespec_of(pause);
  while (::clock_nanosleep(CLOCK_MONOTONIC, 0, &time, &time) == EINTR) {
  }
}

void signal_event(int fd) {
  const std::uint64_t one = 1;
  while (::write(fd, &one, sizeof one) < 0 && errno == EINTR) {
  }
}

constexpr std::uint32_t kStopKey = 0;
constexpr std::uint32_t kMasterKey = 1;

// A set holding the stop event and the master, for as long as the thread reads. The master
// stays in it between waits too, through the pauses: a pseudo-terminal that someone polls
// moves a fast program's output through the kernel at one and a half to twice the rate of one
// that nobody does (measured with the same reads and pauses), for no CPU of the reader's.
std::expected<UniqueFd, std::error_code> make_wait_set(int stop_event, int master) {
  UniqueFd set(::epoll_create1(EPOLL_CLOEXEC));
  if (!set.valid()) return std::unexpected(util::last_error());
  for (auto [fd, key] : {std::pair{stop_event, kStopKey}, std::pair{master, kMasterKey}}) {
    epoll_event event{};
    event.events = EPOLLIN;
    event.data.u32 = key;
    if (::epoll_ctl(set.get(), EPOLL_CTL_ADD, fd, &event) != 0)
      return std::unexpected(util::last_error());
  }
  return set;
}

struct Woken {
  bool stopped = false;
  bool ready = false;  // output, a hang-up or an error on the master
};

// Waits on `set` for `timeout` at most (none: no limit).
Woken wait_on(int set, std::optional<Clock::duration> timeout) {
  const timespec limit = timeout ? timespec_of(*timeout) : timespec{};
  std::array<epoll_event, 2> events{};
  for (;;) {
    const int count = ::epoll_pwait2(set, events.data(), static_cast<int>(events.size()),
                                     timeout ? &limit : nullptr, nullptr);
    if (count < 0 && errno == EINTR) continue;
    Woken woken;
    for (int i = 0; i < count; ++i) {
      if (events[static_cast<std::size_t>(i)].data.u32 == kStopKey) woken.stopped = true;
      if (events[static_cast<std::size_t>(i)].data.u32 == kMasterKey) woken.ready = true;
    }
    // A failed wait is taken for output: the next read tells.
    if (count < 0) woken.ready = true;
    return woken;
  }
}

}  // namespace

struct PtyReader::Shared {
  int master = -1;
  Clock::duration batch_delay = kBatchDelay;
  UniqueFd stop_event;   // readable once stopped
  UniqueFd waits;        // the stop event and the master (make_wait_set)
  int ready_event = -1;  // written to wake the waiter; owned by the reader's descriptor

  std::mutex mutex;
  std::condition_variable room;  // the pending bytes fell under the limit, or a stop
  std::string pending;
  bool ended = false;
  bool stopped = false;
  std::atomic<bool> stopping = false;  // stopped, as the thread sees it after a pause
  bool armed = false;                  // a waiter wants to be woken by the next hand-over
  bool waiting_for_room = false;

  // Moves the batch to the pending bytes, waiting for room first (not after a stop); false
  // once stopped.
  bool hand_over(std::string& batch) {
    bool wake = false;
    bool go_on = true;
    {
      std::unique_lock lock(mutex);
      waiting_for_room = true;
      room.wait(lock, [this] { return stopped || pending.size() < kMaxPendingBytes; });
      waiting_for_room = false;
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
    std::string batch;
    Clock::time_point due{};  // when the batch is handed over
    // The last hand-over; none yet counts as long ago.
    std::optional<Clock::time_point> handed;
    // The batch began after a quiet spell (no hand-over for a batch's delay): a keystroke's
    // echo, or the first output of a command. It goes as soon as the output stops instead of
    // waiting out its delay; a program that keeps writing still has its output batched.
    bool after_quiet = false;
    Pacer pacer;
    bool after_pause = false;
    const auto send = [&](Clock::time_point now) {
      handed = now;
      return hand_over(batch);
    };
    for (;;) {
      const bool first = batch.empty();
      const auto n = read_onto(master, batch);
      if (n > 0) {
        const auto got = static_cast<std::size_t>(n);
        const auto now = Clock::now();
        pacer.read(got, now, after_pause);
        if (first) {
          due = now + batch_delay;
          after_quiet = !handed || now - *handed >= batch_delay;
        }
        if ((batch.size() >= kHandOverBytes || now >= due) && !send(now)) break;
        after_pause = got < kFullRead;
        if (!after_pause) continue;
        Clock::duration pause = pacer.pause();
        if (!batch.empty()) pause = std::min<Clock::duration>(pause, due - now);
        sleep_for(pause);
        if (stopping.load(std::memory_order_relaxed)) break;
        continue;
      }
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
        after_pause = false;
        if (!batch.empty() && after_quiet) {
          if (!send(Clock::now())) break;
          continue;
        }
        std::optional<Clock::duration> limit;
        if (!batch.empty()) limit = due - Clock::now();
        Woken woken;
        if (!limit || *limit > Clock::duration::zero()) woken = wait_on(waits.get(), limit);
        if (woken.stopped) break;
        if (!woken.ready && !send(Clock::now())) break;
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
    int master, std::string name, asio::any_io_executor executor, Clock::duration batch_delay) {
  auto shared = std::make_shared<Shared>();
  shared->master = master;
  shared->batch_delay = batch_delay;
  shared->stop_event = UniqueFd(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  if (!shared->stop_event.valid()) return std::unexpected(util::last_error());
  auto set = make_wait_set(shared->stop_event.get(), master);
  if (!set) return std::unexpected(set.error());
  shared->waits = std::move(*set);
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

bool PtyReader::held_back() const {
  std::lock_guard lock(shared_->mutex);
  return shared_->waiting_for_room;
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
  shared_->stopping.store(true, std::memory_order_relaxed);
  shared_->room.notify_all();
  signal_event(shared_->stop_event.get());
}

void PtyReader::join() {
  thread_.join();
}

}  // namespace rovedizi::terminals

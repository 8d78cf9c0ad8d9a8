/*
 * Feeds two process-wide broadcast channels that cut reconnect waits short. A watcher coroutine
 * samples the wall and monotonic clocks on each tick and sends on the resume channel when the wall
 * clock has jumped ahead. Path monitor callbacks go through apply_path_update, which stores the
 * lost flag and nudges the network channel while the path is usable. Subscribers see only what is
 * sent after they subscribe.
 */
#include "sync/wake/wake.h"

#include <time.h>

#include <spdlog/spdlog.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace rovedizi::wake {

namespace asio = boost::asio;

std::atomic<bool> network_path_lost{false};

namespace {

constexpr std::int64_t kNanosPerSecond = 1'000'000'000;
constexpr std::int64_t kResumeGap = 5 * kNanosPerSecond;

Broadcast& network_channel() {
  static Broadcast channel(4);
  return channel;
}

Broadcast& resume_channel() {
  static Broadcast channel(4);
  return channel;
}

std::int64_t read_clock(clockid_t id) {
  timespec now{};
  ::clock_gettime(id, &now);
  // Widened before multiplying, so the product is computed in 64 bits even where tv_sec is
  // narrower.
  return static_cast<std::int64_t>(now.tv_sec) * kNanosPerSecond + now.tv_nsec;
}

}  // namespace

ResumeClocks ResumeClocks::real_time() {
  return {[] { return read_clock(CLOCK_REALTIME); }, [] { return read_clock(CLOCK_MONOTONIC); }};
}

std::optional<std::int64_t> slept_seconds(std::int64_t wall_before, std::int64_t mono_before,
                                          std::int64_t wall_now, std::int64_t mono_now) {
  const std::int64_t wall = wall_now > wall_before ? wall_now - wall_before : 0;
  const std::int64_t mono = mono_now - mono_before;
  // With 1 s of monotonic time, 6 s of wall time gives nothing, while 6 s and 1 ns gives 6. The
  // result is the whole wall interval, including the time awake.
  if (wall > mono + kResumeGap) return wall / kNanosPerSecond;
  return std::nullopt;
}

asio::awaitable<void> resume_watcher(Broadcast channel, ResumeClocks clocks,
                                     std::chrono::nanoseconds period) {
  asio::steady_timer timer(co_await asio::this_coro::executor);
  std::int64_t wall = clocks.wall();
  std::int64_t mono = clocks.monotonic();
  for (;;) {
    // Each tick is due one period after the previous one ended: a late tick delays the next.
    timer.expires_after(period);
    co_await timer.async_wait(asio::use_awaitable);
    const std::int64_t wall_now = clocks.wall();
    const std::int64_t mono_now = clocks.monotonic();
    if (const auto slept = slept_seconds(wall, mono, wall_now, mono_now)) {
      spdlog::info("wake: system resumed from suspend slept_s={}", *slept);
      channel.send();
    }
    // Moving the baseline every tick reports a resume once and keeps small clock drift from adding
    // up to a false one.
    wall = wall_now;
    mono = mono_now;
  }
}

Receiver subscribe_resume(asio::any_io_executor executor) {
  return resume_channel().subscribe(std::move(executor));
}

asio::awaitable<void> run_resume_watcher() {
  return resume_watcher(resume_channel(), ResumeClocks::real_time(), std::chrono::seconds(1));
}

Receiver subscribe_network(asio::any_io_executor executor) {
  return network_channel().subscribe(std::move(executor));
}

void notify_network() {
  network_channel().send();
}

void apply_path_update(net_path::PathStatus status, std::atomic<bool>& lost,
                       const std::function<void()>& nudge) {
  // Every status except Unsatisfied counts as usable, Invalid included.
  const bool now_lost = status == net_path::PathStatus::Unsatisfied;
  // The exchange stores the new flag before the nudge, so a woken waiter that parks again reads
  // the current value.
  const bool was_lost = lost.exchange(now_lost);
  if (now_lost) {
    if (!was_lost) spdlog::info("wake: network path lost; parking reconnect backoffs");
    return;
  }
  if (was_lost) {
    spdlog::info("wake: network path restored");
    // Continues to the nudge below, which makes two for a restore.
    nudge();
  }
  nudge();
}

void on_path_update(net_path::PathStatus status) {
  apply_path_update(status, network_path_lost, [] { notify_network(); });
}

void start_path_monitor() {
  net_path::start([](net_path::PathStatus s) { on_path_update(s); });
}

void stop_path_monitor() {
  net_path::stop();
}

}  // namespace rovedizi::wake

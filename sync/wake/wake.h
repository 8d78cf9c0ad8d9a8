#pragma once

// The process-wide wake signals of the sync layer.
//
// - The resume channel: sent by the resume watcher when the computer has slept (the wall clock
//   ran more than 5 s ahead of the monotonic clock, which stops in suspend, between two ticks).
// - The network channel: sent by `notify_network` (a successful sync dial, a healthy edge probe,
//   a path update while the path is usable).
// - `network_path_lost`: true while the last path update said the path is unsatisfied.
//
// Both channels hold 4 unread messages per receiver (broadcast.h). They are created on first
// use behind a thread-safe once-initialisation and live for the process. `notify_network` and
// `on_path_update` are thread-safe; the subscribe calls are made on the engine thread.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "platform/net_path/net_path.h"
#include "sync/wake/broadcast.h"

namespace rovedizi::wake {

// True while the network path is lost. Read with sequentially consistent loads; written only
// by on_path_update.
extern std::atomic<bool> network_path_lost;

// A receiver of the resume channel. The channel is fed by the resume watcher that the engine
// assembly runs (run_resume_watcher); without one nothing is ever sent.
Receiver subscribe_resume(boost::asio::any_io_executor executor);
// A receiver of the network channel.
Receiver subscribe_network(boost::asio::any_io_executor executor);
// Sends one message on the network channel; safe from any thread.
void notify_network();

// The two clocks the resume watcher compares, injectable for tests: nanoseconds of the
// real-time clock since the Unix epoch and of a monotonic clock that stops in suspend.
struct ResumeClocks {
  std::function<std::int64_t()> wall;
  std::function<std::int64_t()> monotonic;
  static ResumeClocks real_time();
};

// The resume rule for one tick: the whole seconds of wall time elapsed when the wall clock ran
// more than 5 s (strictly, to the nanosecond) ahead of the monotonic clock; nothing otherwise.
// A wall clock that went backwards counts as no wall time elapsed.
std::optional<std::int64_t> slept_seconds(std::int64_t wall_before, std::int64_t mono_before,
                                          std::int64_t wall_now, std::int64_t mono_now);

// The resume watcher: ticks every `period` (late ticks delay the next one, never a burst) and
// on a detected resume logs INFO "wake: system resumed from suspend" with `slept_s` and sends
// on `channel`. Never ends on its own; its owner cancels it.
boost::asio::awaitable<void> resume_watcher(Broadcast channel, ResumeClocks clocks,
                                            std::chrono::nanoseconds period);
// The resume watcher of the process-wide resume channel on the real clocks, ticking every
// second. The engine core runs one as a task of its own and cancels it at shutdown.
boost::asio::awaitable<void> run_resume_watcher();

// The path monitor's update: keeps `lost` and sends nudges through `nudge`. Lost after usable:
// logs "wake: network path lost; parking reconnect backoffs", sends nothing. Usable after lost:
// logs "wake: network path restored" and nudges twice; usable after usable: nudges once.
void apply_path_update(net_path::PathStatus status, std::atomic<bool>& lost,
                       const std::function<void()>& nudge);
// apply_path_update on the process-wide flag and network channel.
void on_path_update(net_path::PathStatus status);
// Starts the path monitor, feeding on_path_update; a call while it runs does nothing.
void start_path_monitor();
// Stops the path monitor and waits for its thread; the flag keeps its last value.
void stop_path_monitor();

}  // namespace rovedizi::wake

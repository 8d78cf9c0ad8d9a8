#pragma once

// The engine thread: a thread named "engine" that runs the engine's one io_context with the
// boot coroutine as its root task, beside the main thread's run loop. The two threads share only
// the done flag (release store, acquire load) and the result, handed over by the join.

#include <atomic>
#include <chrono>
#include <cstddef>
#include <expected>
#include <functional>
#include <memory>

#include <boost/asio/awaitable.hpp>

#include "app/config.h"
#include "app/run_loop.h"
#include "engine/core/boot/boot.h"
#include "engine/error/boxed_error.h"
#include "util/named_thread.h"

namespace rovedizi::app {

using engine::EngineResult;
// The root task: runs the engine until it stops and returns its result.
using Boot = std::function<boost::asio::awaitable<EngineResult>(EngineConfig)>;

inline constexpr std::size_t kEngineThreadStack = 2 * 1024 * 1024;

// Set once the engine thread has ended its work; never cleared.
std::atomic<bool>& engine_done();

// How long the engine thread waits, once the boot has returned, for blocking-pool jobs still
// in flight before it ends anyway.
inline constexpr std::chrono::seconds kBlockingGrace{5};

// Builds the io_context, runs `boot` on this thread until it returns, then drops every task
// still spawned on the context. The context is destroyed only once no blocking-pool job is in
// flight; when jobs are still running after `blocking_grace`, it is kept (stopped) for the
// rest of the process instead, so that their completions never reach freed memory. Throws
// whatever the boot threw, or a completion threw out of the runtime (a panic); after the latter
// the context is kept, stopped, and none of its tasks is destroyed.
EngineResult run_engine(EngineConfig config, const Boot& boot,
                        std::chrono::steady_clock::duration blocking_grace = kBlockingGrace);

class EngineThread {
 public:
  struct Slot {
    std::optional<EngineResult> result;
    bool panicked = false;
  };

  EngineThread(util::NamedThread thread, std::shared_ptr<Slot> slot)
      : thread_(std::move(thread)), slot_(std::move(slot)) {}

  // Joins the thread and takes its result: the engine's, or "the engine thread panicked".
  EngineResult join();
  // After join: whether the thread ended by a panic.
  bool panicked() const { return slot_->panicked; }

 private:
  util::NamedThread thread_;
  std::shared_ptr<Slot> slot_;
};

// Starts the engine thread. However the thread ends, it sets `done` and wakes `loop`.
std::expected<EngineThread, engine::BoxedError> start_engine_thread(
    EngineConfig config, Boot boot, RunLoop& loop = main_run_loop(),
    std::atomic<bool>& done = engine_done());

// The main thread's wait: runs `loop` until `done`, then joins the engine thread.
EngineResult wait_for_engine(EngineThread& thread, RunLoop& loop = main_run_loop(),
                             const std::atomic<bool>& done = engine_done());

}  // namespace rovedizi::app

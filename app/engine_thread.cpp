#include "app/engine_thread.h"

#include <memory>
#include <mutex>
#include <system_error>
#include <vector>

#include <spdlog/spdlog.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include "app/panic_hook.h"
#include "util/blocking.h"

namespace rovedizi::app {
namespace {

// Keeps a stopped io_context alive for the rest of the process: a blocking-pool job that is
// still running will post its completion to it when it ends.
void keep_for_late_jobs(std::unique_ptr<boost::asio::io_context> context) {
  static std::mutex mutex;
  static auto* kept = new std::vector<std::unique_ptr<boost::asio::io_context>>;
  std::lock_guard lock(mutex);
  kept->push_back(std::move(context));
}

// A task the boot left behind may still have a job on the blocking pool, which will post its
// completion to the context when it ends: the context is destroyed only after such jobs, or
// kept when they outlast the grace.
struct AfterBlockingJobs {
  std::unique_ptr<boost::asio::io_context>& context;
  std::chrono::steady_clock::duration grace;
  ~AfterBlockingJobs() {
    if (!context) return;  // kept already
    if (util::wait_for_blocking_jobs(grace)) return;
    spdlog::warn("engine: blocking jobs still running at shutdown; keeping the runtime");
    keep_for_late_jobs(std::move(context));
  }
};

}  // namespace

std::atomic<bool>& engine_done() {
  static std::atomic<bool> done{false};
  return done;
}

EngineResult run_engine(EngineConfig config, const Boot& boot,
                        std::chrono::steady_clock::duration blocking_grace) {
  std::optional<EngineResult> result;
  std::exception_ptr panic;
  {
    auto context = std::make_unique<boost::asio::io_context>(1);
    boost::asio::co_spawn(*context, boot(std::move(config)),
                          [&](std::exception_ptr error, EngineResult outcome) {
                            if (error) {
                              panic = error;
                            } else {
                              result.emplace(std::move(outcome));
                            }
                            // The boot is the root task: whatever it leaves spawned is dropped.
                            context->stop();
                          });
    // Runs before the context is destroyed, also when run() throws.
    AfterBlockingJobs after_jobs{context, blocking_grace};
    try {
      context->run();
    } catch (...) {
      // A completion threw out of the runtime: the task it belonged to stopped half-way, and
      // what the others hold is in no known state. None of them is destroyed; the runtime is
      // kept, stopped, for what is left of the process, which ends on this panic.
      panic = std::current_exception();
      keep_for_late_jobs(std::move(context));
    }
  }
  if (panic) std::rethrow_exception(panic);
  if (!result) return std::unexpected(engine::BoxedError("the engine ended without a result"));
  return std::move(*result);
}

EngineResult EngineThread::join() {
  thread_.join();
  if (slot_->panicked || !slot_->result) {
    return std::unexpected(engine::BoxedError("the engine thread panicked"));
  }
  return std::move(*slot_->result);
}

std::expected<EngineThread, engine::BoxedError> start_engine_thread(EngineConfig config, Boot boot,
                                                                    RunLoop& loop,
                                                                    std::atomic<bool>& done) {
  auto slot = std::make_shared<EngineThread::Slot>();
  auto body = [slot, config = std::move(config), boot = std::move(boot), &loop, &done]() mutable {
    // Set the flag and wake the loop however the body ends, so the main thread never waits for
    // a thread that has already finished.
    struct Finish {
      RunLoop& loop;
      std::atomic<bool>& done;
      ~Finish() {
        done.store(true, std::memory_order_release);
        loop.wake();
      }
    } finish{loop, done};
    try {
      slot->result.emplace(run_engine(std::move(config), boot));
    } catch (...) {
      report_panic(std::current_exception());
      slot->panicked = true;
    }
  };
  try {
    return EngineThread(util::start_named_thread("engine", kEngineThreadStack, std::move(body)),
                        slot);
  } catch (const std::system_error& e) {
    return std::unexpected(
        engine::BoxedError("failed to spawn the engine thread", {e.code().message()}));
  }
}

EngineResult wait_for_engine(EngineThread& thread, RunLoop& loop, const std::atomic<bool>& done) {
  loop.run_until(done);
  return thread.join();
}

}  // namespace rovedizi::app

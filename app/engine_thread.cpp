#include "app/engine_thread.h"

#include <system_error>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include "app/panic_hook.h"

namespace rovedizi::app {

std::atomic<bool>& engine_done() {
  static std::atomic<bool> done{false};
  return done;
}

EngineResult run_engine(EngineConfig config, const Boot& boot) {
  std::optional<EngineResult> result;
  std::exception_ptr panic;
  {
    boost::asio::io_context context(1);
    boost::asio::co_spawn(context, boot(std::move(config)),
                          [&](std::exception_ptr error, EngineResult outcome) {
                            if (error) {
                              panic = error;
                            } else {
                              result.emplace(std::move(outcome));
                            }
                            // The boot is the root task: whatever it leaves spawned is dropped.
                            context.stop();
                          });
    context.run();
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

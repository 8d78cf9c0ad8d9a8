#include "engine/dispatch/workers.h"

#include <gtest/gtest.h>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/json/serialize.hpp>

#include <atomic>
#include <optional>
#include <thread>

#include "util/testing/run_until_done.h"

namespace rovedizi::dispatch {
namespace {

namespace asio = boost::asio;
using util::testing::run_until_done;

const WorkerTexts kTexts{"folder listing timed out on the device", "folder listing worker exited",
                         "folder listing failed: no thread"};

std::string text(const WorkerResult& r) {
  return r ? boost::json::serialize(*r) : engine::to_string(r.error());
}

std::optional<WorkerError::Case> failure(const WorkerResult& r) {
  const auto* error = r ? nullptr : r.error().kept_if<WorkerError>();
  if (!error) return std::nullopt;
  return error->which;
}

TEST(NamedWorkers, AResultAnErrorAThrowAndATimeout) {
  asio::io_context io;
  auto family = std::make_shared<WorkerFamily>("folder-list");
  auto ok = run_until_done(io, run_named_worker(
                                   family, [] { return WorkerResult(5); }, kTexts));
  EXPECT_EQ(text(ok), "5");
  auto own = run_until_done(
      io,
      run_named_worker(
          family,
          [] { return WorkerResult(std::unexpected(engine::EngineError::refused("too large"))); },
          kTexts));
  EXPECT_EQ(text(own), "too large");
  EXPECT_EQ(failure(own), std::nullopt);  // the job's own error reaches the caller unchanged
  auto threw = run_until_done(
      io, run_named_worker(
              family, []() -> WorkerResult { throw std::runtime_error("boom"); }, kTexts));
  EXPECT_EQ(text(threw), "folder listing worker exited");
  EXPECT_EQ(failure(threw), WorkerError::Case::Exited);
  std::atomic<bool> release{false};
  auto slow = run_until_done(io, run_named_worker(
                                     family,
                                     [&] {
                                       while (!release)
                                         std::this_thread::sleep_for(std::chrono::milliseconds(1));
                                       return WorkerResult(1);
                                     },
                                     kTexts, std::chrono::milliseconds(50)));
  EXPECT_EQ(text(slow), "folder listing timed out on the device");
  EXPECT_EQ(failure(slow), WorkerError::Case::TimedOut);
  release = true;
}

// A start that found no thread says so, with the system's reason only where the use asks.
TEST(NamedWorkers, AFailedStartAppendsTheReasonOnlyWhenAsked) {
  WorkerTexts appended = kTexts;
  appended.not_started = "folder listing failed: ";
  appended.start_reason = WorkerTexts::Reason::appended;
  const auto again = std::make_error_code(std::errc::resource_unavailable_try_again);
  struct Case {
    WorkerTexts texts;
    std::string shown;
  } cases[] = {
      {kTexts, "folder listing failed: no thread"},
      {appended, "folder listing failed: " + again.message()},
  };
  for (const auto& c : cases) {
    auto error =
        engine::EngineError::from(WorkerError{WorkerError::Case::NotStarted, c.texts, again});
    EXPECT_EQ(engine::to_string(error), c.shown);
  }
}

// Each blocking handler once started a thread of its own, with no limit on how many ran.
TEST(NamedWorkers, AFamilyRunsAtMostItsCapAndQueuesTheRest) {
  asio::io_context io;
  auto family = std::make_shared<WorkerFamily>("file-search", 2);
  std::atomic<int> active{0};
  std::atomic<int> peak{0};
  // Started one after another: each call waits for its own job, so at most the cap run.
  std::vector<WorkerResult> results;
  for (int round = 0; round < 2; ++round) {
    using asio::experimental::awaitable_operators::operator&&;
    auto job = [&] {
      const int now = ++active;
      int seen = peak.load();
      while (now > seen && !peak.compare_exchange_weak(seen, now)) {
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(30));
      --active;
      return WorkerResult(1);
    };
    auto a = run_named_worker(family, job, kTexts);
    auto b = run_named_worker(family, job, kTexts);
    auto c = run_named_worker(family, job, kTexts);
    auto d = run_named_worker(family, job, kTexts);
    auto [ra, rb, rc, rd] = run_until_done(
        io,
        [](auto a, auto b, auto c, auto d)
            -> asio::awaitable<std::tuple<WorkerResult, WorkerResult, WorkerResult, WorkerResult>> {
          co_return co_await (std::move(a) && std::move(b) && std::move(c) && std::move(d));
        }(std::move(a), std::move(b), std::move(c), std::move(d)));
    for (auto* r : {&ra, &rb, &rc, &rd}) EXPECT_EQ(text(*r), "1");
  }
  EXPECT_LE(peak.load(), 2);
  EXPECT_EQ(peak.load(), 2);
}

}  // namespace
}  // namespace rovedizi::dispatch

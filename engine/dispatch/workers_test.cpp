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

constexpr WorkerUse kUse = WorkerUse::FolderListing;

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
                                   family, [] { return WorkerResult(5); }, kUse));
  EXPECT_EQ(text(ok), "5");
  auto own = run_until_done(
      io,
      run_named_worker(
          family,
          [] { return WorkerResult(std::unexpected(engine::EngineError::refused("too large"))); },
          kUse));
  EXPECT_EQ(text(own), "too large");
  EXPECT_EQ(failure(own), std::nullopt);  // the job's own error reaches the caller unchanged
  auto threw = run_until_done(
      io, run_named_worker(
              family, []() -> WorkerResult { throw std::runtime_error("boom"); }, kUse));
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
                                     kUse, std::chrono::milliseconds(50)));
  EXPECT_EQ(text(slow), "folder listing timed out on the device");
  EXPECT_EQ(failure(slow), WorkerError::Case::TimedOut);
  release = true;
}

// A start that found no thread says so, with the system's reason only where the use asks.
TEST(NamedWorkers, AFailedStartAppendsTheReasonOnlyWhenAsked) {
  const auto again = std::make_error_code(std::errc::resource_unavailable_try_again);
  struct Case {
    WorkerUse use;
    std::string shown;
  } cases[] = {
      {WorkerUse::FolderListing, "folder listing failed: " + again.message()},
      {WorkerUse::DriveListing, "drive listing worker exited"},
      {WorkerUse::DesignAssetRead, "design asset read failed: no worker thread"},
  };
  for (const auto& c : cases) {
    auto error =
        engine::EngineError::from(WorkerError{WorkerError::Case::NotStarted, c.use, again});
    EXPECT_EQ(engine::to_string(error), c.shown);
  }
}

// What each use answers, as its callers once spelled it.
TEST(NamedWorkers, EachUseAnswersWithItsOwnTexts) {
  using C = WorkerError::Case;
  struct Case {
    WorkerUse use;
    C which;
    std::string shown;
  } cases[] = {
      {WorkerUse::FolderListing, C::TimedOut, "folder listing timed out on the device"},
      {WorkerUse::FolderListing, C::Exited, "folder listing worker exited"},
      {WorkerUse::DriveListing, C::TimedOut, "drive listing timed out on the device"},
      {WorkerUse::DriveListing, C::Exited, "drive listing worker exited"},
      {WorkerUse::FolderSearch, C::TimedOut, "folder search timed out"},
      {WorkerUse::FolderSearch, C::Exited, "folder search worker exited"},
      {WorkerUse::FolderSearch, C::NotStarted, "folder search worker exited"},
      {WorkerUse::FileSearch, C::TimedOut, "file search timed out"},
      {WorkerUse::FileSearch, C::Exited, "file search worker exited"},
      {WorkerUse::FileSearch, C::NotStarted, "file search worker exited"},
      {WorkerUse::DesignAssetRead, C::TimedOut, "design asset read timed out"},
      {WorkerUse::DesignAssetRead, C::Exited, "design asset read failed: worker exited"},
      {WorkerUse::DesignExportWrite, C::TimedOut, "design export write timed out"},
      {WorkerUse::DesignExportWrite, C::Exited, "design export write failed: worker exited"},
      {WorkerUse::DesignExportWrite, C::NotStarted, "design export write failed: no worker thread"},
      {WorkerUse::DesignCanvasWrite, C::TimedOut, "design canvas write timed out"},
      {WorkerUse::DesignCanvasWrite, C::Exited, "design canvas write failed: worker exited"},
      {WorkerUse::DesignCanvasWrite, C::NotStarted, "design canvas write failed: no worker thread"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(to_string(WorkerError{c.which, c.use, {}}), c.shown);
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
      // Held until two have run side by side, so the cap is reached however slowly they start.
      const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(10);
      while (peak.load() < 2 && std::chrono::steady_clock::now() < limit)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
      --active;
      return WorkerResult(1);
    };
    auto a = run_named_worker(family, job, kUse);
    auto b = run_named_worker(family, job, kUse);
    auto c = run_named_worker(family, job, kUse);
    auto d = run_named_worker(family, job, kUse);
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

TEST(NamedWorkers, AFamilyReapsItsEndedThreads) {
  asio::io_context io;
  auto family = std::make_shared<WorkerFamily>("folder-list", 2);
  // Each call finds the family idle and starts a thread of its own, which ends after its job.
  for (int round = 0; round < 20; ++round) {
    auto r = run_until_done(io, run_named_worker(
                                    family, [] { return WorkerResult(1); }, kUse));
    EXPECT_EQ(text(r), "1");
    const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (family->running() > 0 && std::chrono::steady_clock::now() < limit)
      std::this_thread::yield();
    ASSERT_EQ(family->running(), 0u);
  }
  // Only the thread that ended last waits for the next submit to be reaped.
  EXPECT_LE(family->held(), 1u);
}

TEST(NamedWorkers, AJobWhoseCallerGaveUpWhileItWaitedNeverRuns) {
  asio::io_context io;
  auto family = std::make_shared<WorkerFamily>("folder-list", 1);
  std::atomic<bool> release{false};
  std::atomic<int> late_runs{0};
  using asio::experimental::awaitable_operators::operator&&;
  // The one thread is held until the queued call has given up.
  auto stuck = run_named_worker(
      family,
      [&] {
        while (!release.load()) std::this_thread::yield();
        return WorkerResult(1);
      },
      kUse);
  auto queued = [&]() -> asio::awaitable<WorkerResult> {
    auto waiting = run_named_worker(
        family,
        [&] {
          ++late_runs;
          return WorkerResult(2);
        },
        kUse, std::chrono::milliseconds(20));
    auto result = co_await std::move(waiting);
    release = true;
    co_return result;
  };
  auto [first, second] = run_until_done(
      io, [](auto a, auto b) -> asio::awaitable<std::tuple<WorkerResult, WorkerResult>> {
        co_return co_await (std::move(a) && std::move(b));
      }(std::move(stuck), queued()));
  EXPECT_EQ(text(first), "1");
  EXPECT_EQ(failure(second), WorkerError::Case::TimedOut);
  // A later call runs after the abandoned job's turn in the queue has passed.
  auto later = run_until_done(io, run_named_worker(
                                      family, [] { return WorkerResult(3); }, kUse));
  EXPECT_EQ(text(later), "3");
  EXPECT_EQ(late_runs.load(), 0);
}

}  // namespace
}  // namespace rovedizi::dispatch

#pragma once

// The engine's source-control service: the command runner every gh, git and ssh child goes
// through, the GitHub lookup cache with the fetch tasks it owns, the board account record and
// the board's on-disk cache of first pages. One per engine, built at assembly and stopped at
// shutdown (its fetch tasks cancelled and awaited).
//
// Engine-thread object: used on the executor it was made with.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "engine/checkouts/source_control/lookup_cache.h"
#include "engine/checkouts/source_control/runner.h"
#include "util/async_mutex.h"
#include "util/env.h"
#include "util/task_tracker.h"

namespace rovedizi::source_control {

// One stored first page of a board.
struct StoredBoardPage {
  std::int64_t fetched_at_ms = 0;
  std::optional<std::string> next_cursor;
  std::optional<std::int64_t> total_count;
  std::vector<std::string> items;  // item JSON texts in page order
};

// The board's cache database. Both calls block: they are run on the blocking pool.
struct BoardStore {
  std::function<std::optional<StoredBoardPage>(
      const std::string& account, const std::string& repository, const std::string& filter)>
      read;
  // (url, item text) pairs in page order; true when stored.
  std::function<bool(const std::string& account, const std::string& repository,
                     const std::string& filter, const StoredBoardPage& page,
                     const std::vector<std::pair<std::string, std::string>>& items)>
      write;
};

struct SourceControlConfig {
  RunnerPtr runner;
  // Absent: the board neither reads nor writes its cache.
  std::optional<BoardStore> board_store;
  // The engine's environment (GH_TOKEN and GITHUB_TOKEN turn the board cache off).
  util::EnvLookup env;
  std::function<Clock::time_point()> now = [] { return Clock::now(); };
  std::function<std::chrono::system_clock::time_point()> wall_now = [] {
    return std::chrono::system_clock::now();
  };
};

class SourceControl {
 public:
  SourceControl(boost::asio::any_io_executor executor, SourceControlConfig config);
  SourceControl(const SourceControl&) = delete;
  SourceControl& operator=(const SourceControl&) = delete;

  boost::asio::any_io_executor executor() const { return executor_; }
  CommandRunner& runner() const { return *config_.runner; }
  const RunnerPtr& runner_ptr() const { return config_.runner; }
  LookupCache& cache() { return cache_; }
  util::TaskTracker& tasks() { return tasks_; }
  const SourceControlConfig& config() const { return config_; }
  Clock::time_point now() const { return config_.now(); }

  // The board account record: resolved at most once per 30 s for all boards.
  struct BoardAccount {
    bool resolved = false;
    Clock::time_point resolved_at{};
    std::optional<std::string> account;
  };
  util::AsyncMutex account_mutex;
  BoardAccount board_account;

  // No fetch starts from now on; running ones are cancelled and awaited. Called once, by the
  // shutdown.
  boost::asio::awaitable<void> stop();

 private:
  boost::asio::any_io_executor executor_;
  SourceControlConfig config_;
  util::TaskTracker tasks_;
  LookupCache cache_;
};

using SourceControlPtr = std::shared_ptr<SourceControl>;

}  // namespace rovedizi::source_control

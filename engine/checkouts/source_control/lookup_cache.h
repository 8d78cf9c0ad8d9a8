#pragma once

// The GitHub lookup cache: one per engine. Concurrent lookups of one key share one fetch task;
// recent answers (values and failures) are kept a while, at most 24 of them, oldest pushed out
// first; after any rate-limited answer every lookup answers rate limited for 900 s without
// fetching. A fetch runs as a task of its own (in `tasks`) and records its answer itself, so it
// finishes and fills the cache even when every caller went away; a task whose key was since
// registered again (a newer generation) or invalidated records only a rate-limit stamp.
//
// Engine-thread object: every member runs on the executor the cache was made with.

#include <chrono>
#include <cstdint>
#include <deque>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/json/value.hpp>

#include "engine/checkouts/source_control/github_error.h"
#include "util/async_mutex.h"
#include "util/once_cell.h"
#include "util/task_tracker.h"

namespace rovedizi::source_control {

using Clock = std::chrono::steady_clock;
using Answer = std::expected<boost::json::value, GithubErrorKind>;

class LookupCache {
 public:
  static constexpr std::size_t kMaxResults = 24;
  static constexpr std::chrono::seconds kRateLimitWindow{900};

  using Fetch = std::function<boost::asio::awaitable<Answer>()>;

  LookupCache(
      boost::asio::any_io_executor executor, util::TaskTracker& tasks,
      std::function<Clock::time_point()> now = [] { return Clock::now(); });

  // A fresh recent answer of `key`, the rate-limit refusal, the answer of the fetch already
  // running for `key`, or the answer of a new fetch made with `fetch`. A value is reused for
  // 300 s (15 s with `refresh`), a rate limit for 900 s, any other failure for 60 s (not at all
  // with `refresh`). A fetch that ends without an answer (cancelled) is RequestFailed.
  boost::asio::awaitable<Answer> lookup(std::string key, bool refresh, Fetch fetch);

  // Forgets every recent answer and every running fetch whose key begins with `prefix`; such a
  // fetch still finishes but records nothing.
  boost::asio::awaitable<void> invalidate_prefix(std::string prefix);

  std::size_t result_count() const { return results_.size(); }

 private:
  struct Shared {
    util::OnceCell<Answer> cell;
  };
  struct InFlight {
    std::uint64_t generation = 0;
    std::shared_ptr<Shared> shared;
  };
  // A recent answer as kept: a failure or a text value as it came, any other value as its
  // compact JSON text (a tree of small nodes takes about twice the size of its text), read
  // again on each use.
  struct Cached {
    std::string key;
    Clock::time_point stored_at;
    Answer answer;
    bool serialized = false;
  };
  static Cached keep(std::string key, Clock::time_point now, const Answer& answer);
  static std::optional<Answer> read_kept(const Cached& entry);

  boost::asio::awaitable<void> run_fetch(std::string key, std::uint64_t generation, Fetch fetch,
                                         std::shared_ptr<Shared> shared);

  util::AsyncMutex mutex_;
  util::TaskTracker& tasks_;
  std::function<Clock::time_point()> now_;
  std::deque<Cached> results_;
  std::optional<Clock::time_point> rate_limited_at_;
  std::map<std::string, InFlight> in_flight_;
  std::uint64_t next_generation_ = 0;
};

}  // namespace rovedizi::source_control

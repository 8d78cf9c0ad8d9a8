/*
 * Answers lookups from a short list of recent results, by joining a running fetch or by starting
 * one. lookup() decides under the mutex but waits on the shared cell after releasing it, because
 * run_fetch() needs the same mutex to record its answer before it sets the cell. A generation
 * number ties each task to its entry in in_flight_, so a task whose entry was dropped or replaced
 * leaves the results alone.
 */
#include "engine/checkouts/source_control/lookup_cache.h"

#include <exception>
#include <utility>

#include "util/json_read.h"
#include "util/json_write.h"

namespace rovedizi::source_control {

namespace asio = boost::asio;
using std::chrono::seconds;

namespace {

// An answer 100 s old serves a plain lookup (100 < 300) but not a refresh (100 >= 15). The caller
// compares with a strict less-than, so a limit of 0 never matches.
seconds freshness(const Answer& answer, bool refresh) {
  if (answer) return refresh ? seconds(15) : seconds(300);
  if (answer.error() == GithubErrorKind::RateLimited) return LookupCache::kRateLimitWindow;
  return refresh ? seconds(0) : seconds(60);
}

// Drops the fraction: 299.9 s counts as 299 and is still fresh under a limit of 300. A clock that
// stepped back gives age 0.
seconds whole_seconds(Clock::duration elapsed) {
  if (elapsed < Clock::duration::zero()) return seconds(0);
  return std::chrono::duration_cast<seconds>(elapsed);
}

// Closes the cell when the fetch task unwinds without having set it (cancelled).
struct CloseOnExit {
  // Only a reference, so the cell has to outlive this object; run_fetch() ensures that through its
  // `shared` parameter, which is destroyed after its locals.
  util::OnceCell<Answer>& cell;
  ~CloseOnExit() { cell.close(); }
};

}  // namespace

LookupCache::Cached LookupCache::keep(std::string key, Clock::time_point now,
                                      const Answer& answer) {
  // A text value and serialized JSON are both stored as strings, so the last field is what tells
  // read_kept() whether to parse.
  if (!answer || answer->is_string()) return Cached{std::move(key), now, answer, false};
  return Cached{std::move(key), now, boost::json::value(util::json_compact(*answer)), true};
}

std::optional<Answer> LookupCache::read_kept(const Cached& entry) {
  if (!entry.serialized) return entry.answer;
  // Read back as written; a text that no longer reads is a miss, fetched again.
  auto value = util::json_parse(entry.answer->as_string(), {.max_depth = 1024});
  if (!value) return std::nullopt;
  return Answer(std::move(*value));
}

LookupCache::LookupCache(asio::any_io_executor executor, util::TaskTracker& tasks,
                         std::function<Clock::time_point()> now)
    : mutex_(std::move(executor)), tasks_(tasks), now_(std::move(now)) {}

asio::awaitable<Answer> LookupCache::lookup(std::string key, bool refresh, Fetch fetch) {
  std::shared_ptr<Shared> shared;
  {
    auto guard = co_await mutex_.lock();
    const auto now = now_();
    for (auto it = results_.begin(); it != results_.end(); ++it) {
      if (it->key != key) continue;
      // Moved to the back even when stale, so the front is the entry unused for longest, the one
      // run_fetch() pushes out. stored_at stays as it was: reuse does not extend an answer's life.
      Cached entry = std::move(*it);
      results_.erase(it);
      results_.push_back(std::move(entry));
      const Cached& moved = results_.back();
      if (whole_seconds(now - moved.stored_at) < freshness(moved.answer, refresh)) {
        if (auto kept = read_kept(moved)) co_return std::move(*kept);
      }
      // The erase above invalidated `it`, so the loop must not go on; run_fetch() keeps one entry
      // per key.
      break;
    }
    // Comes after the kept answers, so a fresh one is still served within the window. Joining a
    // running fetch is refused too.
    if (rate_limited_at_ && whole_seconds(now - *rate_limited_at_) < kRateLimitWindow)
      co_return std::unexpected(GithubErrorKind::RateLimited);
    if (auto running = in_flight_.find(key); running != in_flight_.end()) {
      shared = running->second.shared;
    } else {
      shared = std::make_shared<Shared>();
      const std::uint64_t generation = next_generation_++;
      // Registered before the spawn so the task can find its own generation when it finishes.
      in_flight_[key] = InFlight{generation, shared};
      if (tasks_.spawn(run_fetch(key, generation, std::move(fetch), shared), "github lookup") ==
          0) {
        // No task will set this cell, so an entry left behind would make later lookups of the key
        // wait on it for good.
        in_flight_.erase(key);
        co_return std::unexpected(GithubErrorKind::RequestFailed);
      }
    }
  }
  const Answer* answer = co_await shared->cell.wait();
  if (!answer) co_return std::unexpected(GithubErrorKind::RequestFailed);
  co_return *answer;
}

asio::awaitable<void> LookupCache::run_fetch(std::string key, std::uint64_t generation, Fetch fetch,
                                             std::shared_ptr<Shared> shared) {
  CloseOnExit closer{shared->cell};
  // A fetch that throws (no thread for a child's readers, no memory) is a failed request like
  // any other: it is recorded and ends this registration, so a later lookup fetches again
  // instead of joining a fetch that will never answer.
  Answer answer = std::unexpected(GithubErrorKind::RequestFailed);
  try {
    answer = co_await fetch();
  } catch (const std::exception&) {
  }
  {
    auto guard = co_await mutex_.lock();
    const auto now = now_();
    if (!answer && answer.error() == GithubErrorKind::RateLimited) rate_limited_at_ = now;
    auto running = in_flight_.find(key);
    // If a key registered as generation 4 is invalidated and looked up again as 5, task 4 finds 5
    // here and records nothing.
    if (running != in_flight_.end() && running->second.generation == generation) {
      in_flight_.erase(running);
      // The key's old entry goes first, so replacing it in a full list does not push out another
      // key.
      std::erase_if(results_, [&](const Cached& entry) { return entry.key == key; });
      if (results_.size() >= kMaxResults) results_.pop_front();
      results_.push_back(keep(key, now, answer));
    }
  }
  // Last, because the move empties `answer`, which keep() has to read before.
  shared->cell.set(std::move(answer));
}

asio::awaitable<void> LookupCache::invalidate_prefix(std::string prefix) {
  auto guard = co_await mutex_.lock();
  std::erase_if(results_, [&](const Cached& entry) { return entry.key.starts_with(prefix); });
  // Only the registration goes. Callers already waiting hold the Shared and still get their
  // answer, while the next lookup starts a new fetch.
  std::erase_if(in_flight_, [&](const auto& entry) { return entry.first.starts_with(prefix); });
}

}  // namespace rovedizi::source_control

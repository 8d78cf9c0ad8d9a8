/*
 * Keeps streams of change-request answers for checkouts, where watches with the same WatchKey
 * share one WatchEntry and so one refresh schedule. Each pass of run_refresh_loop inspects the
 * folder, moves the watch to the entry for the key it finds, refreshes that entry under its lock
 * if due, then either returns the answer or waits and starts again. The caller gets one item per
 * call and calls again for the next. ChangeRequestWatcher owns the map of entries, the clock and
 * the stop signal that cuts waits short.
 */
#include "engine/checkouts/change_requests/watch.h"

#include <algorithm>
#include <utility>

#include <spdlog/spdlog.h>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "engine/checkouts/repos/checkout.h"
#include "engine/checkouts/source_control/rules.h"
#include "util/time.h"
#include "util/utf8.h"

namespace rovedizi::change_requests {

namespace asio = boost::asio;
namespace fs = std::filesystem;
namespace json = boost::json;
using namespace asio::experimental::awaitable_operators;

namespace {

class GhSource final : public ChangeRequestSource {
 public:
  explicit GhSource(source_control::RunnerPtr runner) : runner_(std::move(runner)) {}

  asio::awaitable<std::optional<CheckoutRemote>> inspect(fs::path folder) override {
    auto inspecting = source_control::origin_url(*runner_, std::move(folder));
    co_return co_await std::move(inspecting);
  }

  asio::awaitable<source_control::BranchLookup> lookup(CheckoutRemote remote) override {
    auto looking = source_control::gh_pr_list_with_default_branch(std::move(remote), runner_);
    co_return co_await std::move(looking);
  }

 private:
  source_control::RunnerPtr runner_;
};

// The timer lives in the coroutine frame for the whole wait. When a stop wins the race in wait(),
// the timer is cancelled and async_wait throws, which ends only the losing side.
asio::awaitable<void> timer_sleep(Clock::duration duration) {
  asio::steady_timer timer(co_await asio::this_coro::executor, duration);
  co_await timer.async_wait(asio::use_awaitable);
}

// Lower-casing lets GitHub.com/Acme/App and github.com/acme/app give the same key.
std::string repository_key(const CheckoutRemote& remote) {
  if (!remote.host || !remote.owner || !remote.repo) return {};
  return source_control::ascii_lower(*remote.host + "/" + *remote.owner + "/" + *remote.repo);
}

// The record for a branch other than the checked-out one: its own head names, no upstream.
CheckoutRemote for_branch(CheckoutRemote remote, const std::string& branch) {
  remote.branch = branch;
  remote.headBranch = branch;
  remote.headCandidates.clear();
  if (remote.host && remote.owner && remote.repo)
    remote.headCandidates.push_back(*remote.owner + ":" + branch);
  // The owner-qualified name goes first: for owner acme and branch feature the list is
  // "acme:feature", "feature". With an incomplete remote only the bare name remains.
  remote.headCandidates.push_back(branch);
  remote.upstream.reset();
  return remote;
}

}  // namespace

// If updatedAt counted, each successful refresh would look like a new answer and be yielded again.
bool CheckoutChangeRequest::same_answer(const CheckoutChangeRequest& other) const {
  return checkoutId == other.checkoutId && deviceId == other.deviceId && cwd == other.cwd &&
         branch == other.branch && changeRequest == other.changeRequest;
}

std::shared_ptr<ChangeRequestSource> gh_source(source_control::RunnerPtr runner) {
  return std::make_shared<GhSource>(std::move(runner));
}

// The cap of 31 keeps the shift in range, and 20 << 31 still fits in 64 bits. Six failures give 20
// << 5 = 640 s; the seventh would give 1280 s and is cut to 900 s. Zero failures gives the base of
// 20 s.
Clock::duration backoff_after(std::uint32_t failures) {
  const std::uint32_t doublings = std::min<std::uint32_t>(failures == 0 ? 0 : failures - 1, 31);
  const std::uint64_t seconds =
      static_cast<std::uint64_t>(ChangeRequestWatcher::kBackoffBase.count()) << doublings;
  const auto max = static_cast<std::uint64_t>(ChangeRequestWatcher::kBackoffMax.count());
  return std::chrono::seconds(static_cast<std::int64_t>(std::min(seconds, max)));
}

ChangeRequestWatcher::ChangeRequestWatcher(asio::any_io_executor executor, std::string device_id,
                                           std::shared_ptr<ChangeRequestSource> source,
                                           WatchClock clock)
    : executor_(executor),
      device_id_(std::move(device_id)),
      source_(std::move(source)),
      clock_(std::move(clock)),
      stopping_(std::make_shared<util::Notifier>(executor)) {
  // WatchClock leaves sleep empty by default, and calling an empty std::function throws.
  if (!clock_.sleep) clock_.sleep = timer_sleep;
}

std::shared_ptr<WatchEntry> ChangeRequestWatcher::acquire(const WatchKey& key) {
  auto& entry = entries_[key];
  if (!entry) {
    entry = std::make_shared<WatchEntry>(executor_);
    // A new entry is due at once, so its first holder does a lookup without waiting.
    entry->next_refresh_at = clock_.now();
  }
  ++entry->subscribers;
  return entry;
}

void ChangeRequestWatcher::release(const WatchKey& key, const std::shared_ptr<WatchEntry>& entry) {
  if (!entry || entry->subscribers == 0) return;
  if (--entry->subscribers != 0) return;
  auto it = entries_.find(key);
  // The pointer comparison keeps a release from erasing a different entry that now sits under the
  // same key.
  if (it != entries_.end() && it->second == entry) entries_.erase(it);
}

asio::awaitable<bool> ChangeRequestWatcher::wait(Clock::duration duration) {
  if (stopped_) co_return false;
  // The notifier is held here so that stop() during the wait finds it alive.
  auto stopping = stopping_;
  // Whichever side finishes first cancels the other. The result comes from stopped_, not from the
  // winner, so a stop that coincides with the end of the sleep is still reported.
  co_await (clock_.sleep(duration) || stopping->wait());
  co_return !stopped_;
}

void ChangeRequestWatcher::stop() {
  // The flag is set before the waiters are woken, because a resumed wait() reads it to decide its
  // result.
  stopped_ = true;
  stopping_->notify_all();
}

CheckoutWatch::CheckoutWatch(std::shared_ptr<ChangeRequestWatcher> watcher, std::string checkout_id,
                             fs::path folder, std::optional<std::string> branch)
    : watcher_(std::move(watcher)),
      checkout_id_(std::move(checkout_id)),
      folder_(std::move(folder)),
      branch_(std::move(branch)) {}

CheckoutWatch::~CheckoutWatch() {
  // key_ is unset until the first successful inspection, so a watch that never got that far has
  // nothing to release.
  if (key_) watcher_->release(*key_, entry_);
}

// Runs on each pass, since a branch switch, a new upstream or a changed remote gives another key.
// last_emitted_ is kept across the move, so an equal answer from the new entry is not yielded
// twice.
void CheckoutWatch::hold(const WatchKey& key) {
  if (key_ && *key_ == key) return;
  auto entry = watcher_->acquire(key);
  if (key_) watcher_->release(*key_, entry_);
  key_ = key;
  entry_ = std::move(entry);
}

asio::awaitable<std::optional<CheckoutChangeRequest>> CheckoutWatch::run_refresh_loop() {
  auto& watcher = *watcher_;
  for (;;) {
    if (watcher.stopped()) co_return std::nullopt;
    auto inspecting = watcher.source().inspect(folder_);
    auto inspected = co_await std::move(inspecting);
    if (!inspected) {
      spdlog::debug("change request checkout inspection unavailable (folder {})",
                    util::utf8_lossy(folder_.string()));
      const bool waited = co_await watcher.wait(ChangeRequestWatcher::kInspectInterval);
      if (!waited) co_return std::nullopt;
      continue;
    }
    CheckoutRemote remote = std::move(*inspected);
    if (branch_ && *branch_ != remote.branch) remote = for_branch(std::move(remote), *branch_);
    hold(WatchKey{checkout_id_, remote.branch, remote.upstream, repository_key(remote)});

    // A local reference keeps the entry alive across the lock and the GitHub call.
    auto entry = entry_;
    std::optional<CheckoutChangeRequest> success;
    Clock::time_point next_refresh{};
    {
      // The due check has to be made under the lock. A watch that queued here during another's
      // lookup then finds next_refresh_at already moved ahead and skips its own call.
      auto guard = co_await entry->lock.lock();
      const auto now = watcher.clock().now();
      if (now >= entry->next_refresh_at) {
        auto looking = watcher.source().lookup(remote);
        auto found = co_await std::move(looking);
        // The time is read again after the lookup, so a slow call does not shorten the next
        // interval.
        const auto after = watcher.clock().now();
        if (found) {
          CheckoutChangeRequest item;
          item.checkoutId = checkout_id_;
          item.deviceId = watcher.device_id();
          item.cwd = util::utf8_lossy(remote.toplevel);
          item.branch = remote.branch;
          item.changeRequest = std::move(*found);
          item.updatedAt = util::format_rfc3339_utc(watcher.clock().wall_now());
          // Finding no pull request is also a success, with the shorter interval of 45 s instead
          // of 120 s. This reads item before it is moved into the entry below.
          entry->next_refresh_at =
              after + (item.changeRequest ? ChangeRequestWatcher::kIntervalWithPullRequest
                                          : ChangeRequestWatcher::kIntervalWithoutPullRequest);
          entry->last_success = std::move(item);
          entry->failures = 0;
          entry->last_logged_error.reset();
        } else {
          // Wrapping round to zero would drop the backoff from 900 s to 20 s.
          if (entry->failures != UINT32_MAX) ++entry->failures;
          entry->next_refresh_at = after + backoff_after(entry->failures);
          // A repeated error of the same kind is logged once; a success clears the record, so the
          // next failure is logged again.
          if (entry->last_logged_error != found.error()) {
            spdlog::warn("change request refresh failed; retaining last success ({}: {})",
                         util::utf8_lossy(folder_.string()),
                         source_control::github_error_text(found.error()));
            entry->last_logged_error = found.error();
          }
        }
      }
      // Copied while the lock is held, as another watch may change the entry once it is released.
      // After a failed refresh this is still the earlier answer, or nothing if there has never
      // been one.
      success = entry->last_success;
      next_refresh = entry->next_refresh_at;
    }

    if (!success || (last_emitted_ && success->same_answer(*last_emitted_))) {
      const auto now = watcher.clock().now();
      const auto until_refresh = next_refresh > now ? next_refresh - now : Clock::duration::zero();
      // With a refresh 45 s away the watch still wakes every 15 s to inspect the folder, so it
      // notices a branch switch before the refresh is due. With 5 s left it sleeps only 5 s.
      const Clock::duration pause =
          std::min<Clock::duration>(ChangeRequestWatcher::kInspectInterval, until_refresh);
      const bool waited = co_await watcher.wait(pause);
      if (!waited) co_return std::nullopt;
      continue;
    }
    last_emitted_ = success;
    co_return success;
  }
}

asio::awaitable<std::expected<std::unique_ptr<CheckoutWatch>, NoRepositoryContext>> watch_checkout(
    rpc_types::CheckoutChangeRequestParams params, std::shared_ptr<ChangeRequestWatcher> watcher) {
  auto resolving = repos::resolve_checkout(watcher->device_id(), fs::path(params.cwd));
  auto resolved = co_await std::move(resolving);
  if (!resolved) co_return std::unexpected(NoRepositoryContext{});
  std::optional<std::string> branch;
  if (params.branch) branch = *params.branch;
  // The watch inspects the resolved root, not the folder given in params.cwd.
  co_return std::make_unique<CheckoutWatch>(std::move(watcher), resolved->checkout_id,
                                            resolved->root, std::move(branch));
}

boost::json::object serialize_checkout_change_request(const CheckoutChangeRequest& item) {
  boost::json::object out;
  out["checkoutId"] = item.checkoutId;
  out["deviceId"] = item.deviceId;
  out["cwd"] = item.cwd;
  out["branch"] = item.branch;
  if (item.changeRequest) {
    out["changeRequest"] = item.changeRequest->serialize();
  } else {
    out["changeRequest"] = nullptr;
  }
  out["updatedAt"] = item.updatedAt;
  return out;
}

}  // namespace rovedizi::change_requests

/*
 * Fans out file changes of a checkout to its open streams through one shared hub. Opening resolves
 * the target, then joins the registered hub or builds one with a watcher task and, if possible, a
 * native watch. Publishers append numbered batches to the hub's ring and wake the readers, and
 * each subscription walks the ring with its own position. Where both are needed, the service's
 * watch_hubs_mutex is taken before a hub's own mutexes. Releasing the last subscription
 * unregisters the hub and stops it.
 */
#include "engine/checkouts/workspace/change_hub.h"

#include <spdlog/spdlog.h>
#include <boost/asio/this_coro.hpp>

#include "engine/checkouts/fs_watch/intake.h"
#include "engine/checkouts/workspace/targets.h"
#include "engine/checkouts/workspace/watch_budget.h"
#include "engine/checkouts/workspace/watcher.h"
#include "engine/wire/rpc_types/write_result.h"
#include "util/blocking.h"

namespace rovedizi::workspace {

namespace fs = std::filesystem;
namespace asio = boost::asio;

WorkspaceWatchHub::WorkspaceWatchHub(asio::any_io_executor executor, std::string checkout_id_,
                                     fs::path root_, const util::CancelToken& parent)
    : checkout_id(std::move(checkout_id_)),
      root(std::move(root_)),
      token(parent.child()),
      published(std::move(executor)) {}

// The token is cancelled before the wake-ups, because a woken reader tests it to decide whether to
// end or wait again.
void WorkspaceWatchHub::cancel() {
  token.cancel();
  published.notify_all();
  if (wake_watcher) wake_watcher();
}

void stop_hub(WorkspaceWatchHub& hub) {
  hub.cancel();
  // Declared outside the locked block so that the native watcher is destroyed after native_mutex
  // is released.
  std::unique_ptr<fs_events::Watcher> native;
  {
    std::lock_guard lock(hub.native_mutex);
    native = std::move(hub.native);
  }
}

void publish_changes(WorkspaceWatchHub& hub, bool resync_required,
                     std::vector<WorkspaceFileChange> changes) {
  {
    std::lock_guard lock(hub.publication_mutex);
    ++hub.counter;
    spdlog::trace(
        "workspace file watcher publishing changes checkout_id={} sequence={} "
        "resync_required={} change_count={}",
        hub.checkout_id, hub.counter, resync_required, changes.size());
    WorkspaceChangeBatch batch;
    batch.sequence = hub.counter;
    batch.resyncRequired = resync_required;
    batch.changes = std::move(changes);
    hub.ring.push_back(std::move(batch));
    // Dropping the front leaves sent untouched, so sent minus the ring's size is the position of
    // the oldest batch still held.
    if (hub.ring.size() > kBroadcastSlots) hub.ring.pop_front();
    ++hub.sent;
  }
  hub.published.notify_all();
}

void publish_mutation_change(WorkspaceFileService& service, const std::string& checkout_id,
                             const rpc_types::WorkspaceMutationResult& outcome) {
  // The shared pointer keeps the hub alive once the table is unlocked, so publishing runs without
  // the table lock.
  std::shared_ptr<WorkspaceWatchHub> hub;
  {
    std::lock_guard lock(service.watch_hubs_mutex);
    auto it = service.watch_hubs.find(checkout_id);
    if (it != service.watch_hubs.end()) hub = it->second;
  }
  if (!hub) return;
  if (const auto* applied = std::get_if<rpc_types::MutationApplied>(&outcome)) {
    publish_changes(*hub, false, {applied->change});
  } else if (std::get<rpc_types::MutationRejected>(outcome).reason ==
             rpc_types::MutationRejectReason::partialFailure) {
    publish_changes(*hub, true, {});
  }
}

namespace {

// A new receiver at the ring's tail and the resync item that goes first.
WorkspaceChangeBatch resubscribe_with_resync(WorkspaceWatchHub& hub, std::uint64_t& position) {
  // Position and sequence are read under one lock, so a batch is either covered by the resync or
  // read after it. With three batches sent, the resync has sequence 3 and the next batch read has
  // sequence 4.
  std::lock_guard lock(hub.publication_mutex);
  position = hub.sent;
  WorkspaceChangeBatch resync;
  resync.sequence = hub.counter;
  resync.resyncRequired = true;
  return resync;
}

// Called with the service's hub table locked.
std::unique_ptr<WorkspaceChangeSubscription> subscribe_hub(
    std::shared_ptr<WorkspaceWatchHub> hub, std::weak_ptr<WorkspaceFileService> service) {
  auto subscription = std::make_unique<WorkspaceChangeSubscription>();
  // Counted under the table lock, which release_subscription also holds while it decides whether
  // it was the last, so a hub cannot be unregistered between being found and being joined.
  hub->subscribers.fetch_add(1);
  subscription->pending = resubscribe_with_resync(*hub, subscription->position);
  subscription->hub = std::move(hub);
  subscription->service = std::move(service);
  return subscription;
}

// Runs its effects once: the stream's end, its destructor and the subscription's destructor can
// all call it, and the released flag stops the later calls from lowering the count again. The hub
// pointer stays set.
void release_subscription(WorkspaceChangeSubscription& subscription) {
  if (subscription.released || !subscription.hub) return;
  subscription.released = true;
  auto hub = subscription.hub;
  bool last = false;
  if (auto service = subscription.service.lock()) {
    {
      std::lock_guard lock(service->watch_hubs_mutex);
      last = hub->subscribers.fetch_sub(1) == 1;
      if (last) {
        auto it = service->watch_hubs.find(hub->checkout_id);
        // A cancelled hub may already have been replaced under the same checkout id, so the entry
        // is erased only if it is still this hub.
        if (it != service->watch_hubs.end() && it->second == hub) service->watch_hubs.erase(it);
      }
    }
  } else {
    // Without the service there is no table to update; the count alone tells whether the hub must
    // stop.
    last = hub->subscribers.fetch_sub(1) == 1;
  }
  if (last) stop_hub(*hub);
  subscription.pending.reset();
}

class ChangeStream final : public rpc::RpcStream {
 public:
  explicit ChangeStream(std::unique_ptr<WorkspaceChangeSubscription> subscription)
      : subscription_(std::move(subscription)) {}
  ~ChangeStream() override {
    if (subscription_) release_subscription(*subscription_);
  }

  asio::awaitable<std::optional<boost::json::value>> next() override {
    auto batch = co_await next_batch();
    if (!batch) {
      // Releasing here, not at destruction, lets the hub stop even if the caller keeps the ended
      // stream.
      release_subscription(*subscription_);
      co_return std::nullopt;
    }
    auto text = rpc_types::write_result(*batch);
    if (!text) {
      release_subscription(*subscription_);
      co_return std::nullopt;
    }
    boost::json::value item = rpc_types::result_value(*text);
    co_return item;
  }

 private:
  // The stream must outlive a suspended read, which goes on using the subscription when it
  // resumes.
  asio::awaitable<std::optional<WorkspaceChangeBatch>> next_batch() {
    auto& s = *subscription_;
    if (s.released) co_return std::nullopt;
    auto hub = s.hub;
    for (;;) {
      // Cancellation comes first, so a pending resync or unread batches are dropped once the hub
      // is cancelled.
      if (hub->token.cancelled()) co_return std::nullopt;
      if (s.pending) {
        auto item = std::move(*s.pending);
        s.pending.reset();
        co_return item;
      }
      {
        std::lock_guard lock(hub->publication_mutex);
        // With 68 batches sent and 64 held, oldest is 4: a reader at 0 has lost four and gets a
        // resync with sequence 68, while one at 5 reads slot 1.
        std::uint64_t oldest = hub->sent - hub->ring.size();
        if (s.position < oldest) {
          // Fell behind the ring: one resync in place of what was missed.
          s.position = hub->sent;
          WorkspaceChangeBatch resync;
          resync.sequence = hub->counter;
          resync.resyncRequired = true;
          co_return resync;
        }
        if (s.position < hub->sent) {
          // Copied, not moved, since other streams read the same slot.
          auto item = hub->ring[s.position - oldest];
          ++s.position;
          co_return item;
        }
      }
      // Reached with publication_mutex released, so publishers are not blocked while the reader is
      // suspended; the loop then checks everything afresh.
      co_await hub->published.wait();
    }
  }

  std::unique_ptr<WorkspaceChangeSubscription> subscription_;
};

}  // namespace

// Covers a subscription dropped without becoming a stream.
WorkspaceChangeSubscription::~WorkspaceChangeSubscription() {
  release_subscription(*this);
}

std::shared_ptr<WorkspaceWatchHub> subscription_hub(const WorkspaceChangeSubscription& s) {
  return s.hub;
}

rpc::RpcStreamPtr watch_changes(std::unique_ptr<WorkspaceChangeSubscription> subscription) {
  return std::make_unique<ChangeStream>(std::move(subscription));
}

asio::awaitable<Handled<std::unique_ptr<WorkspaceChangeSubscription>>> open_change_subscription(
    WorkspaceFileServicePtr service, rpc_types::WorkspaceTarget target) {
  if (service->shutdown_token().cancelled())
    co_return std::unexpected(HandlerError::of(HandlerRefusal::ShuttingDown));
  auto resolving = resolve_target(service, std::move(target));
  auto resolved = co_await std::move(resolving);
  if (!resolved) co_return std::unexpected(resolved.error());
  {
    std::lock_guard lock(service->watch_hubs_mutex);
    auto it = service->watch_hubs.find(resolved->checkout_id);
    if (it != service->watch_hubs.end()) {
      if (!it->second->token.cancelled()) co_return subscribe_hub(it->second, service);
      // Streams of the cancelled hub still own it and end through its token; the table entry makes
      // way for a new hub.
      service->watch_hubs.erase(it);
    }
  }
  const fs::path root = resolved->root;
  const std::size_t budget = service->config().watch_budget;
  // Captures copies, because the probe runs through run_blocking, apart from this coroutine's own
  // work.
  auto probe = [root, budget] { return exceeds_watch_budget(root, budget); };
  bool over_budget = false;
  try {
    over_budget = co_await util::run_blocking(probe);
  } catch (const std::exception& error) {
    co_return std::unexpected(HandlerError::failed(WorkerFailure::Stage::WatchBudget, error));
  }

  auto executor = service->executor();
  auto hub = std::make_shared<WorkspaceWatchHub>(executor, resolved->checkout_id, root,
                                                 service->shutdown_token());
  auto wake = make_watcher_wake(executor);
  auto intake = std::make_shared<fs_watch::EventIntake>(kEventSlots, thread_safe_waker(wake));
  bool native_watch = false;
  if (!over_budget) {
    auto watcher = fs_events::Watcher::create(fs_watch::intake_handler(intake));
    // Failing to create the watcher or add the root does not fail the opening: the hub then runs
    // without a native watch, as when over budget.
    if (watcher && (*watcher)->add(root, true)) {
      std::lock_guard lock(hub->native_mutex);
      hub->native = std::move(*watcher);
      native_watch = true;
    }
  }
  if (!native_watch) intake->close_senders();
  WatcherSettings settings;
  settings.repair_period = service->config().repair_period;
  if (service->config().watcher_clock) settings.now = service->config().watcher_clock;
  service->tasks().spawn(run_watcher(hub, intake, wake, native_watch, settings),
                         "workspace file watcher");

  // The table was unlocked while the budget probe ran, so it is searched again. If two openings
  // both found nothing, the first to get here registers its hub and the second discards its own.
  std::lock_guard lock(service->watch_hubs_mutex);
  auto it = service->watch_hubs.find(resolved->checkout_id);
  if (it != service->watch_hubs.end()) {
    // Another opening registered a hub meanwhile: this one goes, the registered one serves.
    stop_hub(*hub);
    co_return subscribe_hub(it->second, service);
  }
  // Registered and joined under the same lock, so no other opening finds this hub before its first
  // subscriber is counted.
  service->watch_hubs.emplace(resolved->checkout_id, hub);
  co_return subscribe_hub(hub, service);
}

}  // namespace rovedizi::workspace

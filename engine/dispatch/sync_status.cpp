/*
 * Turns the document host's open chats and their sync views into JSON: a connectivity snapshot, a
 * status reply with resource counts, and a probe's empty answer. The snapshot passes outages
 * through the host's grace tracker, so each call also updates state that later calls depend on. A
 * stream reads from a channel kept on the host, which one periodic publisher feeds. The status
 * reply skips the grace and shows an outage at once, so the two can differ for a few seconds.
 */
#include "engine/dispatch/sync_status.h"

#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/json/array.hpp>
#include <boost/json/object.hpp>

#include "engine/chats/dochost/chat_sync_port.h"
#include "sync/budget/sync_budget.h"
#include "sync/wake/wake.h"
#include "util/blocking.h"
#include "util/time.h"

namespace rovedizi::dispatch {

namespace asio = boost::asio;
namespace json = boost::json;

namespace {

constexpr auto kConnectivityPeriod = std::chrono::seconds(1);

// The order matters beyond looks: the publisher compares whole snapshots, and the same chats in
// another order would count as a change. Ids compare as strings, so "a" comes before "a1" and "a1"
// before "b".
std::vector<dochost::OpenChatDocPtr> sorted_open_docs(const dochost::DocHost& host) {
  auto entries = host.collect_open_docs();
  std::sort(entries.begin(), entries.end(),
            [](const dochost::OpenChatDocPtr& a, const dochost::OpenChatDocPtr& b) {
              return a->chat_id < b->chat_id;
            });
  return entries;
}

// Empty both when the entry has no callback and when the callback has no view to give; callers
// treat the two alike.
std::optional<dochost::ChatSyncView> view_of(const dochost::OpenChatDoc& entry) {
  if (!entry.sync_view) return std::nullopt;
  return entry.sync_view();
}

json::value budget() {
  return sync::budget::SyncBudget::global().snapshot().to_json();
}

// Reports the soft limit, the one the process runs into first, or null when the system call fails.
json::value file_descriptor_limit() {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) return nullptr;
  return static_cast<std::uint64_t>(limit.rlim_cur);
}

// A supplied check replaces the process-wide flag entirely; the two are not combined.
bool network_offline(const dochost::ConnectivityInputs& inputs) {
  return inputs.offline ? inputs.offline() : wake::network_path_lost.load();
}

}  // namespace

// Boost.JSON objects keep insertion order, so moving a line here changes the serialized text.
json::value room_json(const dochost::ChatRoomNumbers& r) {
  return json::object{{"connected", r.connected},
                      {"cursor", r.cursor},
                      {"headSeq", r.head_seq},
                      {"seqFloor", r.seq_floor},
                      {"checkpointSeq", r.checkpoint_seq},
                      {"checkpointSize", r.checkpoint_size},
                      {"rowCount", r.row_count},
                      {"rowBytes", r.row_bytes},
                      {"pendingPushes", r.pending_pushes},
                      {"rejoins", r.rejoins},
                      {"disconnects", r.disconnects},
                      {"rejected", r.rejected},
                      {"serverResets", r.server_resets}};
}

json::value connectivity_snapshot(dochost::DocHost& host,
                                  const dochost::ConnectivityInputs& inputs) {
  std::optional<dochost::RegistryLink> registry;
  if (inputs.registry) registry = inputs.registry();
  // Returns before the grace tracker is touched, so a disabled host times no outages.
  if (!inputs.edge_configured && !registry) {
    return json::object{{"state", "disabled"}, {"retryAtMs", 0}, {"chats", json::array()}};
  }
  // One reading of the clock serves every grace check below, so all of them judge the same
  // instant.
  const auto now = inputs.now ? inputs.now() : dochost::GraceTracker::Clock::now();
  const bool offline = network_offline(inputs);
  auto& grace = host.connectivity_grace();
  const auto entries = sorted_open_docs(host);
  // Forgets chats that are no longer open; one that is opened again starts with a fresh grace.
  grace.retain([&](const std::string& key) {
    return std::any_of(entries.begin(), entries.end(), [&](const dochost::OpenChatDocPtr& e) {
      return key == dochost::GraceTracker::chat_key(e->chat_id);
    });
  });
  auto store = host.store();
  json::array chats;
  for (const auto& entry : entries) {
    const auto view = view_of(*entry);
    const dochost::ChatSyncView* v = view ? &*view : nullptr;
    const bool live = v && v->room && v->delivery_live;
    const bool wants = v && (v->room_active || v->waiting);
    // Only a chat that wants a room can be degraded. With room_active set and no room yet, live is
    // false and wants is true, so it is degraded; a chat without a view wants nothing and stays
    // "connected".
    const bool degraded = !live && wants;
    // Called for healthy chats too, since this call also ends an outage that is over. A drop first
    // seen at 1000 s still reads connected at 1003.999 s and no longer at 1004 s.
    const bool stale = grace.stale(dochost::GraceTracker::chat_key(entry->chat_id), degraded, now);
    const bool failed = !v && store->outbox_append_failed(entry->chat_id);
    const dochost::SyncWord word =
        dochost::connectivity_state(failed, inputs.edge_configured, v, offline);
    // Only "connected" is smoothed by the grace; the other fields show the view as it is now.
    chats.push_back(
        json::object{{"chatId", entry->chat_id},
                     {"syncState", dochost::sync_word_text(word)},
                     {"connected", !stale},
                     {"deliveryLive", v && v->room_active && v->delivery_live},
                     {"pendingPushes", v && v->room ? v->room->pending_pushes : std::uint64_t{0}}});
  }
  const bool network_down = grace.stale(std::string(dochost::GraceTracker::kNetwork), offline, now);
  // Worked out even while the network is down, so the registry's grace runs alongside. If both
  // fail together for 5 s and the network returns, the state goes straight to "reconnecting". A
  // missing registry counts as down.
  const bool registry_down =
      grace.stale(std::string(dochost::GraceTracker::kRegistry), !(registry && registry->up), now);
  json::object snapshot;
  if (network_down) {
    snapshot["state"] = "offline";
    snapshot["retryAtMs"] = 0;
    if (registry && registry->last_failure) snapshot["lastFailure"] = *registry->last_failure;
  } else if (registry_down) {
    snapshot["state"] = "reconnecting";
    snapshot["retryAtMs"] = registry ? registry->retry_at_ms : 0;
    if (registry && registry->last_failure) snapshot["lastFailure"] = *registry->last_failure;
  } else {
    snapshot["state"] = "connected";
    snapshot["retryAtMs"] = 0;
  }
  snapshot["chats"] = std::move(chats);
  return snapshot;
}

namespace {

// Publishes the host's snapshot once a second while it changes; the channel closes as the task
// ends (the host's shutdown cancels it), which ends every stream.
asio::awaitable<void> publish_connectivity(dochost::DocHost& host,
                                           util::WatchSender<json::value> channel,
                                           dochost::ConnectivityInputs inputs) {
  struct Closer {
    util::WatchSender<json::value>& channel;
    ~Closer() { channel.close(); }
  } closer{channel};
  asio::steady_timer timer(host.executor());
  // Each deadline steps from the last one, so the time spent on a snapshot adds no drift. With
  // tick at 2 s and the work done at 3.4 s, the next is max(3, 3.4) = 3.4 s, then 4.4 s.
  auto tick = std::chrono::steady_clock::now();
  for (;;) {
    // A late tick delays the next one a whole period; ticks never bunch.
    tick = std::max(tick + kConnectivityPeriod, std::chrono::steady_clock::now());
    timer.expires_at(tick);
    co_await timer.async_wait(asio::use_awaitable);
    if (host.closing()) co_return;
    json::value now = connectivity_snapshot(host, inputs);
    if (now != channel.borrow()) channel.send(std::move(now));
  }
}

}  // namespace

ConnectivityStream ConnectivityStream::open(dochost::DocHost& host,
                                            dochost::ConnectivityInputs inputs) {
  auto& slot = host.connectivity_channel();
  if (!slot) {
    // Computed here so that the channel holds a value before the first tick, and before inputs is
    // moved into the publisher.
    auto watch = util::make_watch(host.executor(), connectivity_snapshot(host, inputs));
    slot = std::make_shared<util::WatchSender<json::value>>(watch.sender);
    // The coroutine starts suspended. If it is never spawned its Closer never exists, so the slot
    // has to be closed by hand below.
    auto publisher = publish_connectivity(host, watch.sender, std::move(inputs));
    // Nothing publishes on a host that stops: its streams send the snapshot and end.
    if (host.closing() || host.tracker().spawn(std::move(publisher), "connectivity publisher") == 0)
      slot->close();
  }
  return ConnectivityStream(slot->subscribe());
}

asio::awaitable<std::optional<json::value>> ConnectivityStream::next() {
  // The first call returns the current snapshot without waiting; later calls wait, and a false
  // result means that the channel closed.
  if (sent_) {
    const bool changed = co_await snapshots_.changed();
    if (!changed) co_return std::nullopt;
  }
  sent_ = true;
  // Marked before reading: a snapshot arriving in between is at worst sent twice, while the
  // reverse order could mark one as seen that was never returned.
  snapshots_.mark_seen();
  co_return snapshots_.borrow();
}

asio::awaitable<json::value> resource_report(dochost::DocHost& host) {
  std::uint64_t views = 0, writers = 0, failures = 0, connections = 0, waiting = 0;
  std::int64_t oldest_waiting = 0;
  const std::int64_t now = util::now_unix_ms();
  const auto entries = host.collect_open_docs();
  auto store = host.store();
  for (const auto& entry : entries) {
    const auto view = view_of(*entry);
    if (entry->viewers->load(std::memory_order_acquire) > 0) ++views;
    if (entry->doc.use_count() > 1) ++writers;  // held by someone besides the entry
    // A view's own flag decides when there is one; the store is asked only for chats without a
    // view.
    if (view ? view->storage_failed : store->outbox_append_failed(entry->chat_id)) ++failures;
    if (view && view->room_active) {
      ++connections;
    } else if (view && view->waiting) {
      ++waiting;
      // The maximum starts at 0, so an access time ahead of the clock cannot give a negative age,
      // which the unsigned cast below would turn into a huge number.
      oldest_waiting = std::max(oldest_waiting, now - entry->last_access_ms);
    }
  }
  json::object report{
      {"budget", budget()},
      {"activeClientLimit", static_cast<std::uint64_t>(dochost::kRoomCapacity)},
      {"openDocuments", static_cast<std::uint64_t>(entries.size())},
      {"waitingDocuments", waiting},
      {"documentLoads", host.document_loads()},
      {"oldestWaitingAccessAgeMs", static_cast<std::uint64_t>(oldest_waiting)},
      {"retainedBy", json::object{{"views", views},
                                  {"writers", writers},
                                  {"storageFailures", failures},
                                  {"connections", connections}}},
      {"openFileDescriptors", nullptr},
      {"fileDescriptorLimit", file_descriptor_limit()},
  };
  // The lambda holds its own copy of the store pointer for the blocking call, which runs while
  // this coroutine is suspended.
  auto count = [store] { return store->pending_counts(); };
  auto counts = co_await util::run_blocking(count);
  if (counts) {
    report["durable"] =
        json::object{{"pendingBatches", counts->outbox}, {"pendingJobs", counts->jobs}};
  } else {
    report["durable"] = nullptr;
  }
  co_return json::value(std::move(report));
}

asio::awaitable<Reply> handle_sync_status(dochost::DocHost& host) {
  json::array chats;
  auto store = host.store();
  const bool network_down = wake::network_path_lost.load();
  for (const auto& entry : sorted_open_docs(host)) {
    const auto view = view_of(*entry);
    const bool failed = !view && store->outbox_append_failed(entry->chat_id);
    // Worked out at the time of writing: a chat that closed since the list was taken is local.
    const bool open = host.is_open(entry->chat_id);
    // Takes the raw network flag with no grace, unlike the snapshot.
    const dochost::SyncWord word = dochost::status_state(open, failed, view.has_value(),
                                                         view ? &*view : nullptr, network_down);
    json::value room = nullptr;
    if (view && view->room) room = room_json(*view->room);
    chats.push_back(json::object{{"chat", entry->chat_id},
                                 {"room", std::move(room)},
                                 {"state", dochost::sync_word_text(word)}});
  }
  json::object reply{{"deviceId", host.device_id()},
                     {"nowMs", util::now_unix_ms()},
                     {"workspace", nullptr},
                     {"chats", std::move(chats)}};
  // Added last to keep "resources" the final key.
  reply["resources"] = co_await resource_report(host);
  co_return json::value(std::move(reply));
}

asio::awaitable<Reply> handle_probe_sync(dochost::DocHost& host) {
  // The reply says nothing about how the probe went.
  host.probe_chat_rooms();
  co_return json::value(json::object{});
}

}  // namespace rovedizi::dispatch

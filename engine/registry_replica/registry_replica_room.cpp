// The registry replica's registry room: the room driver that joins the workspace's registry room,
// empties the room slot when the room ends and leaves it when the account's credentials are
// removed, the presence beat on the view tick, the relay presence probe, the presence merge into
// the device rows with the deaf-socket tripwire, and the registry's HTTP push and pull.
//
// No room URL is ever logged: the session token rides in its query. Request errors carry the
// client's text, which never holds a query.

#include <spdlog/spdlog.h>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/json.hpp>

#include <chrono>

#include "engine/registry_replica/registry_replica.h"
#include "engine/registry_replica/registry_replica_room.h"
#include "registry/sessions.h"
#include "sync/registry_room/connector.h"
#include "sync/registry_room/urls.h"
#include "sync/wake/wake.h"
#include "util/http/client.h"
#include "util/json_read.h"
#include "util/time.h"

namespace rovedizi::registry_replica {

namespace asio = boost::asio;
namespace json = boost::json;
using namespace asio::experimental::awaitable_operators;
using sync::registry_room::RegistryRoomEvent;

namespace {

// Strict limit in merge_presence: a peer's beat 44,999 ms old still counts as live, one 45,000 ms
// old does not.
constexpr std::int64_t kRoomLiveMs = 45'000;
// Counted from the first merge that found the peers dark, not from their last beat, and tested
// only when merge_presence runs.
constexpr std::int64_t kRedialAfterDarkMs = 60'000;
// Inclusive limit: probe_relay_presence asks about a device once its last recorded contact is
// 45,000 ms old or older.
constexpr std::int64_t kRelayStaleMs = 45'000;
// Caps the doubled delay before jitter is added. From the default 500 ms the waits grow 1, 2, 4,
// 8, 16 s and then stay at 16 s.
constexpr auto kJoinBackoffCap = std::chrono::seconds(16);

// Drops every trailing slash, so appending "/health" or "/device/" never doubles it; a string of
// slashes alone becomes empty.
std::string trimmed_base(std::string_view url) {
  while (!url.empty() && url.back() == '/') url.remove_suffix(1);
  return std::string(url);
}

// The room's WebSocket URL for one attempt, or the token's error.
sync::registry_room::UrlProvider url_provider(const RegistryRoomConfig& room, std::string org) {
  // A token is fetched on every call, so a retry does not reuse an old one. The coroutine reads
  // `base` and `org` from the closure after its wait, so the provider object must stay alive until
  // the awaitable completes.
  return [token = room.token, base = room.edge_url,
          org = std::move(org)]() -> asio::awaitable<std::expected<std::string, util::KeptError>> {
    auto getting = token();
    auto got = co_await std::move(getting);
    if (!got) co_return std::unexpected(util::KeptError(std::move(got.error())));
    co_return sync::registry_room::room_ws_url(base, org, *got);
  };
}

util::http::Options registry_http_options(util::CancelToken cancel) {
  util::http::Options options;
  options.connect_timeout = std::chrono::seconds(15);
  options.silence_limit = std::chrono::seconds(30);
  options.cancel = std::move(cancel);
  return options;
}

// One request of the registry's HTTP fallback to the room URL's `leaf`: POST of `body` to
// "push", or GET of "rows" after `since`.
asio::awaitable<std::expected<std::string, RegistryRequestError>> registry_request(
    sync::registry_room::UrlProvider provider, util::CancelToken cancel, std::string leaf,
    std::string body, std::uint64_t since) {
  // The provider is a by-value parameter and so lives in this coroutine's frame, which keeps its
  // captures valid while the token is awaited.
  auto asking = provider();
  auto ws_url = co_await std::move(asking);
  if (!ws_url) co_return std::unexpected(RegistryRequestError::no_url(std::move(ws_url.error())));
  const bool push = leaf == "push";
  std::vector<std::pair<std::string, std::string>> extra;
  // Only a pull has a query: `since` 42 gives since=42 and beat=1. A push leaves `since` unused,
  // and its callers pass 0.
  if (!push) extra = {{"since", std::to_string(since)}, {"beat", "1"}};
  // Address and credential both come from the WebSocket URL; a bearer token found there is sent as
  // a header below.
  auto target = sync::registry_room::registry_http_url(*ws_url, leaf, extra);
  if (!target)
    co_return std::unexpected(RegistryRequestError::no_target(std::move(target.error())));
  util::http::Request request;
  request.method = push ? "POST" : "GET";
  request.url = std::move(target->url);
  if (push) {
    request.headers.emplace_back("content-type", "application/json");
    request.body = std::move(body);
  }
  if (target->bearer) request.headers.emplace_back("authorization", "Bearer " + *target->bearer);
  auto sending = util::http::send(std::move(request), registry_http_options(std::move(cancel)));
  auto reply = co_await std::move(sending);
  if (!reply) co_return std::unexpected(RegistryRequestError::unsent(std::move(reply.error())));
  // Anything outside 200 to 299 is a failure, redirects included; the error keeps the direction
  // and the status but not the reply's body.
  if (reply->status < 200 || reply->status > 299)
    co_return std::unexpected(RegistryRequestError::refused(push, reply->status));
  co_return std::move(reply->body);
}

// The time-of-day jitter of the join back-off: the wall clock's nanoseconds within the second,
// modulo 500, as milliseconds.
std::chrono::milliseconds join_jitter() {
  const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(
                      std::chrono::system_clock::now().time_since_epoch())
                      .count();
  // The result lies between 0 and 499 ms: 123,456,789 ns into the second gives 289 ms.
  return std::chrono::milliseconds((ns % 1'000'000'000) % 500);
}

// The next change of the sign-in state; never, without a credential source.
asio::awaitable<void> credentials_changed(std::function<asio::awaitable<void>()> changed) {
  // `changed` is held by value, so the function object outlives the awaitable it returned. Without
  // a source, the one-year timer gives the callers' races a branch that in practice does not win.
  if (changed) {
    co_await changed();
    co_return;
  }
  asio::steady_timer never(co_await asio::this_coro::executor, std::chrono::hours(24 * 365));
  co_await never.async_wait(asio::use_awaitable);
}

// Whether the sign-in state now holds no account.
asio::awaitable<bool> credentials_removed(const RegistryRoomConfig& config) {
  auto asking = config.token();
  auto token = co_await std::move(asking);
  // Only the signed-out error counts. A token that could not be fetched for another reason answers
  // false, so a passing failure does not make the host leave its room.
  co_return !token && token.error().is_signed_out();
}

registry::TimePoint from_ms(std::int64_t ms) {
  return registry::TimePoint(std::chrono::milliseconds(ms));
}

// A request for the sync side, which gets its failure whole.
asio::awaitable<sync::registry_room::RegistryHttpTransport::Reply> registry_transport_request(
    sync::registry_room::UrlProvider provider, util::CancelToken cancel, std::string leaf,
    std::string body, std::uint64_t since) {
  auto requesting = registry_request(std::move(provider), std::move(cancel), std::move(leaf),
                                     std::move(body), since);
  auto answered = co_await std::move(requesting);
  if (!answered) co_return std::unexpected(util::KeptError(std::move(answered.error())));
  co_return std::move(*answered);
}

}  // namespace

std::string to_string(const RegistryRequestError& error) {
  using Case = RegistryRequestError::Case;
  // The detail pointers are checked before use, so an error without its detail prints as an empty
  // string.
  switch (error.which) {
    case Case::NoUrl:
      return error.provider ? error.provider->display() : std::string();
    case Case::NoTarget:
      return error.target ? sync::registry_room::to_string(*error.target) : std::string();
    case Case::Unsent:
      return error.failure ? error.failure->message : std::string();
    case Case::Status: {
      // "registry push http 503 Service Unavailable"
      std::string text = std::string(error.push ? "registry push http " : "registry pull http ") +
                         std::to_string(error.status);
      // A status without a known phrase leaves the text ending at the number.
      if (auto phrase = util::http::reason_phrase(error.status)) text += " " + std::string(*phrase);
      return text;
    }
  }
  return {};
}

void RegistryReplica::start_room() {
  // Must come before the spawns: both tasks use `room_` without checking it. start() calls this
  // only with a room configured, which both tasks also rely on.
  room_ = std::make_unique<RoomSide>();
  tasks_.spawn(run_room_driver(), "registry room driver");
  tasks_.spawn(probe_relay_presence(), "relay presence probe");
}

bool RegistryReplica::room_synced() const {
  // An emptied slot answers false even if the room had synced before;
  // publish_preferences_if_changed therefore keeps its own flag once set.
  return room_ && room_->handle && room_->handle->status()->synced.load();
}

bool RegistryReplica::registry_ready() const {
  // A configured room that is not joined yet counts as not ready, unlike a host with no room at
  // all.
  return !has_room() || room_synced();
}

std::optional<sync::registry_room::StatusSnapshot> RegistryReplica::room_status() const {
  if (!room_ || !room_->handle) return std::nullopt;
  return sync::registry_room::status_snapshot(*room_->handle->status());
}

std::optional<RegistryReplica::RoomLink> RegistryReplica::room_link() const {
  if (!room_ || !room_->handle) return std::nullopt;
  const auto& status = *room_->handle->status();
  return RoomLink{status.connected.load(), static_cast<std::int64_t>(status.next_retry_ms.load()),
                  status.last_error()};
}

std::optional<RegistryReplica::DevicePresence> RegistryReplica::device_presence(
    std::string_view device_id) const {
  if (!room_ || !room_->handle) return std::nullopt;
  DevicePresence out;
  out.live = room_->handle->status()->connected.load();
  for (const auto& [id, at] : sync::registry_room::live_presence(*room_->handle->presence())) {
    if (id == device_id) out.presence = at;
  }
  // This record also holds relay answers and outlives the room handle, so `contact` can be newer
  // than `presence` or exist without it.
  if (auto seen = room_->presence.find(device_id); seen != room_->presence.end())
    out.contact = seen->second;
  out.presence_started_ms = room_->presence_started_ms;
  return out;
}

void RegistryReplica::request_registry_push() {
  // With an empty slot the request is dropped, not queued. Writes made before the join are covered
  // by the notify_changed() in hold_room, which asks again once the handle is in place.
  if (room_ && room_->handle) room_->handle->request_push();
}

void RegistryReplica::probe_sync() {
  if (closed_) return;
  if (room_ && room_->handle) room_->handle->request_probe();
  // The edge's health, with a room or without: a 2xx within 3 s means the network is back for
  // every waiting loop.
  const std::string& edge = config_.room ? config_.room->edge_url : config_.edge_url;
  // With a room configured its own edge_url is used even when empty; the host-wide address is then
  // not tried.
  if (edge.empty()) return;
  util::http::Request request;
  request.url = trimmed_base(edge) + "/health";
  request.total_timeout = std::chrono::seconds(3);
  // The lambda captures nothing and takes its inputs as parameters, which are moved into the
  // coroutine frame. Captures would dangle, since the lambda is gone when probe_sync returns.
  auto probe = [](util::http::Request req, util::CancelToken cancel) -> asio::awaitable<void> {
    util::http::Options options;
    options.cancel = std::move(cancel);
    auto sending = util::http::send(std::move(req), std::move(options));
    auto reply = co_await std::move(sending);
    if (reply && reply->status >= 200 && reply->status <= 299) wake::notify_network();
  };
  tasks_.spawn(probe(std::move(request), probe_cancel_.child()), "edge health probe");
}

void RegistryReplica::beat_presence() {
  // run_ticks calls this just before refreshing the views; while no room is joined the beat is
  // skipped.
  if (room_ && room_->handle) room_->handle->send_presence(util::now_unix_ms());
}

void RegistryReplica::on_room_event(RegistryRoomEvent event) {
  // The callback can still fire while close() is waiting for the tasks, so late events are ignored
  // here.
  if (closed_ || !room_) return;
  switch (event) {
    case RegistryRoomEvent::Joined:
      room_->activity_ms = util::now_unix_ms();
      notify_changed();
      break;
    case RegistryRoomEvent::RegistryChanged:
      // The replica's content changed, so this needs the delayed save as well as the refresh.
      notify_changed();
      break;
    case RegistryRoomEvent::PresenceChanged:
      // Presence is merged into the rows that were read, not into the replica, so a view refresh
      // is enough and no save or push is requested here.
      refresh_views(false);
      break;
    case RegistryRoomEvent::Disconnected:
      // A dropped link keeps the handle in its slot; hold_room empties it when the room has ended
      // or the credentials are gone.
      break;
  }
}

sync::registry_room::RoomInputs RegistryReplica::room_inputs(
    const sync::registry_room::UrlProvider& provider) {
  sync::registry_room::RoomInputs inputs;
  inputs.device_id = config_.device_id;
  inputs.replica = registry_;
  // The connector holds a plain pointer to the host's task tracker, so it must not be used after
  // the host is destroyed.
  inputs.connector = [provider, tasks = &tasks_]() {
    return sync::registry_room::connect_socket(provider, tasks);
  };
  sync::registry_room::RegistryHttpTransport http;
  // Child tokens tie the requests to `room_->cancel`, which close() cancels before it waits for
  // the tasks.
  http.push = [provider, cancel = room_->cancel](std::string body) {
    return registry_transport_request(provider, cancel.child(), "push", std::move(body), 0);
  };
  http.pull = [provider, cancel = room_->cancel](std::uint64_t since) {
    return registry_transport_request(provider, cancel.child(), "rows", std::string(), since);
  };
  inputs.http = std::move(http);
  // A weak pointer, so a room that stores this callback does not keep its own host alive through a
  // cycle.
  inputs.on_event = [weak = weak_from_this()](RegistryRoomEvent event) {
    if (auto host = weak.lock()) host->on_room_event(event);
  };
  inputs.timings = config_.room->timings;
  inputs.tasks = &tasks_;
  return inputs;
}

asio::awaitable<void> RegistryReplica::hold_room(sync::registry_room::RegistryRoomHandle joined) {
  const RegistryRoomConfig& room = *config_.room;
  // Announces this device at once instead of at the next tick, which by default can be 15 s away.
  joined.send_presence(util::now_unix_ms());
  auto asking = credentials_removed(room);
  // A sign-out during the join would go unnoticed by the race below, which waits for the next
  // change. Returning here drops `joined` without it ever reaching the slot.
  const bool removed_at_join = co_await std::move(asking);
  if (removed_at_join || closed_) co_return;
  room_->handle.emplace(std::move(joined));
  room_->activity_ms = util::now_unix_ms();
  // Zero means not yet set, so the time of the first join is kept.
  if (room_->presence_started_ms == 0) room_->presence_started_ms = room_->activity_ms;
  notify_changed();
  spdlog::info("registry room joined org={}", config_.org_id);
  for (;;) {
    // The first branch to finish cancels the other: index 0 is a sign-in change, index 1 the end
    // of the room.
    auto race = credentials_changed(room.credentials_changed) || room_->handle->ended();
    auto woke = co_await std::move(race);
    if (woke.index() == 1) {
      // Nothing syncs through this room any more: the slot is emptied, so the views no longer
      // show it connected.
      room_->handle.reset();
      notify_changed();
      co_return;
    }
    // A change need not be a sign-out; while the token source does not report signed out, the room
    // is kept and the loop waits again.
    auto asking_again = credentials_removed(room);
    const bool removed = co_await std::move(asking_again);
    if (removed) {
      spdlog::info("registry credentials removed; leaving room org={}", config_.org_id);
      room_->handle.reset();
      co_return;
    }
  }
}

asio::awaitable<void> RegistryReplica::run_room_driver() {
  const RegistryRoomConfig& room = *config_.room;
  auto executor = co_await asio::this_coro::executor;
  wake::Receiver resume = wake::subscribe_resume(executor);
  wake::Receiver network = wake::subscribe_network(executor);
  const auto provider = url_provider(room, config_.org_id);
  std::chrono::milliseconds backoff = room.join_backoff;
  while (!closed_) {
    auto joining = sync::registry_room::run_room(room_inputs(provider));
    auto joined = co_await std::move(joining);
    if (joined) {
      // The driver runs once per host: when it leaves the room, or the room ends, it is done.
      auto holding = hold_room(std::move(*joined));
      co_await std::move(holding);
      co_return;
    }
    spdlog::warn("registry room join failed; retrying org={} error={} backoff_ms={}",
                 config_.org_id, to_string(joined.error()), backoff.count());
    // Signals that arrived while the join was still running are discarded, so only a wake-up after
    // this point cuts the back-off short.
    resume.drain();
    network.drain();
    asio::steady_timer timer(executor, backoff + join_jitter());
    // The indexes follow the order written: 0 timer, 1 resume, 2 network, 3 sign-in change.
    // Reordering the branches breaks the tests below.
    auto race = timer.async_wait(asio::use_awaitable) || resume.receive() || network.receive() ||
                credentials_changed(room.credentials_changed);
    auto woke = co_await std::move(race);
    if (woke.index() == 0) {
      backoff = std::min<std::chrono::milliseconds>(backoff * 2, kJoinBackoffCap);
      continue;
    }
    if (woke.index() == 3) {
      auto asking = credentials_removed(room);
      const bool removed = co_await std::move(asking);
      // Ends the driver for good: start() runs once, so a later sign-in does not make this host
      // join again.
      if (removed) co_return;
    }
    // A wake-up or sign-in change retries at once and restarts the back-off: after an 8 s wait cut
    // short, the next failure waits about 500 ms again.
    backoff = room.join_backoff;
  }
}

asio::awaitable<void> RegistryReplica::probe_relay_presence() {
  const RegistryRoomConfig& room = *config_.room;
  asio::steady_timer timer(co_await asio::this_coro::executor);
  const std::string base = trimmed_base(room.edge_url);
  while (!closed_) {
    // The wait comes first, so no relay request is sent at startup.
    timer.expires_after(room.relay_probe);
    co_await timer.async_wait(asio::use_awaitable);
    if (closed_) co_return;
    const std::int64_t now = util::now_unix_ms();
    std::vector<std::string> stale;
    {
      std::lock_guard lock(registry_->mutex);
      for (const auto& device : registry::list_devices(registry_->replica)) {
        if (device.id == config_.device_id) continue;
        auto seen = room_->presence.find(device.id);
        // A device never seen is asked about too. With the default 30 s interval, one verified now
        // is skipped in the next round (about 30 s old) and asked again in the one after (about 60
        // s).
        if (seen == room_->presence.end() || now - seen->second >= kRelayStaleMs) {
          stale.push_back(device.id);
        }
      }
    }
    if (stale.empty()) continue;
    auto getting = room.token();
    auto token = co_await std::move(getting);
    // One token serves the whole round; without it the round is skipped and the next interval
    // tries again.
    if (!token) continue;
    bool verified = false;
    for (const auto& id : stale) {
      util::http::Request request;
      request.url = base + "/device/" + sync::registry_room::encode_component(id) + "/status";
      request.headers.emplace_back("authorization", "Bearer " + *token);
      request.total_timeout = std::chrono::seconds(5);
      util::http::Options options;
      options.cancel = room_->cancel.child();
      auto sending = util::http::send(std::move(request), std::move(options));
      auto reply = co_await std::move(sending);
      if (closed_) co_return;
      if (!reply || reply->status < 200 || reply->status > 299) continue;
      auto body = util::json_parse(reply->body);
      if (!body || !body->is_object()) continue;
      const auto* connected = body->get_object().if_contains("hostConnected");
      // Only a boolean true counts as contact. Any other answer leaves the recorded time alone
      // rather than marking the device offline.
      if (connected == nullptr || !connected->is_bool() || !connected->get_bool()) continue;
      room_->presence[id] = util::now_unix_ms();
      spdlog::debug("presence: relay-verified alive device={}", id);
      verified = true;
    }
    // One refresh after the whole round; it runs merge_presence, which carries the new times into
    // the device rows.
    if (verified) refresh_views(false);
  }
}

void RegistryReplica::merge_presence(std::vector<registry::Device>& devices) {
  if (!room_) return;
  const std::int64_t now = util::now_unix_ms();
  std::vector<std::pair<std::string, std::int64_t>> live;
  if (room_->handle) live = sync::registry_room::live_presence(*room_->handle->presence());
  bool room_live = false;
  for (auto& device : devices) {
    std::optional<std::int64_t> from_room;
    for (const auto& [id, at] : live) {
      if (id == device.id) from_room = at;
    }
    // This device is left out, because its own beats would otherwise hide that every peer has gone
    // silent.
    if (from_room && device.id != config_.device_id && now - *from_room < kRoomLiveMs) {
      room_live = true;
    }
    auto known = room_->presence.find(device.id);
    std::optional<std::int64_t> seen = from_room;
    if (known != room_->presence.end()) {
      // The later source wins: room time 1,000 and recorded contact 4,000 give 4,000, which is
      // stored back, so the record never moves backwards here.
      seen = seen ? std::max(*seen, known->second) : known->second;
    }
    if (!seen) continue;
    room_->presence[device.id] = *seen;
    const auto at = from_ms(*seen);
    if (!device.last_seen_at || at > *device.last_seen_at) device.last_seen_at = at;
  }
  // The times above are merged even while no room is joined; the tripwire needs a handle to probe
  // or redial.
  if (!room_->handle) return;
  // The deaf-socket tripwire: peers that were live all went dark.
  if (room_live) {
    // One live peer is enough to arm the tripwire and clear an earlier dark spell.
    room_->armed = true;
    room_->probed = false;
    room_->dark_since = 0;
    return;
  }
  // Until a live peer has been seen, silence proves nothing: a workspace with a single device
  // never probes.
  if (!room_->armed) return;
  if (room_->dark_since == 0) room_->dark_since = now;
  if (!room_->probed) {
    spdlog::info("all live peer presence went dark; probing registry room (deaf-socket tripwire)");
    room_->handle->request_probe();
    // Limits a dark spell to one probe; later merges only measure how long it lasts. With
    // `dark_since` 100,000 the redial comes at the first merge after 160,000.
    room_->probed = true;
  } else if (now - room_->dark_since > kRedialAfterDarkMs) {
    spdlog::warn("peer presence still dark after probe; requesting registry room redial dark_ms={}",
                 now - room_->dark_since);
    room_->handle->request_redial();
    // Disarming allows one redial per spell; the next needs a live peer to arm the tripwire again.
    room_->armed = false;
    room_->probed = false;
    room_->dark_since = 0;
  }
}

}  // namespace rovedizi::registry_replica

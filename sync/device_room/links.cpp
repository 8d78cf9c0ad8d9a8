#include "sync/device_room/links.h"

#include <spdlog/spdlog.h>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/json.hpp>

#include <random>
#include <variant>
#include <vector>

#include "rpc/bounded_queue.h"
#include "rpc/caller_warnings.h"
#include "sync/device_room/frames.h"
#include "sync/socket/dial.h"
#include "sync/socket/driver.h"
#include "util/notifier.h"
#include "util/utf8.h"
#include "util/uuid.h"

namespace rovedizi::device_room {

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;
using Clock = std::chrono::steady_clock;
using rpc::RpcClientError;
using std::chrono::nanoseconds;

namespace {

constexpr int kDialAttempts = 3;
constexpr std::chrono::seconds kFailureMemory{600};
constexpr std::size_t kDialLockPrune = 65;

asio::awaitable<void> sleep_until(Clock::time_point at) {
  asio::steady_timer timer(co_await asio::this_coro::executor, at);
  co_await timer.async_wait(asio::use_awaitable);
}

asio::awaitable<void> sleep_for(nanoseconds wait) {
  auto sleeping = sleep_until(Clock::now() + std::chrono::duration_cast<Clock::duration>(wait));
  co_await std::move(sleeping);
}

std::unexpected<RpcClientError> transport(std::string text) {
  return std::unexpected(RpcClientError::transport(std::move(text)));
}

// What the link task shares between its loops: when the host was last heard from.
struct LinkActivity {
  Clock::time_point last_activity = Clock::now();
  bool host_echo_seen = false;
};

// RPC frames from the client into the room. `rpc_out` belongs to the link task, which outlives
// this loop.
asio::awaitable<std::string> carry_out(rpc::WireReceiver& rpc_out,
                                       rpc::QueueSender<std::string> socket_out) {
  for (;;) {
    auto frame = co_await rpc_out.receive();
    if (!frame) co_return "closed";
    auto encoded = encode_frame(
        DeviceFrameHeader::make(std::string(kRpcKind), std::string(kRpcKind)), frame->str());
    if (!encoded) {
      spdlog::error("device-room: frame encode failed error={}", encoded.error().display());
      continue;
    }
    const bool sent = co_await socket_out.send(std::move(*encoded));
    if (!sent) co_return "connection lost";
  }
}

// Frames from the room: RPC texts for the client, the host's echoes, the edge's relay news.
// `rpc_in` belongs to the link task, which outlives this loop.
asio::awaitable<std::string> carry_in(rpc::QueueReceiver<std::string> socket_in,
                                      rpc::TextSender& rpc_in,
                                      std::shared_ptr<LinkActivity> activity) {
  rpc::CallerWarnings malformed("device-room", "malformed frames");
  for (;;) {
    auto message = co_await socket_in.receive();
    if (!message) co_return "connection lost";
    auto frame = decode_frame(*message);
    if (!frame) {
      malformed.warn("device-room: malformed frame error=" + to_string(frame.error()));
      continue;
    }
    const std::string& kind = frame->header.k;
    if (kind == kRelayKind) {
      auto code = read_relay_error(frame->payload);
      std::string reason = code ? std::move(*code) : std::string("relay error");
      spdlog::info("device-room: link down code={}", reason);
      co_return reason;
    }
    if (kind == kRpcKind) {
      activity->last_activity = Clock::now();
      const bool delivered = co_await rpc_in.send(util::utf8_lossy(frame->payload));
      if (!delivered) co_return "client dropped";
    } else if (kind == kEchoKind) {
      activity->last_activity = Clock::now();
      activity->host_echo_seen = true;
    }
  }
}

// The echo probe: one at once and one per interval; once the host has answered an echo, a
// silence of the echo deadline ends the link.
asio::awaitable<std::string> probe_host(rpc::QueueSender<std::string> socket_out,
                                        std::shared_ptr<LinkActivity> activity,
                                        nanoseconds interval, nanoseconds deadline) {
  const auto step = std::chrono::duration_cast<Clock::duration>(interval);
  const auto silence = std::chrono::duration_cast<Clock::duration>(deadline);
  auto echo = encode_frame(DeviceFrameHeader::make(std::string(kEchoKind), std::string(kEchoKind)),
                           std::string_view());
  activity->last_activity = Clock::now();
  activity->host_echo_seen = false;
  Clock::time_point next_tick = Clock::now();
  for (;;) {
    const auto now = Clock::now();
    if (activity->host_echo_seen && now >= activity->last_activity + silence) {
      spdlog::warn("device-room: host echo silent past deadline; link suspect");
      co_return "host echo silent";
    }
    if (now >= next_tick) {
      if (echo) {
        const bool sent = co_await socket_out.send(*echo);
        if (!sent) co_return "connection lost";
      }
      next_tick += step;
      continue;
    }
    Clock::time_point wake = next_tick;
    if (activity->host_echo_seen) wake = std::min(wake, activity->last_activity + silence);
    co_await sleep_until(wake);
  }
}

// The socket driver as one of the link's branches.
asio::awaitable<std::string> drive(sync::socket::DialedSocket dialed,
                                   rpc::QueueReceiver<std::string> out,
                                   rpc::QueueSender<std::string> in, nanoseconds ping,
                                   nanoseconds lease) {
  co_await sync::socket::run(std::move(dialed), std::move(out), std::move(in),
                             sync::socket::encode_binary, sync::socket::decode_binary, ping, lease);
  co_return "connection lost";
}

// Keeps one link: the driver, the two carriers and the echo probe until the first ends; its
// reason goes on the close watch, which closes with the task. The RPC client's queue ends are
// dropped only after the reason is shown, so a call that fails because the link ended finds it
// ended when it dials again.
asio::awaitable<void> supervise_link(sync::socket::DialedSocket dialed, rpc::WireReceiver rpc_out,
                                     rpc::TextSender rpc_in,
                                     util::WatchSender<std::optional<std::string>> close,
                                     PeerLinksSettings settings) {
  struct CloseOnExit {
    util::WatchSender<std::optional<std::string>> sender;
    ~CloseOnExit() { sender.close(); }
  } closing{close};
  auto executor = co_await asio::this_coro::executor;
  auto [out_send, out_recv] = rpc::make_queue<std::string>(executor, 1);
  auto [in_send, in_recv] = rpc::make_queue<std::string>(executor, 1);
  auto activity = std::make_shared<LinkActivity>();
  auto driving = drive(std::move(dialed), std::move(out_recv), std::move(in_send),
                       settings.ping_interval, settings.lease);
  auto outgoing = carry_out(rpc_out, out_send);
  auto incoming = carry_in(std::move(in_recv), rpc_in, activity);
  auto probing =
      probe_host(std::move(out_send), activity, settings.echo_interval, settings.echo_deadline);
  auto racing =
      std::move(driving) || std::move(outgoing) || std::move(incoming) || std::move(probing);
  auto ended = co_await std::move(racing);
  std::string reason = std::visit([](std::string r) { return r; }, std::move(ended));
  close.send(std::move(reason));
  rpc_in.reset();
  rpc_out.reset();
}

// Why one dial attempt failed, with the lower error kept whole. The caller's error is its
// `wire` form, a transport error with the text `to_string` writes.
struct AttemptError {
  enum class Case {
    Token,              // the token source's error
    ConnectTimedOut,    // "peer <device>: connect timed out"
    Unreachable,        // "device room unreachable: <the dialer's error>"
    ReadinessTimedOut,  // "peer <device>: readiness check timed out"
    ReadinessFailed,    // "peer <device>: readiness check failed: <the probe's error>"
  };
  Case which;
  std::string device_id;
  std::variant<std::monostate, AccessTokenError, sync::socket::DialError, RpcClientError> cause =
      {};
};

std::string to_string(const AttemptError& error) {
  using Case = AttemptError::Case;
  switch (error.which) {
    case Case::Token: {
      const auto* token = std::get_if<AccessTokenError>(&error.cause);
      return token ? sync::edge::to_string(*token) : std::string();
    }
    case Case::ConnectTimedOut:
      return "peer " + error.device_id + ": connect timed out";
    case Case::Unreachable: {
      const auto* dial = std::get_if<sync::socket::DialError>(&error.cause);
      return "device room unreachable: " + (dial ? dial->display() : std::string());
    }
    case Case::ReadinessTimedOut:
      return "peer " + error.device_id + ": readiness check timed out";
    case Case::ReadinessFailed: {
      const auto* probe = std::get_if<RpcClientError>(&error.cause);
      return "peer " + error.device_id +
             ": readiness check failed: " + (probe ? probe->display() : std::string());
    }
  }
  return {};
}

RpcClientError wire(const AttemptError& error) {
  return RpcClientError::transport(to_string(error));
}

std::unexpected<AttemptError> attempt_failed(AttemptError::Case which, std::string device_id,
                                             decltype(AttemptError::cause) cause = {}) {
  return std::unexpected(AttemptError{which, std::move(device_id), std::move(cause)});
}

// One attempt: a token, a fresh connection id, the dial under its deadline, the link and its
// readiness probe.
asio::awaitable<std::expected<std::shared_ptr<PeerLink>, AttemptError>> dial_once(
    PeerLinksPtr links, std::string device_id) {
  using Case = AttemptError::Case;
  const PeerLinksSettings& settings = links->settings();
  auto asking = settings.tokens->access_token();
  auto token = co_await std::move(asking);
  if (!token) co_return attempt_failed(Case::Token, device_id, std::move(token.error()));
  const std::string conn = util::new_uuid();
  std::string url = room_url(settings.edge_base, device_id, "client", conn, *token);
  spdlog::info("peer: dialing via device room device={}", device_id);
  auto executor = co_await asio::this_coro::executor;
  asio::steady_timer deadline(
      executor, std::chrono::duration_cast<Clock::duration>(settings.connect_deadline));
  auto dialing = sync::socket::connect_with_timeout(std::move(url), settings.dial);
  auto timing_out = deadline.async_wait(asio::use_awaitable);
  auto racing = std::move(dialing) || std::move(timing_out);
  auto raced = co_await std::move(racing);
  if (raced.index() == 1) co_return attempt_failed(Case::ConnectTimedOut, device_id);
  auto dialed = std::move(std::get<0>(raced));
  if (!dialed) co_return attempt_failed(Case::Unreachable, device_id, std::move(dialed.error()));

  auto [rpc_out_send, rpc_out_recv] =
      rpc::make_queue<rpc::WireText>(executor, rpc::kTextQueueCapacity);
  auto [rpc_in_send, rpc_in_recv] = rpc::make_queue<std::string>(executor, rpc::kTextQueueCapacity);
  auto watch = util::make_watch<std::optional<std::string>>(executor, std::nullopt);
  auto link = std::make_shared<PeerLink>(watch.receiver);
  link->tasks = links->tasks();
  link->task = links->tasks()->spawn(supervise_link(std::move(*dialed), std::move(rpc_out_recv),
                                                    std::move(rpc_in_send), watch.sender, settings),
                                     "device room link");
  link->client =
      rpc::client::RpcClient::spawn(executor, std::move(rpc_out_send), std::move(rpc_in_recv));

  asio::steady_timer ready_by(
      executor, std::chrono::duration_cast<Clock::duration>(settings.readiness_timeout));
  auto probing =
      link->client->call_remote("ListHarnesses", boost::json::object{{"readinessProbe", true}});
  auto waiting = ready_by.async_wait(asio::use_awaitable);
  auto probe_race = std::move(probing) || std::move(waiting);
  auto probed = co_await std::move(probe_race);
  if (probed.index() == 1) co_return attempt_failed(Case::ReadinessTimedOut, device_id);
  auto& reply = std::get<0>(probed);
  if (!reply) co_return attempt_failed(Case::ReadinessFailed, device_id, std::move(reply.error()));
  co_return link;
}

}  // namespace

PeerLink::~PeerLink() {
  if (tasks && task != 0) tasks->cancel_task(task);
}

PeerLinks::PeerLinks(asio::any_io_executor executor, PeerLinksSettings settings)
    : executor_(executor),
      settings_(std::move(settings)),
      tasks_(std::make_shared<util::TaskTracker>(executor)) {}

std::shared_ptr<PeerLink> PeerLinks::find_live_link(const std::string& device_id) {
  std::lock_guard lock(links_mutex_);
  auto it = links_.find(device_id);
  if (it == links_.end()) return nullptr;
  if (it->second->closed.borrow()) {
    links_.erase(it);
    return nullptr;
  }
  return it->second;
}

bool PeerLinks::insert_link(const std::string& device_id, std::shared_ptr<PeerLink> link) {
  std::lock_guard lock(links_mutex_);
  // Read under the lock a sign-out clears the table with, so no link outlives that clear.
  if (signed_out) return false;
  links_.insert_or_assign(device_id, std::move(link));
  return true;
}

bool PeerLinks::remove_link_if(const std::string& device_id, const PeerLink* link) {
  std::shared_ptr<PeerLink> removed;  // released after the lock
  std::lock_guard lock(links_mutex_);
  auto it = links_.find(device_id);
  if (it == links_.end() || it->second.get() != link) return false;
  removed = std::move(it->second);
  links_.erase(it);
  return true;
}

void PeerLinks::forget_peer(const std::string& device_id) {
  std::shared_ptr<PeerLink> removed;
  std::lock_guard lock(links_mutex_);
  if (auto it = links_.find(device_id); it != links_.end()) {
    removed = std::move(it->second);
    links_.erase(it);
  }
}

void PeerLinks::clear_cooldown(const std::string& device_id) {
  bool removed;
  {
    std::lock_guard lock(cooldowns_mutex_);
    removed = cooldowns_.erase(device_id) > 0;
  }
  if (removed) spdlog::info("peer: cooldown cleared (peer is alive) device={}", device_id);
}

void PeerLinks::erase_cooldown(const std::string& device_id) {
  std::lock_guard lock(cooldowns_mutex_);
  cooldowns_.erase(device_id);
}

void PeerLinks::clear_links() {
  std::map<std::string, std::shared_ptr<PeerLink>> removed;
  std::lock_guard lock(links_mutex_);
  removed.swap(links_);
}

void PeerLinks::clear_cooldowns() {
  std::lock_guard lock(cooldowns_mutex_);
  cooldowns_.clear();
}

std::optional<CooldownEntry> PeerLinks::cooldown(const std::string& device_id) const {
  std::lock_guard lock(cooldowns_mutex_);
  auto it = cooldowns_.find(device_id);
  if (it == cooldowns_.end()) return std::nullopt;
  return it->second;
}

void PeerLinks::set_cooldown(const std::string& device_id, CooldownEntry entry) {
  std::lock_guard lock(cooldowns_mutex_);
  cooldowns_.insert_or_assign(device_id, entry);
}

void PeerLinks::note_failed_dial(const std::string& device_id) {
  std::lock_guard lock(cooldowns_mutex_);
  auto found = cooldowns_.find(device_id);
  std::optional<CooldownEntry> before;
  if (found != cooldowns_.end()) before = found->second;
  cooldowns_.insert_or_assign(
      device_id,
      next_cooldown(before, Clock::now(), settings_.cooldown_base, settings_.cooldown_cap));
}

std::shared_ptr<util::AsyncMutex> PeerLinks::dial_lock(const std::string& device_id) {
  std::lock_guard lock(dial_locks_mutex_);
  if (dial_locks_.size() >= kDialLockPrune) {
    std::erase_if(dial_locks_, [](const auto& entry) { return entry.second.use_count() == 1; });
  }
  auto& slot = dial_locks_[device_id];
  if (!slot) slot = std::make_shared<util::AsyncMutex>(executor_);
  return slot;
}

CooldownEntry next_cooldown(std::optional<CooldownEntry> entry, Clock::time_point now,
                            nanoseconds base, nanoseconds cap) {
  CooldownEntry next = entry.value_or(CooldownEntry{});
  if (next.last_failure_at && now - *next.last_failure_at > kFailureMemory) next.failed_dials = 0;
  next.last_failure_at = now;
  const std::uint32_t n = next.failed_dials;
  next.failed_dials += 1;
  nanoseconds delay = base;
  for (std::uint32_t i = 0; i < std::min<std::uint32_t>(n, 16) && delay < cap; ++i) delay *= 2;
  delay = std::min(delay, cap);
  next.retry_at = now + std::chrono::duration_cast<Clock::duration>(delay);
  return next;
}

asio::awaitable<std::expected<std::shared_ptr<rpc::client::RpcClient>, RpcClientError>> dial_peer(
    PeerLinksPtr links, std::string device_id) {
  if (links->signed_out) co_return transport("not signed in");
  if (auto live = links->find_live_link(device_id)) co_return live->client;
  const PeerLinksSettings& settings = links->settings();
  if (settings.presence_offline && settings.presence_offline(device_id)) {
    co_return transport("peer " + device_id + ": device is offline (no recent presence)");
  }
  auto mutex = links->dial_lock(device_id);
  auto locking = mutex->lock();
  auto guard = co_await std::move(locking);
  if (auto live = links->find_live_link(device_id)) co_return live->client;
  if (auto entry = links->cooldown(device_id); entry && entry->retry_at) {
    const auto now = Clock::now();
    if (now < *entry->retry_at) {
      const auto left = std::chrono::duration_cast<std::chrono::seconds>(*entry->retry_at - now);
      co_return transport("peer " + device_id + ": unreachable (backing off after " +
                          std::to_string(entry->failed_dials) + " failed dials; retrying in ~" +
                          std::to_string(std::max<std::int64_t>(left.count(), 1)) + "s)");
    }
  }
  RpcClientError last = RpcClientError::transport("no dial attempt");
  for (int attempt = 0; attempt < kDialAttempts; ++attempt) {
    if (attempt > 0) co_await sleep_for(settings.attempt_spacing * attempt);
    auto dialing = dial_once(links, device_id);
    auto dialed = co_await std::move(dialing);
    if (!dialed) {
      last = wire(dialed.error());
      spdlog::debug("peer: dial attempt failed device={} attempt={} error={}", device_id, attempt,
                    last.display());
      continue;
    }
    std::shared_ptr<PeerLink> link = std::move(*dialed);
    links->erase_cooldown(device_id);
    if (!links->insert_link(device_id, link)) co_return transport("not signed in");
    links->tasks()->spawn(
        evict_dropped_link(device_id, link->closed, links->weak_from_this(), link.get()),
        "device room link eviction");
    spdlog::info("peer: connected via device room device={}", device_id);
    co_return link->client;
  }
  links->note_failed_dial(device_id);
  co_return std::unexpected(std::move(last));
}

asio::awaitable<void> evict_dropped_link(std::string device_id, LinkCloseWatch closed,
                                         std::weak_ptr<PeerLinks> weak, const PeerLink* identity) {
  while (!closed.borrow()) {
    const bool changed = co_await closed.changed();
    if (!changed) break;
  }
  auto links = weak.lock();
  if (!links) co_return;
  if (links->remove_link_if(device_id, identity)) {
    spdlog::info("peer: link dropped — evicting device={}", device_id);
  }
}

namespace {

// The signals the reset task has seen and not yet handled; each kind coalesces.
struct ResetSignals {
  explicit ResetSignals(asio::any_io_executor executor) : changed(executor) {}
  bool wake = false;
  bool network = false;
  bool auth = false;
  util::Notifier changed;
};

// A message and a lag notice alike raise the flag.
asio::awaitable<void> forward_signal(wake::Receiver receiver, std::shared_ptr<ResetSignals> signals,
                                     bool ResetSignals::*flag) {
  for (;;) {
    (void)co_await receiver.receive();
    signals.get()->*flag = true;
    signals->changed.notify_all();
  }
}

asio::awaitable<void> forward_auth(AuthChanges changes, std::shared_ptr<ResetSignals> signals) {
  for (;;) {
    auto waiting = changes();
    co_await std::move(waiting);
    signals->auth = true;
    signals->changed.notify_all();
  }
}

asio::awaitable<void> handle_resets(std::weak_ptr<PeerLinks> weak,
                                    std::shared_ptr<ResetSignals> signals) {
  std::mt19937 pick(std::random_device{}());
  for (;;) {
    while (!signals->wake && !signals->network && !signals->auth) co_await signals->changed.wait();
    std::vector<bool ResetSignals::*> ready;
    for (auto flag : {&ResetSignals::wake, &ResetSignals::network, &ResetSignals::auth}) {
      if (signals.get()->*flag) ready.push_back(flag);
    }
    auto chosen = ready[pick() % ready.size()];
    signals.get()->*chosen = false;
    auto links = weak.lock();
    if (!links) co_return;
    if (chosen == &ResetSignals::wake) {
      links->clear_links();
      links->clear_cooldowns();
      spdlog::info("peer: links + cooldowns cleared after wake");
    } else if (chosen == &ResetSignals::network) {
      links->clear_cooldowns();
    } else {
      auto asking = links->settings().tokens->access_token();
      auto token = co_await std::move(asking);
      if (token) {
        links->signed_out = false;
        links->clear_cooldowns();
        spdlog::info("peer: dial cooldowns cleared after token refresh");
      } else if (token.error().is_signed_out()) {
        links->signed_out = true;
        links->clear_links();
        links->clear_cooldowns();
        spdlog::info("peer: credentials removed; links closed");
      }
    }
  }
}

}  // namespace

asio::awaitable<void> reset_links(std::weak_ptr<PeerLinks> weak, wake::Receiver resume,
                                  wake::Receiver network) {
  auto signals = std::make_shared<ResetSignals>(co_await asio::this_coro::executor);
  AuthChanges changes;
  if (auto links = weak.lock()) changes = links->settings().tokens->auth_changes();
  auto waking = forward_signal(std::move(resume), signals, &ResetSignals::wake);
  auto path = forward_signal(std::move(network), signals, &ResetSignals::network);
  auto handling = handle_resets(weak, signals);
  if (changes) {
    auto auth = forward_auth(std::move(changes), signals);
    auto racing = std::move(waking) || std::move(path) || std::move(auth) || std::move(handling);
    co_await std::move(racing);
  } else {
    auto racing = std::move(waking) || std::move(path) || std::move(handling);
    co_await std::move(racing);
  }
}

}  // namespace rovedizi::device_room

/*
 * Keeps one paired computer connected and mirrors its rows into the shared peers state.
 * run_host_connection looks the host up afresh on each round, loads this device's identity, dials
 * through dial_host, hands the link to link_phase and waits before the next round. link_phase asks
 * who answered, starts four watch streams and applies their items from a single queue, so one
 * coroutine makes the changes in arrival order. Changes to a HostConnection go through publish,
 * which finds the entry by id and then publishes the hosts. The stored host list is changed apart
 * from that, through change_known_hosts.
 */
#include "engine/devices/remote_peers/connection.h"

#include <spdlog/spdlog.h>
#include <boost/asio.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/json.hpp>

#include <deque>

#include "remote/link/identity.h"
#include "rpc/watch_rows.h"
#include "util/blocking.h"
#include "util/json_fields.h"
#include "util/kept_error.h"
#include "util/time.h"

namespace rovedizi::remote_peers {
namespace asio = boost::asio;
namespace json = boost::json;
using asio::experimental::awaitable_operators::operator||;
using rpc::client::ClientStream;
using CloseReason = remote_link::CloseReason;
using util::json_fields::string_if_present;

namespace {

// A missing member, a null and a string pass; with "cursorSdkVersion":7 the whole EngineInfo reply
// is unreadable.
bool optional_string(const json::object& o, std::string_view key) {
  const auto* v = o.if_contains(key);
  return !v || v->is_null() || v->is_string();
}

// A missing list passes but, unlike in optional_string, a null does not. read_engine_info relies
// on this check when it calls get_array and get_string without testing the kinds again.
bool string_list(const json::object& o, std::string_view key) {
  const auto* v = o.if_contains(key);
  if (!v) return true;
  if (!v->is_array()) return false;
  for (const auto& e : v->get_array()) {
    if (!e.is_string()) return false;
  }
  return true;
}

// The members of each mirrored table's rows.
std::span<const rpc::watch_rows::Field> fields_of(Table table) {
  switch (table) {
    case Table::devices:
      return rpc::watch_rows::kDeviceFields;
    case Table::spaces:
      return rpc::watch_rows::kSpaceFields;
    case Table::chats:
      return rpc::watch_rows::kChatFields;
    case Table::sessions:
      return rpc::watch_rows::kSessionFields;
  }
  // Reached only by a value outside the four enumerators.
  return {};
}

// Looks the entry up each time, so no reference to it is held across a co_await. Without an entry
// the change is not run and nothing is published. The change runs before this returns, so callers
// may capture by reference.
template <class Change>
void publish(RemotePeers& peers, const std::string& host_id, Change change) {
  auto it = peers.connections.find(host_id);
  if (it == peers.connections.end()) return;
  change(it->second);
  publish_hosts(peers);
}

// set_error tells "leave the error alone" from "clear it": no error with false keeps the last text
// visible while redialling, no error with true removes it.
void publish_state(RemotePeers& peers, const std::string& host_id, HostConnectionState state,
                   std::optional<std::string> error, bool set_error) {
  publish(peers, host_id, [&](HostConnection& c) {
    c.state = state;
    if (set_error) c.error = std::move(error);
  });
}

asio::awaitable<void> record_working_address(RemotePeersPtr peers, std::string host_id,
                                             std::string address) {
  // The lambda refers to this coroutine's own parameters, which live until the awaited change is
  // done.
  auto changing = change_known_hosts(peers, [&](std::vector<KnownHost>& list) {
    auto it =
        std::find_if(list.begin(), list.end(), [&](const KnownHost& h) { return h.id == host_id; });
    if (it == list.end()) return false;
    remote_client::hosts::record_address(*it, address, unix_seconds());
    return true;
  });
  auto saved = co_await std::move(changing);
  // A failed save is only logged, because the link itself works and goes on without it.
  if (!saved && saved.error().what == HostListError::Case::Unsaved) {
    spdlog::warn("remote: couldn't save the host's address host={} error={}", host_id,
                 to_string(saved.error()));
  }
}

// Marks the host revoked in the stored list, where run_host_connection finds the flag and stops
// before dialling.
asio::awaitable<void> handle_revocation(RemotePeersPtr peers, std::string host_id) {
  auto changing = change_known_hosts(peers, [&](std::vector<KnownHost>& list) {
    auto it =
        std::find_if(list.begin(), list.end(), [&](const KnownHost& h) { return h.id == host_id; });
    if (it == list.end()) return false;
    it->revoked = true;
    return true;
  });
  (void)co_await std::move(changing);
  // Published whatever the list change returned, and after it, so the state does not run ahead of
  // the stored flag.
  publish_state(*peers, host_id, HostConnectionState::revoked, std::nullopt, true);
  browse_nearby(peers);
}

// What the stream readers of one link phase hand to the phase: each item, or the end of a
// stream, in arrival order. The phase takes them synchronously, so racing its waits never
// loses an item.
struct StreamEvents {
  explicit StreamEvents(asio::any_io_executor ex) : notifier(std::move(ex)) {}
  struct Event {
    // Index into kTables, kMethods and the streams of link_phase, which share one order.
    std::size_t stream = 0;
    std::optional<json::value> item;  // none: the stream ended
  };
  std::deque<Event> queue;
  util::Notifier notifier;
};

// Forwards items until the stream ends, then queues one empty event and returns. The stream is a
// plain pointer into link_phase's frame, so this task must not outlive it.
asio::awaitable<void> read_stream(std::size_t index, ClientStream* stream,
                                  std::shared_ptr<StreamEvents> events) {
  for (;;) {
    auto reading = stream->next();
    std::optional<json::value> item = co_await std::move(reading);
    const bool ended = !item;
    events->queue.push_back({index, std::move(item)});
    // Notified after the push, so the woken phase finds the event in the queue.
    events->notifier.notify_all();
    if (ended) co_return;
  }
}

// Looks at the value before waiting, so a reason that is already there is returned at once. When
// no more changes can come and there is still no reason, the result is a plain Closed.
asio::awaitable<CloseReason> wait_close(util::WatchReceiver<std::optional<CloseReason>> closed) {
  while (!closed.borrow()) {
    const bool more = co_await closed.changed();
    if (!more) break;
  }
  if (closed.borrow()) co_return *closed.borrow();
  co_return CloseReason{CloseReason::Kind::Closed, {}};
}

// Gives the close reason a limited time to arrive after a stream has ended; past the limit the end
// counts as a plain Closed.
asio::awaitable<CloseReason> wait_close_within(
    util::WatchReceiver<std::optional<CloseReason>> closed, std::chrono::seconds limit) {
  asio::steady_timer timer(co_await asio::this_coro::executor, limit);
  // The operator cancels whichever side loses; index 0 is the close reason, index 1 the timer.
  auto raced = co_await (wait_close(closed) || timer.async_wait(asio::use_awaitable));
  if (raced.index() == 0) co_return std::get<0>(raced);
  co_return CloseReason{CloseReason::Kind::Closed, {}};
}

// connected tells run_host_connection whether a connected state was published and has to be taken
// back.
struct PhaseEnd {
  CloseReason reason;
  bool connected = false;  // the phase got past its setup
};

// kTables and kMethods run in parallel: index 2 is chats in one and "WatchChats" in the other.
// Reordering one alone would put rows in the wrong table.
constexpr Table kTables[] = {Table::devices, Table::spaces, Table::chats, Table::sessions};
constexpr std::string_view kMethods[] = {"WatchDevices", "WatchSpaces", "WatchChats",
                                         "WatchSessions"};

// Runs one link from the first question to its end. It takes the link by value, so the link stays
// alive as long as the phase runs.
asio::awaitable<PhaseEnd> link_phase(RemotePeersPtr peers, std::string host_id, KnownHost host,
                                     RemoteLink link, std::string address) {
  auto client = link.client;
  std::optional<EngineInfoRead> info;
  {
    auto calling = client->call_remote("EngineInfo", json::object{});
    auto reply = co_await std::move(calling);
    // Only a closed connection ends the phase here, with the close reason, which may be a
    // revocation. After another failure info stays empty and device_row falls back on the remote
    // row.
    if (!reply && reply.error().connection_failed() &&
        reply.error().kind() == rpc::RpcClientError::Kind::Closed) {
      auto waiting = wait_close(link.closed);
      co_return PhaseEnd{co_await std::move(waiting), false};
    }
    if (reply) info = read_engine_info(*reply);
  }
  // Rows are filed under host_id, so an answer under another id ends the phase before anything is
  // published.
  if (info && info->device_id != host_id) {
    spdlog::warn("remote: paired host answered with another device id host={}", host_id);
    co_return PhaseEnd{CloseReason{CloseReason::Kind::Closed, {}}, false};
  }
  // Declared before the reader tracker and so destroyed after it; the readers hold pointers into
  // this array.
  std::optional<ClientStream> streams[4];
  for (std::size_t i = 0; i < 4; ++i) {
    auto starting = client->start_call(std::string(kMethods[i]), json::object{});
    auto started = co_await std::move(starting);
    if (!started) {
      co_return PhaseEnd{CloseReason{CloseReason::Kind::Failed,
                                     LinkError::websocket(util::KeptError(started.error()))},
                         false};
    }
    streams[i].emplace(std::move(*started));
  }
  // Published only once all four calls have started. The device row from an earlier link, if there
  // is one, supplies platform and version until WatchDevices delivers.
  publish(*peers, host_id, [&](HostConnection& c) {
    c.state = HostConnectionState::connected;
    c.address = address;
    c.error.reset();
    c.client = client;
    c.device = device_row(host, c.device, info, std::chrono::system_clock::now());
  });

  std::optional<Row> remote_row;
  auto executor = co_await asio::this_coro::executor;
  auto events = std::make_shared<StreamEvents>(executor);
  // The readers end with the phase: the tracker cancels them when it goes.
  util::TaskTracker readers(executor);
  for (std::size_t i = 0; i < 4; ++i)
    readers.spawn(read_stream(i, &*streams[i], events), "remote mirror stream");
  asio::steady_timer ticker(executor);
  // The due time is absolute and kept outside the timer, so frequent stream items, which make the
  // timer be set again, cannot push the tick back.
  auto tick_due = std::chrono::steady_clock::now() + kLastSeenTick;
  for (;;) {
    // Checked before the queue, so once a close reason is there, items still queued are left
    // unread.
    if (link.closed.borrow()) co_return PhaseEnd{*link.closed.borrow(), true};
    if (std::chrono::steady_clock::now() >= tick_due) {
      // Steps from the due time and not from now: a tick handled at 20.3 s leaves the next one at
      // 40 s.
      tick_due += kLastSeenTick;
      publish(*peers, host_id, [](HostConnection& c) {
        if (c.device) {
          c.device->insert_or_assign("lastSeenAt",
                                     util::format_rfc3339_utc(std::chrono::system_clock::now()));
        }
      });
      continue;
    }
    // Waits only on an empty queue. A wake-up carries no item, so the loop starts over and looks
    // at the close reason, the clock and the queue again.
    if (events->queue.empty()) {
      ticker.expires_at(tick_due);
      auto closing = link.closed.changed();
      auto woke = co_await (events->notifier.wait() || std::move(closing) ||
                            ticker.async_wait(asio::use_awaitable));
      // A closed notice without a reason still ends the link.
      if (woke.index() == 1 && !std::get<1>(woke) && !link.closed.borrow())
        co_return PhaseEnd{CloseReason{CloseReason::Kind::Closed, {}}, true};
      continue;
    }
    StreamEvents::Event event = std::move(events->queue.front());
    events->queue.pop_front();
    const std::size_t i = event.stream;
    std::optional<json::value> item = std::move(event.item);
    if (!item) {
      // A stream the computer refused (an err frame, such as a missing scope) leaves its table
      // empty and the link up; reconnecting would only be refused again.
      const auto error = streams[i]->error();
      if (error && !error->connection_failed()) {
        const Table table = kTables[i];
        // Spaces and chats are kept while a host is offline, so rows from an earlier link may
        // still be here and must go. A refused WatchDevices leaves the device row made at setup.
        publish(*peers, host_id, [&](HostConnection& c) {
          if (table == Table::spaces) c.spaces.clear();
          if (table == Table::chats) c.chats.clear();
          if (table == Table::sessions) c.sessions.clear();
        });
        continue;
      }
      // The stream may end just before the close reason arrives, so the reason gets
      // kStreamEndGrace, 2 s, to show up.
      auto waiting = wait_close_within(link.closed, kStreamEndGrace);
      co_return PhaseEnd{co_await std::move(waiting), true};
    }
    if (kTables[i] == Table::devices) {
      if (!item->is_array()) continue;
      // Serves only as a check: the loop below reads the item itself and relies on each element
      // being an object.
      auto rows = read_rows(Table::devices, *item, "");
      if (!rows) continue;
      // An item without the computer's own row drops the earlier one, and platform falls back to
      // "unknown".
      remote_row.reset();
      for (const auto& row : item->get_array()) {
        if (string_if_present(row.get_object(), "id") == host_id) {
          remote_row = row.get_object();
          break;
        }
      }
      publish(*peers, host_id, [&](HostConnection& c) {
        c.device = device_row(host, remote_row, info, std::chrono::system_clock::now());
      });
      continue;
    }
    auto rows = read_rows(kTables[i], *item, host_id);
    // An item replaces its whole table; an unreadable one is skipped and the previous rows stay.
    if (!rows) continue;
    publish(*peers, host_id, [&](HostConnection& c) {
      if (kTables[i] == Table::spaces) c.spaces = std::move(*rows);
      if (kTables[i] == Table::chats) c.chats = std::move(*rows);
      if (kTables[i] == Table::sessions) c.sessions = std::move(*rows);
    });
  }
}

}  // namespace

std::chrono::seconds next_backoff(std::chrono::seconds delay) {
  if (delay >= kMaxBackoff) return delay;
  return std::min(delay * 2, kMaxBackoff);
}

asio::awaitable<std::expected<Dialled, LinkError>> dial_host(Dialer dialer,
                                                             std::vector<std::string> stored,
                                                             std::vector<std::string> nearby,
                                                             remote_link::RemoteIdentity identity,
                                                             remote_link::Key32 host_key) {
  // Returned as it is only when there is no stored address and no nearby one answers.
  LinkError current = LinkError::websocket("no address to dial");
  for (const auto& address : stored) {
    auto dialling = dialer(address, identity, host_key);
    auto dialled = co_await std::move(dialling);
    if (dialled) co_return Dialled{std::move(*dialled), address};
    current = dialled.error();
    if (!remote_client::unreachable(current)) co_return std::unexpected(current);
  }
  for (const auto& address : nearby) {
    auto dialling = dialer(address, identity, host_key);
    auto dialled = co_await std::move(dialling);
    if (dialled) co_return Dialled{std::move(*dialled), address};
    // A nearby failure of whatever kind is only logged: the loop goes on, and the error returned
    // remains that of the last stored address.
    spdlog::info("remote: advertised address failed addr={} error={}", address,
                 dialled.error().display());
  }
  co_return std::unexpected(current);
}

std::optional<EngineInfoRead> read_engine_info(const json::value& reply) {
  if (!reply.is_object()) return std::nullopt;
  const auto& o = reply.get_object();
  auto device = string_if_present(o, "deviceId");
  auto scope = string_if_present(o, "workspaceScope");
  if (!device || !scope) return std::nullopt;
  // The scope is checked but not kept in the result.
  if (*scope != "local" && *scope != "synced" && *scope != "development") return std::nullopt;
  if (!string_list(o, "capabilities") || !optional_string(o, "cursorSdkVersion"))
    return std::nullopt;
  EngineInfoRead out;
  out.device_id = std::move(*device);
  if (const auto* caps = o.if_contains("capabilities")) {
    for (const auto& c : caps->get_array()) out.capabilities.emplace_back(c.get_string());
  }
  out.cursor_sdk_version = string_if_present(o, "cursorSdkVersion");
  return out;
}

std::optional<Rows> read_rows(Table table, const json::value& item, std::string_view host_id) {
  auto rows = rpc::watch_rows::read_rows(item, fields_of(table), "row");
  if (!rows) return std::nullopt;
  // Device rows are not filtered by host_id; link_phase picks the matching "id" itself.
  if (table == Table::devices) return std::move(*rows);
  // Filtering comes after all rows were read, so a bad row of another device also makes the item
  // unreadable. A row without deviceId differs from host_id and is dropped.
  std::erase_if(*rows,
                [&](const Row& row) { return string_if_present(row, "deviceId") != host_id; });
  return std::move(*rows);
}

Row device_row(const KnownHost& host, const std::optional<Row>& remote,
               const std::optional<EngineInfoRead>& info,
               std::chrono::system_clock::time_point now) {
  Row o;
  o["id"] = host.id;
  o["name"] = host.name;
  o["platform"] = remote ? string_if_present(*remote, "platform").value_or("unknown") : "unknown";
  o["lastSeenAt"] = util::format_rfc3339_utc(now);
  // paired_at counts seconds since the Unix epoch: 1700000000 gives 2023-11-14T22:13:20Z.
  o["createdAt"] = util::format_rfc3339_utc(std::chrono::system_clock::time_point(
      std::chrono::seconds(static_cast<std::int64_t>(host.paired_at))));
  if (remote) {
    if (auto version = string_if_present(*remote, "version")) o["version"] = *version;
  }
  std::optional<std::string> cursor = info ? info->cursor_sdk_version : std::nullopt;
  if (!cursor && remote) cursor = string_if_present(*remote, "cursorSdkVersion");
  if (cursor) o["cursorSdkVersion"] = *cursor;
  json::array capabilities;
  // A readable EngineInfo wins even when its list is empty; the row's list counts only when there
  // is no info.
  if (info) {
    for (const auto& c : info->capabilities) capabilities.emplace_back(c);
  } else if (remote) {
    if (const auto* caps = remote->if_contains("capabilities"); caps && caps->is_array())
      capabilities = caps->get_array();
  }
  capabilities.emplace_back(kDirectLinkCapability);
  o["capabilities"] = std::move(capabilities);
  return o;
}

// Runs until the host leaves the list, the list has a load error, or the host is revoked. Other
// failures lead to a wait and another round.
asio::awaitable<void> run_host_connection(RemotePeersPtr peers, std::string host_id,
                                          std::shared_ptr<Wake> wake) {
  std::chrono::seconds backoff = kFirstBackoff;
  for (;;) {
    // Read again each round, so a changed address list or a revocation takes effect at the next
    // dial.
    auto host = known_host(*peers, host_id);
    if (!host || peers->store.load_error) co_return;
    if (host->revoked) {
      publish_state(*peers, host_id, HostConnectionState::revoked, std::nullopt, false);
      co_return;
    }
    publish_state(*peers, host_id, HostConnectionState::connecting, std::nullopt, false);
    auto loading = util::run_blocking(
        [dir = peers->data_dir] { return remote_link::identity::load_or_create(dir); });
    auto identity = co_await std::move(loading);
    if (!identity) {
      publish_state(*peers, host_id, HostConnectionState::offline, identity.error().display(),
                    true);
      // The continue below skips the doubling. A dial failing in the next round also waits 60 s,
      // since next_backoff leaves 60 as it is.
      backoff = kIdentityBackoff;
      auto waiting = wait_or_wake(backoff, wake);
      co_await std::move(waiting);
      continue;
    }
    // Where the computer is seen on the local network besides its recorded addresses.
    std::vector<std::string> nearby = nearby_addresses(peers->nearby, *host);
    auto dialling = dial_host(peers->dialer, host->addrs, nearby, *identity, host->host_key);
    auto dialled = co_await std::move(dialling);
    if (!dialled) {
      // A close while dialling is taken as a refusal. Its 300 s also hold for later failed dials,
      // until one succeeds.
      if (dialled.error().kind == LinkError::Kind::Closed) {
        publish_state(*peers, host_id, HostConnectionState::refused, std::string(kRefusedText),
                      true);
        backoff = kRefusedBackoff;
      } else {
        publish_state(*peers, host_id, HostConnectionState::offline, dialled.error().display(),
                      true);
      }
    } else {
      // A successful dial starts the delays over: 1 s after the link ends, then 2 s if the next
      // dial fails.
      backoff = kFirstBackoff;
      auto recording = record_working_address(peers, host_id, dialled->address);
      co_await std::move(recording);
      auto phasing = link_phase(peers, host_id, *host, std::move(dialled->link), dialled->address);
      PhaseEnd ended = co_await std::move(phasing);
      spdlog::info("remote: link to paired host ended host={} end={}", host_id,
                   ended.reason.display());
      if (ended.connected) {
        // Sessions go with the link, while spaces and chats stay visible offline. The client is
        // released because its link has ended.
        publish(*peers, host_id, [](HostConnection& c) {
          c.state = HostConnectionState::offline;
          c.address.reset();
          c.client.reset();
          if (c.device) {
            c.device->insert_or_assign("lastSeenAt",
                                       util::format_rfc3339_utc(std::chrono::system_clock::now()));
          }
          c.sessions.clear();
        });
      }
      // Handled after the offline state, so revoked is the last state published, and also for a
      // link that ended during setup.
      if (ended.reason.kind == CloseReason::Kind::Revoked) {
        auto revoking = handle_revocation(peers, host_id);
        co_await std::move(revoking);
        co_return;
      }
    }
    auto waiting = wait_or_wake(backoff, wake);
    co_await std::move(waiting);
    backoff = next_backoff(backoff);
  }
}

}  // namespace rovedizi::remote_peers

/*
 * Holds the state of the paired computers and publishes it to watchers. The saved list lives in
 * store.hosts and the live side in connections, keyed by host id; publish_hosts combines the two
 * into the host list and the mirror of remote rows. load fills the store and publishes it, start
 * opens the connections, and shutdown ends them. Edits to the saved list here go through
 * change_known_hosts, which writes the file before it touches memory, and the callers publish
 * afterwards.
 */
#include "engine/devices/remote_peers/peers.h"

#include <spdlog/spdlog.h>
#include <boost/asio.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/json.hpp>

#include "engine/devices/remote_peers/connection.h"
#include "remote/link/identity.h"
#include "remote/link_host/store.h"
#include "util/blocking.h"

namespace rovedizi::remote_peers {
namespace asio = boost::asio;
namespace json = boost::json;

namespace {

// Without a connection the row reads offline and has no address or error. A revoked mark in the
// saved record wins over the live state, so a host still marked connected is shown as revoked.
RemoteHostRow row_of(const KnownHost& host, const HostConnection* connection) {
  RemoteHostRow row;
  row.id = host.id;
  row.name = host.name;
  row.fingerprint = remote_link::identity::fingerprint(host.host_key);
  row.addresses = host.addrs;
  row.scopes = host.scopes;
  row.paired_at = host.paired_at;
  row.last_connected_at = host.last_connected_at;
  row.state = connection ? connection->state : HostConnectionState::offline;
  if (host.revoked) row.state = HostConnectionState::revoked;
  if (connection) {
    row.address = connection->address;
    row.error = connection->error;
  }
  return row;
}

// Points into peers.connections, so the result must not be kept once that entry may have been
// erased. Null means there is no entry for the id.
const HostConnection* connection_of(const RemotePeers& peers, std::string_view id) {
  auto it = peers.connections.find(std::string(id));
  return it == peers.connections.end() ? nullptr : &it->second;
}

// A missing key and a value that isn't text both give nullopt. Comparing nullopt with an id is
// false, so rows without a usable id never match in the lookups below.
std::optional<std::string> text_member(const Row& row, std::string_view key) {
  const auto* v = row.if_contains(key);
  if (!v || !v->is_string()) return std::nullopt;
  return std::string(v->get_string());
}

// The first row with this id, scanning computers in known-host order.
const Row* mirrored_row(const RemotePeers& peers, Rows HostConnection::*table,
                        std::string_view id) {
  // If two computers mirror a row with the same id, the one earlier in the saved list wins.
  // Connections whose host is not in that list are not searched.
  for (const auto& host : peers.store.hosts) {
    const auto* connection = connection_of(peers, host.id);
    if (!connection) continue;
    for (const auto& row : connection->*table) {
      if (text_member(row, "id") == id) return &row;
    }
  }
  return nullptr;
}

// The deviceId of that row.
std::optional<std::string> mirrored_host(const RemotePeers& peers, Rows HostConnection::*table,
                                         std::string_view id) {
  // The id is taken from the row itself, not from the connection that holds it, so a row without a
  // text deviceId gives nullopt even though it was found.
  const Row* row = mirrored_row(peers, table, id);
  return row ? text_member(*row, "deviceId") : std::nullopt;
}

// Ends the running side but leaves the entry with its state and rows in place. A task value of 0
// means none, so calling this twice is harmless.
void end_connection(RemotePeers& peers, HostConnection& connection) {
  if (connection.task) peers.tasks.cancel_task(connection.task);
  connection.task = 0;
  connection.client.reset();
}

}  // namespace

std::string_view state_word(HostConnectionState state) {
  switch (state) {
    case HostConnectionState::connecting:
      return "connecting";
    case HostConnectionState::connected:
      return "connected";
    case HostConnectionState::offline:
      return "offline";
    case HostConnectionState::refused:
      return "refused";
    case HostConnectionState::revoked:
      return "revoked";
  }
  return "offline";
}

// Unset optional values are left out of the object instead of being written as null, so a reader
// has to treat lastConnectedAt, address and error as possibly absent.
json::object host_row_json(const RemoteHostRow& row) {
  json::object o;
  o["id"] = row.id;
  o["name"] = row.name;
  o["fingerprint"] = row.fingerprint;
  json::array addresses;
  for (const auto& a : row.addresses) addresses.emplace_back(a);
  o["addresses"] = std::move(addresses);
  o["scopes"] = link_host::store::scope_names(row.scopes);
  o["pairedAt"] = row.paired_at;
  if (row.last_connected_at) o["lastConnectedAt"] = *row.last_connected_at;
  o["state"] = state_word(row.state);
  if (row.address) o["address"] = *row.address;
  if (row.error) o["error"] = *row.error;
  return o;
}

// host_saves, tasks and the watches are built from the executor member and not from options, so
// that member must be declared ahead of them. The mirror starts as an empty Mirror rather than a
// null pointer, because publish_hosts dereferences the current value when it compares.
RemotePeers::RemotePeers(PeersOptions options, remote_client::KnownHostStore loaded)
    : executor(options.executor),
      data_dir(std::move(options.data_dir)),
      device_id(std::move(options.device_id)),
      device_name(std::move(options.device_name)),
      platform(std::move(options.platform)),
      app_version(std::move(options.app_version)),
      store(std::move(loaded)),
      host_saves(executor),
      dialer([](std::string address, remote_link::RemoteIdentity identity, remote_link::Key32 key) {
        return remote_client::dial(std::move(address), identity, key);
      }),
      tasks(executor),
      host_list(util::make_watch<std::vector<RemoteHostRow>>(executor, {}).sender),
      mirror(util::make_watch<MirrorView>(executor, std::make_shared<const Mirror>()).sender),
      nearby_list(util::make_watch<std::vector<NearbyHostRow>>(executor, {}).sender) {}

RemotePeers::~RemotePeers() = default;

RemotePeersPtr load(PeersOptions options) {
  // Has to read data_dir before options is moved into the constructor on the next line.
  auto store = remote_client::hosts::load(options.data_dir);
  auto peers = std::make_shared<RemotePeers>(std::move(options), std::move(store));
  publish_hosts(*peers);
  return peers;
}

void start(const RemotePeersPtr& peers) {
  if (peers->started || peers->stopped) return;
  // Set before the loop, because ensure_connection returns at once while started is false. A
  // second start, or one after shutdown, does nothing.
  peers->started = true;
  for (const auto& host : peers->store.hosts) ensure_connection(peers, host.id);
  browse_nearby(peers);
}

asio::awaitable<void> shutdown(RemotePeersPtr peers) {
  // Set first, so that start and ensure_connection refuse to open new connections while the
  // existing ones are being ended. The wait is limited to five seconds; if tasks are still running
  // after that, a warning is logged and the watches are closed regardless.
  peers->stopped = true;
  stop_browsing(*peers);
  peers->tasks.close();
  peers->tasks.cancel();
  for (auto& [id, connection] : peers->connections) connection.client.reset();
  const bool ended = co_await peers->tasks.wait_for(std::chrono::seconds(5));
  if (!ended) spdlog::warn("remote: paired-computer connections still running at shutdown");
  peers->host_list.close();
  peers->mirror.close();
  peers->nearby_list.close();
}

// Rebuilds the rows and the mirror from scratch, in saved-list order, so call it after a change to
// the hosts or their connections. If the list couldn't be loaded, both come out empty.
void publish_hosts(RemotePeers& peers) {
  std::vector<RemoteHostRow> rows;
  Mirror next;
  if (!peers.store.load_error) {
    for (const auto& host : peers.store.hosts) {
      const auto* connection = connection_of(peers, host.id);
      rows.push_back(row_of(host, connection));
      if (!connection) continue;
      if (connection->device) next.devices.push_back(*connection->device);
      next.spaces.insert(next.spaces.end(), connection->spaces.begin(), connection->spaces.end());
      next.chats.insert(next.chats.end(), connection->chats.begin(), connection->chats.end());
      next.sessions.insert(next.sessions.end(), connection->sessions.begin(),
                           connection->sessions.end());
    }
  }
  // Each value is sent only if it differs from the current one, so publishing without a change
  // doesn't disturb watchers. A changed mirror goes out as a new shared object, which leaves a
  // reader's earlier view intact.
  if (rows != peers.host_list.borrow()) peers.host_list.send(std::move(rows));
  if (next != *peers.mirror.borrow())
    peers.mirror.send(std::make_shared<const Mirror>(std::move(next)));
  // Recomputed here as well, because pairing or removing a computer affects which nearby rows are
  // marked as paired.
  auto nearby = nearby_rows(peers);
  if (nearby != peers.nearby_list.borrow()) peers.nearby_list.send(std::move(nearby));
}

std::optional<KnownHost> known_host(const RemotePeers& peers, std::string_view id) {
  if (const auto* host = remote_client::hosts::find_by_id(peers.store.hosts, id)) return *host;
  return std::nullopt;
}

std::string to_string(const HostListError& error) {
  if (error.what == HostListError::Case::Unsaved) return error.save_error.display();
  return "the paired-computer list can't be read, so it won't be changed: " + error.load_error;
}

// Gives a copy to edit, so an unfinished change is not visible in the store. It refuses when
// loading failed, because saving would replace a file whose contents are unknown.
std::expected<std::vector<KnownHost>, HostListError> hosts_for_change(const RemotePeers& peers) {
  if (peers.store.load_error)
    return std::unexpected(
        HostListError{HostListError::Case::Unreadable, *peers.store.load_error, {}});
  return peers.store.hosts;
}

void ensure_connection(const RemotePeersPtr& peers, const std::string& id) {
  if (!peers->started || peers->stopped) return;
  auto [it, created] = peers->connections.try_emplace(id);
  auto& connection = it->second;
  // Created once per entry and kept over restarts, so a wake flagged while no task was waiting
  // still reaches the next one.
  if (created) connection.wake = std::make_shared<Wake>(peers->executor);
  // Calling this for a host that already has a task restarts it; record relies on that to make a
  // repeated pairing take up the new key and addresses.
  end_connection(*peers, connection);
  connection.task =
      peers->tasks.spawn(run_host_connection(peers, id, connection.wake), "remote host connection");
}

asio::awaitable<std::expected<bool, HostListError>> change_known_hosts(RemotePeersPtr peers,
                                                                       HostsChange change) {
  auto locking = peers->host_saves.lock();
  // Held until the coroutine returns. Otherwise two changes could both start from the list [x],
  // save [x, a] and [x, b], and lose one of the additions.
  util::AsyncMutex::Guard saving = co_await std::move(locking);
  auto list = hosts_for_change(*peers);
  if (!list) co_return std::unexpected(list.error());
  // Runs after an await, so whatever the change captures by reference must live until the result
  // is in; the callers here await it in the same frame. Returning false means there is nothing to
  // save, and the file stays untouched.
  if (!change(*list)) co_return false;
  // Copies the path and the list so that the blocking write doesn't read peers while other
  // coroutines may be changing it.
  auto job = [path = peers->store.path, hosts = *list] {
    return remote_client::hosts::write_known_hosts(path, hosts);
  };
  auto writing = util::run_blocking(job);
  auto written = co_await std::move(writing);
  if (!written)
    co_return std::unexpected(
        HostListError{HostListError::Case::Unsaved, {}, std::move(written.error())});
  // Reached only after a successful write, so a failed save leaves the list in memory as it was.
  peers->store.hosts = std::move(*list);
  co_return true;
}

asio::awaitable<std::expected<bool, HostListError>> remove_host(RemotePeersPtr peers,
                                                                std::string id) {
  auto changing = change_known_hosts(peers, [&id](std::vector<KnownHost>& list) {
    return std::erase_if(list, [&](const KnownHost& h) { return h.id == id; }) > 0;
  });
  auto removed = co_await std::move(changing);
  // Only an error stops here. For an unknown id the result is false, but a leftover connection is
  // still ended and erased.
  if (!removed) co_return removed;
  if (auto it = peers->connections.find(id); it != peers->connections.end()) {
    // Must precede the erase, because the task id needed for cancelling is stored in the entry.
    end_connection(*peers, it->second);
    peers->connections.erase(it);
  }
  publish_hosts(*peers);
  browse_nearby(peers);
  co_return removed;
}

asio::awaitable<std::expected<bool, HostListError>> rename_known_host(RemotePeersPtr peers,
                                                                      std::string id,
                                                                      std::string name) {
  auto cleaned = remote_link::sanitize_name(name, 64);
  auto changing = change_known_hosts(peers, [&](std::vector<KnownHost>& list) {
    auto it =
        std::find_if(list.begin(), list.end(), [&](const KnownHost& h) { return h.id == id; });
    // An unknown id and a name with nothing usable left after cleaning both count as no change, so
    // the caller gets false and no file is written.
    if (!cleaned || it == list.end()) return false;
    it->name = *cleaned;
    return true;
  });
  auto renamed = co_await std::move(changing);
  if (!renamed || !*renamed) co_return renamed;
  // The mirrored device row carries its own copy of the name. Updating it lets publish_hosts show
  // the new name at once, without the remote computer having to send the row again.
  if (auto c = peers->connections.find(id); c != peers->connections.end() && c->second.device) {
    c->second.device->insert_or_assign("name", *cleaned);
  }
  publish_hosts(*peers);
  co_return true;
}

std::optional<std::string> mirrored_chat_host(const RemotePeers& peers, std::string_view chat_id) {
  return mirrored_host(peers, &HostConnection::chats, chat_id);
}

std::optional<std::string> mirrored_space_host(const RemotePeers& peers,
                                               std::string_view space_id) {
  return mirrored_host(peers, &HostConnection::spaces, space_id);
}

// Returns a copy, since mirrored_row points into a connection's table, which may change later.
std::optional<Row> mirrored_chat(const RemotePeers& peers, std::string_view chat_id) {
  const Row* row = mirrored_row(peers, &HostConnection::chats, chat_id);
  return row ? std::optional<Row>(*row) : std::nullopt;
}

std::optional<Row> mirrored_space(const RemotePeers& peers, std::string_view space_id) {
  const Row* row = mirrored_row(peers, &HostConnection::spaces, space_id);
  return row ? std::optional<Row>(*row) : std::nullopt;
}

// Reads the published mirror and not the connections, so it reflects the last publish_hosts. The
// first matching id decides, even if that row has no text name.
std::optional<std::string> mirrored_device_name(const RemotePeers& peers, std::string_view id) {
  for (const auto& row : peers.mirror.borrow()->devices) {
    if (text_member(row, "id") == id) return text_member(row, "name");
  }
  return std::nullopt;
}

// Null covers both an unknown id and a connection that has no client at the moment. The shared
// pointer keeps the client alive for the caller even if the connection drops it meanwhile.
std::shared_ptr<rpc::client::RpcClient> live_link(const RemotePeers& peers, std::string_view id) {
  const auto* connection = connection_of(peers, id);
  return connection ? connection->client : nullptr;
}

std::string describe_unreachable(const RemotePeers& peers, std::string_view id) {
  const auto* host = remote_client::hosts::find_by_id(peers.store.hosts, id);
  // Falls back to the id when the host is unknown or its name is empty, so the sentence always has
  // a subject.
  const std::string name = host && !host->name.empty() ? host->name : std::string(id);
  const auto* connection = connection_of(peers, id);
  if (connection && connection->state == HostConnectionState::revoked)
    return name + " no longer accepts this computer";
  if (connection && connection->state == HostConnectionState::refused)
    return name + " refused the connection";
  return name + " is offline (Direct Link)";
}

asio::awaitable<void> wait_or_wake(std::chrono::steady_clock::duration delay,
                                   std::shared_ptr<Wake> wake) {
  using asio::experimental::awaitable_operators::operator||;
  // A wake that came while nobody was waiting is remembered only in this flag; the notifier alone
  // would miss it. It is used up here, and the delay is skipped.
  if (wake->pending) {
    wake->pending = false;
    co_return;
  }
  asio::steady_timer timer(co_await asio::this_coro::executor, delay);
  auto waking = wake->notifier.wait();
  auto timing = timer.async_wait(asio::use_awaitable);
  // Whichever finishes first cancels the other. The flag is then cleared, so that the wake which
  // ended this wait doesn't cut the next one short as well.
  co_await (std::move(waking) || std::move(timing));
  wake->pending = false;
}

std::uint64_t unix_seconds() {
  const auto since = std::chrono::system_clock::now().time_since_epoch();
  const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(since).count();
  // A clock set before 1970 gives a negative count, and casting -1 to an unsigned type would yield
  // 18446744073709551615, so it is held at 0.
  return seconds < 0 ? 0 : static_cast<std::uint64_t>(seconds);
}

}  // namespace rovedizi::remote_peers

#pragma once

// This device as a client of paired computers: the known-host list (`remote/paired-hosts.json`),
// one connection per known host that keeps a Direct Link up and mirrors the computer's devices,
// spaces, chats and sessions, and the published lists the remote-host methods, the merged
// Watch streams and the dispatcher's routing read.
//
// Engine-thread object: every field is read and changed on the engine's executor, and every
// change below happens between two awaits, so the sections the peers' lock would guard are
// never interleaved. Connection and pairing tasks belong to `tasks`; `shutdown` cancels them.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/json/object.hpp>

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "engine/devices/remote_peers/nearby.h"
#include "remote/client/client.h"
#include "remote/client/hosts.h"
#include "util/async_mutex.h"
#include "util/notifier.h"
#include "util/task_tracker.h"
#include "util/watch.h"

namespace rovedizi::remote_peers {

using remote_client::KnownHost;
using remote_client::LinkError;
using remote_client::RemoteLink;

enum class HostConnectionState : std::uint8_t { connecting, connected, offline, refused, revoked };
std::string_view state_word(HostConnectionState state);

// A row a paired computer's Watch stream sent, kept as its JSON object.
using Row = boost::json::object;
using Rows = std::vector<Row>;

// The rows of every paired computer, in known-host order.
struct Mirror {
  Rows devices;
  Rows spaces;
  Rows chats;
  Rows sessions;
  bool operator==(const Mirror&) const = default;
};
using MirrorView = std::shared_ptr<const Mirror>;

// A one-permit wake: a wake given while nobody waits is kept and ends the next wait at once.
struct Wake {
  explicit Wake(boost::asio::any_io_executor executor) : notifier(std::move(executor)) {}
  void give() {
    pending = true;
    notifier.notify_all();
  }
  bool pending = false;
  util::Notifier notifier;
};

struct HostConnection {
  Rows spaces;
  Rows chats;
  Rows sessions;
  std::optional<Row> device;
  std::optional<std::string> address;
  std::optional<std::string> error;
  std::shared_ptr<Wake> wake;
  util::TaskTracker::TaskId task = 0;
  std::shared_ptr<rpc::client::RpcClient> client;
  HostConnectionState state = HostConnectionState::connecting;
};

struct RemoteHostRow {
  std::string id;
  std::string name;
  std::string fingerprint;
  std::vector<std::string> addresses;
  remote_link::RemoteScopeSet scopes;
  std::uint64_t paired_at = 0;
  std::optional<std::uint64_t> last_connected_at;
  HostConnectionState state = HostConnectionState::offline;
  std::optional<std::string> address;
  std::optional<std::string> error;
  bool operator==(const RemoteHostRow&) const = default;
};
boost::json::object host_row_json(const RemoteHostRow& row);

// The dial the connections use; tests put a fake in its place.
using Dialer = std::function<boost::asio::awaitable<std::expected<RemoteLink, LinkError>>(
    std::string address, remote_link::RemoteIdentity identity, remote_link::Key32 host_key)>;

struct PeersOptions {
  boost::asio::any_io_executor executor;
  std::filesystem::path data_dir;
  std::string device_id;
  std::string device_name;  // sent when pairing
  std::string platform;     // sent when pairing
  std::string app_version = "0.4.0";
};

class RemotePeers : public std::enable_shared_from_this<RemotePeers> {
 public:
  explicit RemotePeers(PeersOptions options, remote_client::KnownHostStore store);
  ~RemotePeers();

  // Constant after construction.
  const boost::asio::any_io_executor executor;
  const std::filesystem::path data_dir;
  const std::string device_id;
  const std::string device_name;
  const std::string platform;
  const std::string app_version;

  // Changed on the engine thread only.
  remote_client::KnownHostStore store;
  // Held by each change of the known-host list from reading the list until its file is
  // written and it is the store's (change_known_hosts), so changes land in the order they came.
  util::AsyncMutex host_saves;
  std::map<std::string, HostConnection> connections;
  bool started = false;
  bool stopped = false;
  Dialer dialer;
  // The connection tasks, the pairing tasks and the nearby follow task.
  util::TaskTracker tasks;
  // The local-network browse (nearby.h): the latest nearby list, the running browse and the
  // number of open WatchNearbyHosts streams.
  std::vector<NearbyHost> nearby;
  std::unique_ptr<NearbyBrowse> browse;
  std::size_t nearby_watchers = 0;

  // The published lists: the remote-host list and the mirror of every computer's rows.
  util::WatchSender<std::vector<RemoteHostRow>> host_list;
  util::WatchSender<MirrorView> mirror;
  util::WatchSender<std::vector<NearbyHostRow>> nearby_list;
};

using RemotePeersPtr = std::shared_ptr<RemotePeers>;

// Blocking: reads the known-host file (an unreadable one is logged and leaves the list empty
// and unchangeable) and publishes the host list.
RemotePeersPtr load(PeersOptions options);

// Once per process: starts one connection per known host, then browsing when it is wanted.
void start(const RemotePeersPtr& peers);
// Stops browsing, cancels every connection and pairing task and waits a bounded time; the
// published lists close.
boost::asio::awaitable<void> shutdown(RemotePeersPtr peers);

// Rebuilds the host list, the mirror and the nearby list, telling readers only when they
// changed.
void publish_hosts(RemotePeers& peers);

std::optional<KnownHost> known_host(const RemotePeers& peers, std::string_view id);
// Why the known-host list was not changed: it could not be read at start (`load_error`, the
// store's reason), or saving it failed (`save_error`).
struct HostListError {
  enum class Case { Unreadable, Unsaved };
  Case what = Case::Unreadable;
  std::string load_error;
  LinkError save_error;
};
// "the paired-computer list can't be read, so it won't be changed: " + load_error, or the save
// error's own text.
std::string to_string(const HostListError& error);

// The known-host list to change, or the refusal while the file could not be read at start.
std::expected<std::vector<KnownHost>, HostListError> hosts_for_change(const RemotePeers& peers);

// Starts, or restarts, the connection of one known host (nothing before `start`).
void ensure_connection(const RemotePeersPtr& peers, const std::string& id);
// Edits the known-host list in place; false when there is nothing to save.
using HostsChange = std::function<bool(std::vector<KnownHost>& hosts)>;
// Changes the known-host list, one change at a time in the order they were asked: `change` edits
// the list as the previous change left it, the file is written whole on the blocking pool, and
// only then is the list the store's. Whether `change` changed anything; the store is unchanged
// on an error.
boost::asio::awaitable<std::expected<bool, HostListError>> change_known_hosts(RemotePeersPtr peers,
                                                                              HostsChange change);
// Forgets a known host: saves the list without it, ends its connection and drops its rows.
// Whether a record had the id.
boost::asio::awaitable<std::expected<bool, HostListError>> remove_host(RemotePeersPtr peers,
                                                                       std::string id);
// Renames a known host (the name cleaned to at most 64 bytes). False when no usable name or
// no such host.
boost::asio::awaitable<std::expected<bool, HostListError>> rename_known_host(RemotePeersPtr peers,
                                                                             std::string id,
                                                                             std::string name);

// The device that hosts a chat or space mirrored from a paired computer, if any.
std::optional<std::string> mirrored_chat_host(const RemotePeers& peers, std::string_view chat_id);
std::optional<std::string> mirrored_space_host(const RemotePeers& peers, std::string_view space_id);
// The row of a chat or space mirrored from a paired computer, if any.
std::optional<Row> mirrored_chat(const RemotePeers& peers, std::string_view chat_id);
std::optional<Row> mirrored_space(const RemotePeers& peers, std::string_view space_id);
// The name of a mirrored device row with this id, if any.
std::optional<std::string> mirrored_device_name(const RemotePeers& peers, std::string_view id);
// The RPC client of a paired computer's live link, or none.
std::shared_ptr<rpc::client::RpcClient> live_link(const RemotePeers& peers, std::string_view id);
// Why a paired computer cannot be reached: "<name> no longer accepts this computer",
// "<name> refused the connection" or "<name> is offline (Direct Link)".
std::string describe_unreachable(const RemotePeers& peers, std::string_view id);

// Waits for `delay` or the wake, whichever comes first; a kept wake is used up.
boost::asio::awaitable<void> wait_or_wake(std::chrono::steady_clock::duration delay,
                                          std::shared_ptr<Wake> wake);

std::uint64_t unix_seconds();

}  // namespace rovedizi::remote_peers

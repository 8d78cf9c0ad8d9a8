/*
 * Answers the remote-host calls by looking the method name up in a table fixed at compile time and
 * running the matching coroutine over the shared peer state. A list call answers once with the
 * rows a watch channel holds now, while a watch call wraps a receiver of the same channel in a
 * stream. Streams of nearby hosts also count themselves in the peer state, and that count helps
 * decide whether the network is browsed. Adding and removing hand their work to start_pairing and
 * remove_host and turn failures into error replies. merge_rows stands apart from the calls and
 * joins two sets of table rows.
 */
#include "engine/devices/remote_peers/handlers.h"

#include <boost/asio.hpp>
#include <boost/json.hpp>

#include <set>
#include <string_view>

#include "engine/devices/remote_peers/pairing.h"
#include "engine/error/method_map.h"
#include "engine/error/params_reply.h"
#include "engine/error/wire_form.h"
#include "engine/wire/rpc_types/device_results.h"
#include "engine/wire/rpc_types/read_params.h"
#include "rpc/method_table.h"

namespace rovedizi::remote_peers {
namespace asio = boost::asio;
namespace json = boost::json;
using rpc::RpcReply;

namespace {

// Shared by the single replies and the stream items, so both have one shape; no rows give an empty
// array under "hosts", not a missing key.
template <class Row>
json::value list_json(const std::vector<Row>& rows, boost::json::object (*render)(const Row&)) {
  json::array list;
  for (const auto& r : rows) list.push_back(render(r));
  return json::object{{"hosts", std::move(list)}};
}

// Each item the whole list of a watch channel, rendered as {"hosts": [...]}, the current one
// first.
template <class Row>
class ListStream : public rpc::RpcStream {
 public:
  using Render = boost::json::object (*)(const Row&);
  ListStream(util::WatchReceiver<std::vector<Row>> receiver, Render render)
      : receiver_(std::move(receiver)), render_(render) {}
  asio::awaitable<std::optional<json::value>> next() override {
    // The first call skips the wait, so a new watcher gets a list even if nothing changes
    // afterwards.
    if (sent_) {
      auto changing = receiver_.changed();
      const bool changed = co_await std::move(changing);
      if (!changed) co_return std::nullopt;
    }
    sent_ = true;
    // Read after the wait, so the item shows what the channel holds at this moment.
    std::optional<json::value> item(list_json(receiver_.borrow(), render_));
    co_return item;
  }

 private:
  util::WatchReceiver<std::vector<Row>> receiver_;
  Render render_;
  bool sent_ = false;
};

// The nearby list's stream. While it is open the engine browses the local network; the last
// one to end stops the browse when nothing else needs it.
class NearbyStream final : public ListStream<NearbyHostRow> {
 public:
  explicit NearbyStream(const RemotePeersPtr& peers)
      : ListStream(peers->nearby_list.subscribe(), nearby_row_json), peers_(peers) {
    // Raised before the call because browse_nearby reads the count: left at 0 with no paired host,
    // it would stop browsing instead of starting it.
    ++peers->nearby_watchers;
    browse_nearby(peers);
  }
  // An open stream does not keep the peer side alive past its shutdown.
  ~NearbyStream() override {
    auto peers = peers_.lock();
    if (!peers) return;
    // Lowered before the call for the same reason; going from 1 to 0 lets the browse stop.
    if (peers->nearby_watchers > 0) --peers->nearby_watchers;
    browse_nearby(peers);
  }

 private:
  std::weak_ptr<RemotePeers> peers_;
};

asio::awaitable<RpcReply> add_host(RemotePeersPtr peers, json::value params) {
  auto starting = start_pairing(std::move(params), peers);
  auto started = co_await std::move(starting);
  // A pairing that cannot start is a plain error reply; the client gets a stream only on success.
  if (!started) co_return engine::error_reply(started.error());
  co_return RpcReply::stream(std::move(*started));
}

asio::awaitable<RpcReply> list_hosts(RemotePeersPtr peers, json::value) {
  co_return RpcReply::value(list_json(peers->host_list.borrow(), host_row_json));
}

asio::awaitable<RpcReply> watch_hosts(RemotePeersPtr peers, json::value) {
  co_return RpcReply::stream(
      std::make_unique<ListStream<RemoteHostRow>>(peers->host_list.subscribe(), host_row_json));
}

// Starts no browse of its own, unlike WatchNearbyHosts, whose stream raises the watcher count.
asio::awaitable<RpcReply> list_nearby(RemotePeersPtr peers, json::value) {
  co_return RpcReply::value(list_json(peers->nearby_list.borrow(), nearby_row_json));
}

asio::awaitable<RpcReply> watch_nearby(RemotePeersPtr peers, json::value) {
  co_return RpcReply::stream(std::make_unique<NearbyStream>(peers));
}

asio::awaitable<RpcReply> remove_remote_host(RemotePeersPtr peers, json::value params) {
  auto read = engine::read_params_or_refuse<rpc_types::RemoveRemoteHostParams>(params);
  if (!read) co_return std::move(read.error());
  auto removing = remove_host(peers, std::move(read->hostId));
  auto removed = co_await std::move(removing);
  // Two layers: the outer result is a removal that failed, the inner false one that found no host
  // with this id.
  if (!removed)
    co_return engine::error_reply(engine::EngineError::from(std::move(removed.error())));
  if (!*removed)
    co_return engine::error_reply(engine::EngineError::not_found("no such paired computer"));
  co_return RpcReply::value(json::object{{"ok", true}});
}

using PeerHandler = asio::awaitable<RpcReply> (*)(RemotePeersPtr, json::value);

using PeerHandlers = engine::MethodMap<PeerHandler>;

// The group's handlers, one for each method its rows say it serves.
constexpr PeerHandlers::Entry kPeerHandlers[] = {
    {"AddRemoteHost", &add_host},       {"ListRemoteHosts", &list_hosts},
    {"WatchRemoteHosts", &watch_hosts}, {"RemoveRemoteHost", &remove_remote_host},
    {"ListNearbyHosts", &list_nearby},  {"WatchNearbyHosts", &watch_nearby},
};
// A method added to the table or to the served rows alone breaks the build here.
static_assert(rpc::holds_exactly(kPeerHandlers, rpc::Served::remote_peers));

}  // namespace

bool is_peer_method(std::string_view method) {
  return rpc::is_served_by(method, rpc::Served::remote_peers);
}

// The arguments are taken by value so that they live in the coroutine's frame; a reference to a
// caller's temporary could dangle once it suspends.
asio::awaitable<RpcReply> handle_rpc(RemotePeersPtr peers, std::string method, json::value params) {
  auto handling =
      engine::method_map_of<kPeerHandlers>().call(method, std::move(peers), std::move(params));
  co_return co_await std::move(handling);
}

json::array merge_rows(const json::array& local, const Rows& mirrored, std::string_view key_field) {
  json::array out = local;
  if (mirrored.empty()) return out;
  // The transparent comparison lets the lookup below use a string_view without building a string.
  std::set<std::string, std::less<>> keys;
  for (const auto& row : local) {
    if (!row.is_object()) continue;
    if (const auto* k = row.get_object().if_contains(key_field); k && k->is_string())
      keys.emplace(k->get_string());
  }
  for (const auto& row : mirrored) {
    const auto* k = row.if_contains(key_field);
    // With local keys a, b and mirrored keys b, c the result is a, b, c. Mirrored keys are not
    // added to the set, so two mirrored rows with the same key both stay, as does a row without a
    // text key.
    if (k && k->is_string() && keys.contains(std::string_view(k->get_string()))) continue;
    out.emplace_back(row);
  }
  return out;
}

}  // namespace rovedizi::remote_peers

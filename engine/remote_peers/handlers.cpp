/*
 * Answers the RPC methods that deal with remote hosts. handle_rpc matches the method name and
 * replies with one value, a stream or an error; the host list comes from the shared host_list
 * watch, which ListRemoteHosts borrows once and WatchRemoteHosts subscribes to. Both shape their
 * rows through hosts_json, so a client reads the same object from either. merge_rows stands apart
 * from the dispatch and joins local rows with mirrored ones.
 */
#include "engine/remote_peers/handlers.h"

#include <boost/asio.hpp>
#include <boost/json.hpp>

#include <set>

#include "engine/remote_peers/pairing.h"

namespace rovedizi::remote_peers {
namespace asio = boost::asio;
namespace json = boost::json;
using rpc::RpcClientError;
using rpc::RpcReply;

namespace {

constexpr std::string_view kPeerMethods[] = {"AddRemoteHost",    "ListRemoteHosts",
                                             "WatchRemoteHosts", "RemoveRemoteHost",
                                             "ListNearbyHosts",  "WatchNearbyHosts"};

json::value hosts_json(const std::vector<RemoteHostRow>& rows) {
  json::array list;
  for (const auto& r : rows) list.push_back(host_row_json(r));
  return json::object{{"hosts", std::move(list)}};
}

// Each item the whole host list, the current one first.
class HostListStream final : public rpc::RpcStream {
 public:
  explicit HostListStream(util::WatchReceiver<std::vector<RemoteHostRow>> receiver)
      : receiver_(std::move(receiver)) {}
  asio::awaitable<std::optional<json::value>> next() override {
    // The first call skips the wait and answers with the current list; later calls sleep until the
    // receiver reports a change. A false result from changed() ends the stream.
    if (sent_) {
      auto changing = receiver_.changed();
      const bool changed = co_await std::move(changing);
      if (!changed) co_return std::nullopt;
    }
    sent_ = true;
    // Borrowed after the wait, so the item carries the list as it is now.
    std::optional<json::value> item(hosts_json(receiver_.borrow()));
    co_return item;
  }

 private:
  util::WatchReceiver<std::vector<RemoteHostRow>> receiver_;
  bool sent_ = false;
};

// Nothing is browsed on the local network here, so the nearby list stays empty: the first item
// is the empty list and the stream then waits until the caller ends it.
class NearbyStream final : public rpc::RpcStream {
 public:
  asio::awaitable<std::optional<json::value>> next() override {
    if (!sent_) {
      sent_ = true;
      std::optional<json::value> item(json::object{{"hosts", json::array{}}});
      co_return item;
    }
    // A timer set to the largest time point does not expire in practice, so this wait holds the
    // stream open without polling.
    asio::steady_timer never(co_await asio::this_coro::executor,
                             std::chrono::steady_clock::time_point::max());
    co_await never.async_wait(asio::use_awaitable);
    co_return std::nullopt;
  }

 private:
  bool sent_ = false;
};

}  // namespace

// These names match the branches in handle_rpc, so a method added to one has to be added to the
// other.
bool is_peer_method(std::string_view method) {
  return std::find(std::begin(kPeerMethods), std::end(kPeerMethods), method) !=
         std::end(kPeerMethods);
}

asio::awaitable<RpcReply> handle_rpc(RemotePeersPtr peers, std::string method, json::value params) {
  if (method == "AddRemoteHost") {
    // params is moved away here, which is fine because this branch always returns before the
    // hostId lookup below could read it.
    auto starting = start_pairing(std::move(params), peers);
    auto started = co_await std::move(starting);
    if (!started) co_return RpcReply::error(started.error());
    co_return RpcReply::stream(std::move(*started));
  }
  if (method == "ListRemoteHosts") co_return RpcReply::value(hosts_json(peers->host_list.borrow()));
  if (method == "WatchRemoteHosts") {
    co_return RpcReply::stream(std::make_unique<HostListStream>(peers->host_list.subscribe()));
  }
  if (method == "ListNearbyHosts")
    co_return RpcReply::value(json::object{{"hosts", json::array{}}});
  if (method == "WatchNearbyHosts") co_return RpcReply::stream(std::make_unique<NearbyStream>());
  if (method == "RemoveRemoteHost") {
    // Params that are not an object take the same path as an object without the key, and both
    // report the missing field.
    const auto* id = params.is_object() ? params.get_object().if_contains("hostId") : nullptr;
    if (!id) co_return RpcReply::error(RpcClientError::bad_params("missing field `hostId`"));
    if (!id->is_string()) {
      co_return RpcReply::error(
          RpcClientError::bad_params("invalid type for `hostId`, expected a string"));
    }
    auto removed = remove_host(*peers, std::string(id->get_string()));
    // Two layers of result: the outer one is a failed removal with its own text, the inner false
    // means no host had this id.
    if (!removed) co_return RpcReply::error(RpcClientError::message(removed.error()));
    if (!*removed) co_return RpcReply::error(RpcClientError::message("no such paired computer"));
    co_return RpcReply::value(json::object{{"ok", true}});
  }
  co_return RpcReply::error(RpcClientError::unknown_method(method));
}

// Local rows win over mirrored rows with the same string key. With local keys a, b and mirrored
// keys b, c the result is a, b, c, local rows first and both orders kept.
json::array merge_rows(const json::array& local, const Rows& mirrored, std::string_view key_field) {
  json::array out = local;
  if (mirrored.empty()) return out;
  std::set<std::string, std::less<>> keys;
  for (const auto& row : local) {
    if (!row.is_object()) continue;
    if (const auto* k = row.get_object().if_contains(key_field); k && k->is_string())
      keys.emplace(k->get_string());
  }
  for (const auto& row : mirrored) {
    const auto* k = row.if_contains(key_field);
    // A mirrored row without a string key cannot be matched, so it is kept. Mirrored rows are not
    // compared with each other, so two with the same key both stay.
    if (k && k->is_string() && keys.contains(std::string_view(k->get_string()))) continue;
    out.emplace_back(row);
  }
  return out;
}

}  // namespace rovedizi::remote_peers

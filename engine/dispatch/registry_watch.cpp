// The registry watch streams: WatchChats, WatchSpaces, WatchDevices, WatchSessions,
// WatchSidebarPreferences and WatchMeshSettings. None reads its params, fails or is routed.
//
// WatchSessions overlays this device's live sessions on the registry's rows of other devices.
// WatchChats, WatchSpaces, WatchDevices and WatchSessions then add the rows mirrored from
// paired computers that this engine does not have itself (same id; for sessions, same chat id),
// after its own. The overlay and the merge are computed by the stream itself when any input
// changes: no task exists per call, so nothing outlives a cancelled call or waits on a quiet
// channel.
#include <boost/asio/use_awaitable.hpp>
#include <boost/json/serialize.hpp>

#include "engine/devices/remote_peers/handlers.h"
#include "engine/dispatch/engine_handles.h"
#include "engine/dispatch/handlers.h"
#include "engine/dispatch/view_items.h"
#include "engine/wire/rpc_types/chat_results.h"
#include "engine/wire/rpc_types/registry_results.h"
#include "engine/wire/rpc_types/write_result.h"
#include "util/wake_set.h"

namespace rovedizi::dispatch {

namespace json = boost::json;
using rpc::RpcReply;

namespace {

template <class T>
std::optional<std::string> written(const T& record) {
  auto text = rpc_types::write_result(record);
  if (!text) return std::nullopt;
  return std::move(*text);
}

template <class Out, class Row, class Convert>
std::optional<std::string> write_list(const std::vector<Row>& rows, Convert convert) {
  std::vector<Out> out;
  out.reserve(rows.size());
  for (const auto& row : rows) out.push_back(convert(row));
  return written(out);
}

using MirrorRows = remote_peers::Rows remote_peers::Mirror::*;

// The local item with the mirrored rows of paired computers added after it.
rpc::SharedText with_mirror(rpc::SharedText local, const remote_peers::MirrorView& mirror,
                            MirrorRows rows, std::string_view key) {
  const auto& mirrored = (*mirror).*rows;
  if (!local || mirrored.empty()) return local;
  json::value value = rpc_types::result_value(*local);
  if (!value.is_array()) return local;
  return std::make_shared<const std::string>(
      json::serialize(remote_peers::merge_rows(value.get_array(), mirrored, key)));
}

class SessionsStream final : public LatestStateStream {
 public:
  SessionsStream(EngineRpcPtr rpc,
                 util::WatchReceiver<registry_replica::SessionsView> registry_rows,
                 util::WatchReceiver<registry_replica::SessionsView> live,
                 std::optional<util::WatchReceiver<remote_peers::MirrorView>> mirror)
      : rpc_(std::move(rpc)),
        registry_(std::move(registry_rows)),
        live_(std::move(live)),
        mirror_(std::move(mirror)) {}

  boost::asio::awaitable<std::optional<rpc::SharedText>> next_text() override {
    if (sent_) {
      util::FirstChange woke;
      if (mirror_) {
        woke = co_await util::first_change(std::nullopt, registry_, live_, *mirror_);
      } else {
        woke = co_await util::first_change(std::nullopt, registry_, live_);
      }
      if (!woke.open) co_return std::nullopt;
    }
    registry_.mark_seen();
    live_.mark_seen();
    if (mirror_) mirror_->mark_seen();
    registry_replica::SessionsView rows = registry_.borrow();
    registry_replica::SessionsView live = live_.borrow();
    rpc::SharedText item = rpc_->items().sessions.text(rpc_->core().device_id(), rows, live);
    if (mirror_)
      item = with_mirror(std::move(item), mirror_->borrow(), &remote_peers::Mirror::sessions,
                         "chatId");
    if (!item) co_return std::nullopt;
    sent_ = true;
    co_return item;
  }

 private:
  EngineRpcPtr rpc_;
  util::WatchReceiver<registry_replica::SessionsView> registry_;
  util::WatchReceiver<registry_replica::SessionsView> live_;
  std::optional<util::WatchReceiver<remote_peers::MirrorView>> mirror_;
  bool sent_ = false;
};

// A view's item cache in ViewItems: an ItemCache, or the chat list's ListTextCache.
template <class Cache>
using CacheOf = Cache ViewItems::*;

// A stream of one host view, its items shared through the view's cache; with a pace, its items
// are spaced out by the view's send budget.
template <class T, class Cache>
RpcReply view_stream(const EngineRpcPtr& rpc,
                     util::WatchReceiver<registry_replica::Snapshot<T>> receiver,
                     CacheOf<Cache> cache, SendPace* pace = nullptr) {
  // The stream keeps the service (and so the cache) alive.
  auto writer = [rpc, cache](const registry_replica::Snapshot<T>& snapshot) {
    return (rpc->items().*cache).text(snapshot);
  };
  return RpcReply::stream(
      watch_stream<registry_replica::Snapshot<T>>(std::move(receiver), writer, pace));
}

// A host view with the rows of paired computers merged in.
template <class T, class Cache>
class MergedView final : public LatestStateStream {
 public:
  MergedView(EngineRpcPtr rpc, util::WatchReceiver<registry_replica::Snapshot<T>> local,
             CacheOf<Cache> cache, util::WatchReceiver<remote_peers::MirrorView> mirror,
             MirrorRows rows, SendPace* pace)
      : rpc_(std::move(rpc)),
        local_(std::move(local)),
        cache_(cache),
        mirror_(std::move(mirror)),
        rows_(rows) {
    if (pace) pace_.emplace(pace->join());
  }

  boost::asio::awaitable<std::optional<rpc::SharedText>> next_text() override {
    if (sent_) {
      auto woke = co_await util::first_change(std::nullopt, local_, mirror_);
      if (!woke.open) co_return std::nullopt;
      if (pace_) co_await pace_->wait_turn();
    }
    local_.mark_seen();
    mirror_.mark_seen();
    registry_replica::Snapshot<T> snapshot = local_.borrow();
    rpc::SharedText item =
        with_mirror((rpc_->items().*cache_).text(snapshot), mirror_.borrow(), rows_, "id");
    if (!item) co_return std::nullopt;
    sent_ = true;
    if (pace_) pace_->sent(item->size());
    co_return item;
  }

 private:
  EngineRpcPtr rpc_;
  util::WatchReceiver<registry_replica::Snapshot<T>> local_;
  CacheOf<Cache> cache_;
  util::WatchReceiver<remote_peers::MirrorView> mirror_;
  MirrorRows rows_;
  std::optional<SendPace::Member> pace_;
  bool sent_ = false;
};

template <class T, class Cache>
RpcReply merged_stream(const EngineRpcPtr& rpc,
                       util::WatchReceiver<registry_replica::Snapshot<T>> receiver,
                       CacheOf<Cache> cache, MirrorRows rows, SendPace* pace = nullptr) {
  auto* peers = rpc->peers();
  if (!peers) return view_stream(rpc, std::move(receiver), cache, pace);
  return RpcReply::stream(std::make_unique<MergedView<T, Cache>>(
      rpc, std::move(receiver), cache, peers->mirror.subscribe(), rows, pace));
}

boost::asio::awaitable<RpcReply> watch_chats(Call call) {
  co_return merged_stream(call.rpc, call.rpc->core().host->chats(), &ViewItems::chats,
                          &remote_peers::Mirror::chats, &call.rpc->items().chats_pace);
}
boost::asio::awaitable<RpcReply> watch_spaces(Call call) {
  co_return merged_stream(call.rpc, call.rpc->core().host->spaces(), &ViewItems::spaces,
                          &remote_peers::Mirror::spaces);
}
boost::asio::awaitable<RpcReply> watch_devices(Call call) {
  co_return merged_stream(call.rpc, call.rpc->core().host->devices(), &ViewItems::devices,
                          &remote_peers::Mirror::devices);
}
boost::asio::awaitable<RpcReply> watch_sidebar_preferences(Call call) {
  co_return view_stream(call.rpc, call.rpc->core().host->preferences(), &ViewItems::preferences);
}
boost::asio::awaitable<RpcReply> watch_mesh_settings(Call call) {
  co_return view_stream(call.rpc, call.rpc->core().host->mesh(), &ViewItems::mesh);
}
boost::asio::awaitable<RpcReply> watch_sessions(Call call) {
  auto& core = call.rpc->core();
  auto registry_rows = core.host->sessions();
  auto live = core.live_sessions.sender.subscribe();
  std::optional<util::WatchReceiver<remote_peers::MirrorView>> mirror;
  if (auto* peers = call.rpc->peers()) mirror = peers->mirror.subscribe();
  co_return RpcReply::stream(std::make_unique<SessionsStream>(call.rpc, std::move(registry_rows),
                                                              std::move(live), std::move(mirror)));
}

}  // namespace

std::optional<std::string> write_chat(const registry::Chat& chat) {
  return written(rpc_types::chat_result(chat));
}
std::optional<std::string> write_spaces(const std::vector<registry::Space>& spaces) {
  return write_list<rpc_types::Space>(spaces, rpc_types::space_result);
}
std::optional<std::string> write_devices(const std::vector<registry::Device>& devices) {
  return write_list<rpc_types::Device>(devices, rpc_types::device_result);
}
std::optional<std::string> write_sessions(const std::vector<registry::Session>& sessions) {
  return write_list<rpc_types::Session>(sessions, rpc_types::session_result);
}
std::optional<std::string> write_preferences(const registry::SidebarPreferences& prefs) {
  return written(rpc_types::sidebar_preferences_result(prefs));
}
std::optional<std::string> write_mesh(const registry::MeshSettings& mesh) {
  return written(rpc_types::mesh_settings_result(mesh));
}

rpc::SharedText SessionItems::text(std::string_view device_id,
                                   const registry_replica::SessionsView& registry_rows,
                                   const registry_replica::SessionsView& live) {
  if (!built_ || registry_key_.lock() != registry_rows || live_key_.lock() != live) {
    auto written =
        write_sessions(registry_replica::merge_sessions(device_id, *registry_rows, *live));
    text_ = written ? std::make_shared<const std::string>(std::move(*written)) : nullptr;
    registry_key_ = registry_rows;
    live_key_ = live;
    built_ = true;
  }
  return text_;
}

void add_registry_watch_handlers(HandlerMap& map) {
  map.emplace("WatchChats", watch_chats);
  map.emplace("WatchSpaces", watch_spaces);
  map.emplace("WatchDevices", watch_devices);
  map.emplace("WatchSessions", watch_sessions);
  map.emplace("WatchSidebarPreferences", watch_sidebar_preferences);
  map.emplace("WatchMeshSettings", watch_mesh_settings);
}

}  // namespace rovedizi::dispatch

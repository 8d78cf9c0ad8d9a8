// The registry watch streams: WatchChats, WatchSpaces, WatchDevices, WatchSessions,
// WatchSidebarPreferences and WatchMeshSettings. None reads its params, fails or is routed.
//
// WatchSessions overlays this device's live sessions on the registry's rows of other devices.
// The overlay is computed by the stream itself when either input changes: no task exists per
// call, so nothing outlives a cancelled call or waits on a quiet channel.
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "engine/dispatch/handlers.h"
#include "engine/dispatch/view_items.h"
#include "engine/rpc_types/chat_results.h"
#include "engine/rpc_types/registry_results.h"
#include "engine/rpc_types/write_result.h"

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

class SessionsStream final : public LatestStateStream {
 public:
  SessionsStream(EngineRpcPtr rpc, util::WatchReceiver<engine::SessionsView> registry_rows,
                 util::WatchReceiver<engine::SessionsView> live)
      : rpc_(std::move(rpc)), registry_(std::move(registry_rows)), live_(std::move(live)) {}

  boost::asio::awaitable<std::optional<rpc::SharedText>> next_text() override {
    using boost::asio::experimental::awaitable_operators::operator||;
    if (sent_) {
      auto woke = co_await (registry_.changed() || live_.changed());
      const bool more = std::visit([](bool changed) { return changed; }, woke);
      if (!more) co_return std::nullopt;
    }
    registry_.mark_seen();
    live_.mark_seen();
    engine::SessionsView rows = registry_.borrow();
    engine::SessionsView live = live_.borrow();
    rpc::SharedText item = rpc_->items().sessions.text(rpc_->core().device_id(), rows, live);
    if (!item) co_return std::nullopt;
    sent_ = true;
    co_return item;
  }

 private:
  EngineRpcPtr rpc_;
  util::WatchReceiver<engine::SessionsView> registry_;
  util::WatchReceiver<engine::SessionsView> live_;
  bool sent_ = false;
};

template <class T>
using CacheOf = ItemCache<T> ViewItems::*;

// A stream of one host view, its items shared through the view's cache.
template <class T>
RpcReply view_stream(const EngineRpcPtr& rpc, util::WatchReceiver<engine::Snapshot<T>> receiver,
                     CacheOf<T> cache) {
  // The stream keeps the service (and so the cache) alive.
  auto writer = [rpc, cache](const engine::Snapshot<T>& snapshot) {
    return (rpc->items().*cache).text(snapshot);
  };
  return RpcReply::stream(watch_stream<engine::Snapshot<T>>(std::move(receiver), writer));
}

boost::asio::awaitable<RpcReply> watch_chats(Call call) {
  co_return view_stream(call.rpc, call.rpc->core().host->chats(), &ViewItems::chats);
}
boost::asio::awaitable<RpcReply> watch_spaces(Call call) {
  co_return view_stream(call.rpc, call.rpc->core().host->spaces(), &ViewItems::spaces);
}
boost::asio::awaitable<RpcReply> watch_devices(Call call) {
  co_return view_stream(call.rpc, call.rpc->core().host->devices(), &ViewItems::devices);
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
  co_return RpcReply::stream(
      std::make_unique<SessionsStream>(call.rpc, std::move(registry_rows), std::move(live)));
}

}  // namespace

std::optional<std::string> write_chats(const std::vector<registry::Chat>& chats) {
  return write_list<rpc_types::Chat>(chats, rpc_types::chat_result);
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
                                   const engine::SessionsView& registry_rows,
                                   const engine::SessionsView& live) {
  if (!built_ || registry_key_.lock() != registry_rows || live_key_.lock() != live) {
    auto written = write_sessions(engine::merge_sessions(device_id, *registry_rows, *live));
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

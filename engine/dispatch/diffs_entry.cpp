// The checkout diff methods: GetCheckoutDiff, GetCheckoutFileDiffText and DiscardWorkingTree run
// their diff handlers on the core's diff-sync service; WatchCheckoutDiffs and
// WatchCheckoutDiffStats stream the service's diff watch (the whole list again after each
// change; the stats stream sends nothing when the totals did not change).
#include <optional>
#include <string>

#include <boost/json/object.hpp>

#include "engine/chats/sessions/sessions_engine.h"
#include "engine/checkouts/diffs/handlers.h"
#include "engine/dispatch/engine_handles.h"
#include "engine/dispatch/errors.h"
#include "engine/dispatch/handlers.h"
#include "engine/registry_replica/registry_replica.h"
#include "engine/wire/rpc_types/read_params.h"
#include "engine/wire/rpc_types/write_result.h"
#include "util/json_write.h"

namespace rovedizi::dispatch {

namespace json = boost::json;
using rpc::RpcClientError;
using rpc::RpcReply;

namespace {

// The answer of the discard and of both watches when the core holds no diff-sync service.
RpcReply diffs_unavailable() {
  return error_reply(EngineError::unavailable("diff-sync service is unavailable"));
}

// Collects what a diff handler needs from the core for one call. Without a registry host the
// registry handle stays at its default.
diff_sync::DiffHandles handles_of(const Call& call) {
  auto& core = call.rpc->core();
  diff_sync::DiffHandles handles;
  handles.service = core.diff_sync;
  handles.device_id = core.device_id();
  if (core.host) handles.registry = core.host->shared_registry();
  // Held weakly, so that handles kept by a running diff call do not extend the life of the
  // sessions engine.
  std::weak_ptr<sessions::SessionsEngine> sessions = core.sessions;
  handles.agent_active = [sessions](std::string_view chat_id) {
    auto engine = sessions.lock();
    // An engine that is already gone, like a chat without a status, counts as having no active
    // agent.
    if (!engine) return false;
    auto status = engine->session_status(chat_id);
    // An agent waiting for input is still in the middle of its turn, so it counts as active just
    // like a working one.
    return status && (*status == dochost::SessionStatus::Working ||
                      *status == dochost::SessionStatus::AwaitingInput);
  };
  return handles;
}

boost::asio::awaitable<RpcReply> get_checkout_diff(Call call) {
  auto params = rpc_types::read_params<rpc_types::GetCheckoutDiffRequest>(call.params);
  if (!params) co_return RpcReply::error(to_rpc_error(params.error()));
  auto running = diff_sync::get_checkout_diff(handles_of(call), std::move(*params));
  auto handled = co_await std::move(running);
  co_return record_reply(handled);
}

boost::asio::awaitable<RpcReply> get_file_diff_text(Call call) {
  auto params = rpc_types::read_params<rpc_types::GetCheckoutFileDiffTextRequest>(call.params);
  if (!params) co_return RpcReply::error(to_rpc_error(params.error()));
  auto running = diff_sync::get_file_diff_text(handles_of(call), std::move(*params));
  auto handled = co_await std::move(running);
  co_return record_reply(handled);
}

boost::asio::awaitable<RpcReply> discard_working_tree(Call call) {
  auto params = rpc_types::read_params<rpc_types::DiscardWorkingTreeParams>(call.params);
  if (!params) co_return RpcReply::error(to_rpc_error(params.error()));
  // Params are read first, so a malformed call is answered as such even when the service is
  // absent.
  if (!call.rpc->core().diff_sync) co_return diffs_unavailable();
  auto running = diff_sync::discard_working_tree(handles_of(call), std::move(*params));
  auto handled = co_await std::move(running);
  if (!handled) co_return error_reply(handled.error());
  json::object reply;
  reply["ok"] = true;
  reply["checksum"] = handled->checksum;
  co_return RpcReply::value(std::move(reply));
}

// Turns one state of the watch into the text of one stream item; a list that cannot be written
// gives null instead of text.
rpc::SharedText diffs_item(const diff_sync::DiffList& list) {
  auto text = rpc_types::write_result(*list);
  if (!text) return nullptr;
  return std::make_shared<const std::string>(std::move(*text));
}

// Writes the totals with a fixed key order, because the stats stream compares whole texts to find
// out whether anything changed. An empty list gives "[]"; a checkout with 3 added and 1 deleted
// line in 2 files ends in "additions":3,"deletions":1,"files":2}.
std::string stats_text(const diff_sync::DiffList& list) {
  std::string out = "[";
  for (std::size_t i = 0; i < list->size(); ++i) {
    const auto& diff = (*list)[i];
    if (i > 0) out += ',';
    out += "{\"checkoutId\":";
    util::json_append_string(out, diff.checkoutId);
    out += ",\"deviceId\":";
    util::json_append_string(out, diff.deviceId);
    out += ",\"cwd\":";
    util::json_append_string(out, diff.cwd);
    out += ",\"additions\":" + std::to_string(diff.additions);
    out += ",\"deletions\":" + std::to_string(diff.deletions);
    out += ",\"files\":" + std::to_string(diff.files.size()) + "}";
  }
  out += ']';
  return out;
}

// The per-checkout totals of the diff watch; a change of the watch that leaves the totals as
// they were sends nothing.
class DiffStatsStream final : public LatestStateStream {
 public:
  DiffStatsStream(EngineRpcPtr rpc, util::WatchReceiver<diff_sync::DiffList> receiver)
      : rpc_(std::move(rpc)), receiver_(std::move(receiver)) {}

  // The first call answers the current totals at once; later calls wait for a change. If a line
  // replaced by one text is then replaced by another, the counts stay at 1 and 1, the text is
  // equal and the loop waits on.
  boost::asio::awaitable<std::optional<rpc::SharedText>> next_text() override {
    // Marks the current list as seen before it is borrowed, so the next call waits for a newer
    // list instead of waking for this one.
    if (!last_) receiver_.mark_seen();
    for (;;) {
      if (last_) {
        // A false answer means that no further change will come, and ends the stream.
        if (!co_await receiver_.changed()) co_return std::nullopt;
      }
      std::string text = stats_text(receiver_.borrow());
      if (last_ && *last_ == text) continue;
      last_ = std::make_shared<const std::string>(std::move(text));
      co_return last_;
    }
  }

 private:
  // Not read here: it keeps the RPC service, and the engine handles it holds, alive as long as the
  // stream is.
  EngineRpcPtr rpc_;
  util::WatchReceiver<diff_sync::DiffList> receiver_;
  // The text sent last. While it is null no item has been sent, which is how the first call is
  // told apart.
  rpc::SharedText last_;
};

boost::asio::awaitable<RpcReply> watch_checkout_diffs(Call call) {
  auto service = call.rpc->core().diff_sync;
  if (!service) co_return diffs_unavailable();
  co_return RpcReply::stream(
      std::make_unique<WatchStream<diff_sync::DiffList>>(service->diffs(), diffs_item));
}

boost::asio::awaitable<RpcReply> watch_checkout_diff_stats(Call call) {
  // Copied into a local first, since the reply moves the RPC handle out of the call and the order
  // in which its arguments are evaluated is not fixed.
  auto service = call.rpc->core().diff_sync;
  if (!service) co_return diffs_unavailable();
  co_return RpcReply::stream(
      std::make_unique<DiffStatsStream>(std::move(call.rpc), service->diffs()));
}

}  // namespace

void add_diff_handlers(HandlerMap& map) {
  map.emplace("GetCheckoutDiff", get_checkout_diff);
  map.emplace("GetCheckoutFileDiffText", get_file_diff_text);
  map.emplace("DiscardWorkingTree", discard_working_tree);
  map.emplace("WatchCheckoutDiffs", watch_checkout_diffs);
  map.emplace("WatchCheckoutDiffStats", watch_checkout_diff_stats);
}

}  // namespace rovedizi::dispatch

// OpenTerminal, WriteTerminal, ResizeTerminal, SubscribeTerminal and CloseTerminal: the engine's
// terminals over RPC, their bytes as Base64 both ways.
#include <boost/json/object.hpp>

#include "engine/checkouts/repos/chat_folder.h"
#include "engine/checkouts/terminals/terminal_registry.h"
#include "engine/dispatch/engine_handles.h"
#include "engine/dispatch/errors.h"
#include "engine/dispatch/handlers.h"
#include "engine/registry_replica/registry_replica.h"
#include "engine/wire/rpc_types/read_params.h"
#include "engine/wire/rpc_types/terminal_params.h"
#include "registry/chats.h"
#include "util/base64.h"
#include "util/blocking.h"
#include "util/utf8.h"

namespace rovedizi::dispatch {

namespace json = boost::json;
using rpc::RpcClientError;
using rpc::RpcReply;

namespace {

json::object terminal_json(const terminals::TerminalInfo& info) {
  json::object out;
  out["id"] = info.id;
  out["cwd"] = info.cwd;
  out["shell"] = info.shell;
  return out;
}

boost::asio::awaitable<RpcReply> open_terminal(Call call) {
  auto params = rpc_types::read_params<rpc_types::OpenTerminalParams>(call.params);
  if (!params) co_return RpcReply::error(to_rpc_error(params.error()));
  auto& core = call.rpc->core();
  if (!core.terminals) co_return error_reply(EngineError::unavailable("terminals unavailable"));
  std::optional<registry::Chat> chat;
  std::optional<registry::Space> space;
  {
    auto& shared = core.host->registry();
    std::lock_guard lock(shared.mutex);
    chat = registry::get_chat(shared.replica, params->chatId);
    if (!chat && params->chatId.starts_with(kSpaceCanvas))
      space = registry::get_space(shared.replica, params->chatId.substr(kSpaceCanvas.size()));
  }
  // The first candidate that names something: a blank or "~" alone passes to the next.
  std::optional<std::string> given;
  if (params->cwd) given = *params->cwd;
  std::optional<std::string> chat_cwd = chat ? chat->cwd : std::nullopt;
  std::optional<std::string> space_path;
  if (space) space_path = space->path;
  std::string folder = "~";
  for (const auto* candidate : {&given, &chat_cwd, &space_path}) {
    if (!*candidate) continue;
    const auto trimmed = util::trim(**candidate);
    if (trimmed.empty() || trimmed == "~") continue;
    folder = **candidate;
    break;
  }
  std::optional<std::string> home;
  if (!core.repos.home.empty()) home = core.repos.home.string();
  // A scratch folder may have to be made: on the blocking pool.
  auto create = [folder, scratch = repos::scratch_root(core.data_dir), home] {
    return repos::create_chat_folder(folder, scratch, home);
  };
  auto resolved = co_await util::run_blocking(create);
  if (!resolved) co_return error_reply(EngineError::from(resolved.error()));
  auto opening = core.terminals->open_terminal(*resolved, params->cols, params->rows, {}, {});
  auto opened = co_await std::move(opening);
  if (!opened) co_return RpcReply::error(to_rpc_error(opened.error()));
  if (chat) {
    // A terminal nobody would see must not keep running behind an error.
    if (auto attached = core.terminals->attach_chat(opened->id, params->chatId); !attached) {
      (void)core.terminals->close_terminal(opened->id);
      co_return RpcReply::error(to_rpc_error(attached.error()));
    }
  }
  co_return RpcReply::value(terminal_json(*opened));
}

boost::asio::awaitable<RpcReply> write_terminal(Call call) {
  auto params = rpc_types::read_params<rpc_types::WriteTerminalParams>(call.params);
  if (!params) co_return RpcReply::error(to_rpc_error(params.error()));
  auto& core = call.rpc->core();
  if (!core.terminals) co_return error_reply(EngineError::unavailable("terminals unavailable"));
  // Text that is not Base64 is typed as it stands.
  auto bytes = util::base64_decode(params->data);
  std::string input = bytes ? std::move(*bytes) : std::move(params->data);
  auto writing = core.terminals->write_terminal(params->terminalId, std::move(input));
  auto written = co_await std::move(writing);
  if (!written) co_return RpcReply::error(to_rpc_error(written.error()));
  co_return ok_reply();
}

boost::asio::awaitable<RpcReply> resize_terminal(Call call) {
  auto params = rpc_types::read_params<rpc_types::ResizeTerminalParams>(call.params);
  if (!params) co_return RpcReply::error(to_rpc_error(params.error()));
  auto& core = call.rpc->core();
  if (!core.terminals) co_return error_reply(EngineError::unavailable("terminals unavailable"));
  auto resized = core.terminals->resize_terminal(params->terminalId, params->cols, params->rows);
  if (!resized) co_return RpcReply::error(to_rpc_error(resized.error()));
  co_return ok_reply();
}

boost::asio::awaitable<RpcReply> close_terminal(Call call) {
  auto params = rpc_types::read_params<rpc_types::TerminalIdParams>(call.params);
  if (!params) co_return RpcReply::error(to_rpc_error(params.error()));
  auto& core = call.rpc->core();
  if (!core.terminals) co_return error_reply(EngineError::unavailable("terminals unavailable"));
  auto closed = core.terminals->close_terminal(params->terminalId);
  if (!closed) co_return RpcReply::error(to_rpc_error(closed.error()));
  co_return ok_reply();
}

// One item per terminal event; ends when the terminal drops the subscription. Holds the service,
// so the registry outlives the stream.
class TerminalStream final : public rpc::RpcStream {
 public:
  TerminalStream(EngineRpcPtr rpc, terminals::EventReceiver events)
      : rpc_(std::move(rpc)), events_(std::move(events)) {}
  boost::asio::awaitable<std::optional<json::value>> next() override {
    auto waiting = events_.next();
    auto event = co_await std::move(waiting);
    if (!event) co_return std::nullopt;
    co_return json::value(terminals::event_item(*event));
  }
  // An output item's text was written once, its Base64 straight into it, as the batch was
  // processed: it goes to the socket as it is, neither parsed nor copied.
  bool writes_text() const override { return true; }
  boost::asio::awaitable<std::optional<rpc::SharedText>> next_text() override {
    auto waiting = events_.next();
    auto event = co_await std::move(waiting);
    if (!event) co_return std::nullopt;
    co_return terminals::event_text(*event);
  }

 private:
  EngineRpcPtr rpc_;
  terminals::EventReceiver events_;
};

boost::asio::awaitable<RpcReply> subscribe_terminal(Call call) {
  auto params = rpc_types::read_params<rpc_types::SubscribeTerminalParams>(call.params);
  if (!params) co_return RpcReply::error(to_rpc_error(params.error()));
  auto& core = call.rpc->core();
  if (!core.terminals) co_return error_reply(EngineError::unavailable("terminals unavailable"));
  std::optional<std::uint64_t> after;
  if (params->afterSeq) after = *params->afterSeq;
  auto events = core.terminals->subscribe_terminal(params->terminalId, after);
  if (!events) co_return RpcReply::error(to_rpc_error(events.error()));
  co_return RpcReply::stream(
      std::make_unique<TerminalStream>(std::move(call.rpc), std::move(*events)));
}

}  // namespace

void add_terminal_handlers(HandlerMap& map) {
  map.emplace("OpenTerminal", open_terminal);
  map.emplace("WriteTerminal", write_terminal);
  map.emplace("ResizeTerminal", resize_terminal);
  map.emplace("SubscribeTerminal", subscribe_terminal);
  map.emplace("CloseTerminal", close_terminal);
}

}  // namespace rovedizi::dispatch

// RegenerateChatTitle: a new title for a chat from what its user asked, written unless the
// chat was renamed while the title was being made.
#include <spdlog/spdlog.h>

#include <boost/json/object.hpp>

#include "chat_doc/transcript_read.h"
#include "engine/chats/dochost/doc_host.h"
#include "engine/chats/titles/titles.h"
#include "engine/dispatch/engine_handles.h"
#include "engine/dispatch/errors.h"
#include "engine/dispatch/handlers.h"
#include "engine/wire/rpc_types/chat_params.h"
#include "engine/wire/rpc_types/read_params.h"
#include "registry/chat_rows.h"

namespace rovedizi::dispatch {

namespace json = boost::json;
using rpc::RpcReply;

namespace {

// Checks and claims first, then waits for the generator, then checks the row again before writing.
// Nothing is written to the registry until the last step, so an earlier refusal leaves the title
// as it was.
boost::asio::awaitable<RpcReply> regenerate_chat_title(Call call) {
  auto params = rpc_types::read_params<rpc_types::ChatParams>(call.params);
  if (!params) co_return RpcReply::error(to_rpc_error(params.error()));
  auto& core = call.rpc->core();
  if (!core.titles) co_return refuse("Titles aren't available here");
  const std::string chat_id = params->chatId;

  auto opening = core.chats->get_chat_doc(chat_id);
  auto entry = co_await std::move(opening);
  if (!entry) co_return RpcReply::error(to_rpc_error(entry.error()));
  auto messages = chat_doc::schema::read_messages(*(*entry)->doc);
  if (!messages) co_return error_reply(EngineError::doc(messages.error()));

  const auto& handle = core.titles->registry();
  auto row = registry::read_chat_row(handle, chat_id);
  // Used when the chat has no row or its row has no config.
  harness::HarnessKind harness = harness::HarnessKind::ClaudeCode;
  if (row && row->config) harness = row->config->harness;

  // Held in this frame until the reply, so it spans the wait below; a second call for the same
  // chat meanwhile is refused.
  auto claim = core.titles->claim_title(chat_id);
  if (!claim) co_return refuse("This session's title is already being written");
  if (!row) co_return refuse("chat has no workspace row");
  // Kept as an optional, so that a chat with no title differs from one whose title is empty.
  const std::optional<std::string> previous = row->title;
  std::string request = titles::title_request_text(*messages);
  if (request.empty()) co_return refuse("This session has no messages to title yet");

  auto generating = titles::generate_title(core.titles, harness, std::move(request));
  auto title = co_await std::move(generating);
  if (!title) co_return refuse("Could not write a title. Try again.");

  // The row read earlier is stale after the wait: the chat may have been renamed or its row
  // removed.
  row = registry::read_chat_row(handle, chat_id);
  if (!row) co_return refuse("chat has no workspace row");
  // With "Plan" before and "Login bug" now, the newer title wins. A title given to an untitled
  // chat counts as a rename too. No wait may be put between this check and the write.
  if (row->title != previous)
    co_return refuse("The session was renamed meanwhile, so that title stays");
  // An identical title skips the write but still gets a normal reply.
  if (previous != title) {
    registry::set_chat_title(handle, chat_id, *title);
    spdlog::info("chat title regenerated chat={}", chat_id);
  }
  json::object reply;
  reply["title"] = *title;
  if (previous) {
    reply["previous"] = *previous;
  } else {
    // Null tells the caller that the chat had no title.
    reply["previous"] = nullptr;
  }
  co_return RpcReply::value(std::move(reply));
}

}  // namespace

void add_title_handlers(HandlerMap& map) {
  map.emplace("RegenerateChatTitle", regenerate_chat_title);
}

}  // namespace rovedizi::dispatch

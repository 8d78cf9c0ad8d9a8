// LimitResume: cancel a chat's usage-limit wait, or send its stopped turn again now.
#include <boost/json/object.hpp>

#include "engine/chats/sessions/limit_resume_task.h"
#include "engine/chats/sessions/sessions_engine.h"
#include "engine/dispatch/engine_handles.h"
#include "engine/dispatch/errors.h"
#include "engine/dispatch/handlers.h"
#include "engine/error/engine_error.h"
#include "engine/wire/rpc_types/harness_params.h"
#include "engine/wire/rpc_types/read_params.h"

namespace rovedizi::dispatch {

using rpc::RpcClientError;
using rpc::RpcReply;

namespace {

RpcReply applied(bool value) {
  boost::json::object reply;
  reply["applied"] = value;
  return RpcReply::value(std::move(reply));
}

boost::asio::awaitable<RpcReply> limit_resume(Call call) {
  auto params = rpc_types::read_params<rpc_types::LimitResumeParams>(call.params);
  if (!params) co_return RpcReply::error(to_rpc_error(params.error()));
  auto engine = call.rpc->core().sessions;
  if (!engine || engine->shutting_down()) co_return applied(false);
  const std::string chat_id = params->chatId;
  if (params->action == rpc_types::LimitResumeAction::cancel) {
    sessions::LimitResumes* table = engine->limit_resumes();
    const bool removed = table && table->cancel(chat_id);
    engine->clear_status(chat_id);
    // Answered once the table without the wait is on disk: a wait that came back after a
    // restart would send the turn again that the user cancelled. A retry of a cancel whose
    // save failed finds nothing to remove and still waits for that save.
    auto storing = engine->store_limit_resumes();
    if (auto stored = co_await std::move(storing); !stored) co_return error_reply(stored.error());
    co_return applied(removed);
  }
  auto resuming = sessions::resume_chat(*engine, chat_id, std::chrono::system_clock::now(), true);
  auto resumed = co_await std::move(resuming);
  if (!resumed) co_return error_reply(resumed.error());
  co_return applied(*resumed);
}

}  // namespace

void add_limit_resume_handlers(HandlerMap& map) {
  map.emplace("LimitResume", limit_resume);
}

}  // namespace rovedizi::dispatch

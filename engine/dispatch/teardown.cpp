#include "engine/dispatch/teardown.h"

#include <spdlog/spdlog.h>

#include <boost/json/object.hpp>

#include "engine/accounts/auth/agent_credentials.h"
#include "engine/accounts/cloud_client/cloud_rpc.h"
#include "engine/accounts/cloud_client/edge_request.h"
#include "engine/chats/dochost/chat_documents.h"
#include "engine/chats/dochost/doc_host.h"
#include "engine/chats/sessions/sessions_engine.h"

namespace rovedizi::dispatch {

namespace {

// Deletes each chat's Cloud session, one after another; a failure is logged and the next goes.
boost::asio::awaitable<void> delete_cloud_machines(
    std::vector<std::string> chat_ids, std::optional<cloud_client::CloudClient> client) {
  for (const auto& chat : chat_ids) {
    boost::json::object params;
    params["chatId"] = chat;
    auto deleting = cloud_client::handle_cloud_rpc("CloudSessionDelete", std::move(params), client);
    auto deleted = co_await std::move(deleting);
    if (deleted && !deleted->is_error()) {
      spdlog::info("deleted chat's Cloud machine chat={}", chat);
      continue;
    }
    const std::string error = deleted ? std::get<rpc::RpcClientError>(deleted->outcome).display()
                                      : std::string("the Cloud client does not delete sessions");
    spdlog::warn("Cloud machine not deleted chat={} error={}", chat, error);
  }
}

boost::asio::awaitable<void> tear_down_space_chats(EngineHandlesPtr core,
                                                   std::vector<std::string> chat_ids) {
  for (const auto& chat : chat_ids) {
    auto stopping = stop_live_session(core, chat);
    co_await std::move(stopping);
    auto dropping = drop_chat_document(core, chat);
    co_await std::move(dropping);
  }
}

}  // namespace

boost::asio::awaitable<void> stop_live_session(EngineHandlesPtr core, std::string chat_id) {
  // The deleted chat's agent loses its way in, then its session ends.
  if (core && core->agent_credentials) core->agent_credentials->revoke(chat_id);
  if (core && core->sessions) {
    auto stopping = core->sessions->stop_live_session(std::move(chat_id));
    co_await std::move(stopping);
  }
}

boost::asio::awaitable<void> drop_chat_document(EngineHandlesPtr core, std::string chat_id) {
  if (core->chats) core->chats->forget_open_doc(chat_id);
  auto forgetting = dochost::forget_chat_document(core->docs, std::move(chat_id));
  co_await std::move(forgetting);
}

void start_cloud_teardown(const EngineHandlesPtr& core, std::vector<std::string> chat_ids) {
  if (chat_ids.empty()) return;
  const bool synced = core->profile.scope == registry_replica::WorkspaceScope::Synced;
  auto client = cloud_client::build_cloud_client(core->auth, synced);
  core->tasks.spawn(delete_cloud_machines(std::move(chat_ids), std::move(client)),
                    "cloud machine teardown");
}

void start_space_teardown(const EngineHandlesPtr& core, std::vector<std::string> chat_ids) {
  core->tasks.spawn(tear_down_space_chats(core, std::move(chat_ids)), "space teardown");
}

}  // namespace rovedizi::dispatch

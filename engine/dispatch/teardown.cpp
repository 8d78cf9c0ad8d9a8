#include "engine/dispatch/teardown.h"

#include <spdlog/spdlog.h>

#include "engine/accounts/auth/agent_credentials.h"
#include "engine/chats/dochost/chat_documents.h"

namespace rovedizi::dispatch {

namespace {

constexpr std::string_view kSignInNeeded =
    "Cloud needs a signed-in Rovedizi account with sync on. Sign in from Settings → Account.";

boost::asio::awaitable<void> delete_cloud_machines(std::vector<std::string> chat_ids) {
  for (const auto& chat : chat_ids) {
    // There is no cloud client in this engine: the session check fails for every chat.
    const std::string error =
        is_cloud_chat_id(chat) ? std::string(kSignInNeeded) : std::string("malformed chatId");
    spdlog::warn("Cloud machine not deleted chat={} error={}", chat, error);
  }
  co_return;
}

boost::asio::awaitable<void> tear_down_space_chats(EngineHandlesPtr core,
                                                   std::vector<std::string> chat_ids) {
  for (const auto& chat : chat_ids) {
    auto stopping = stop_live_session(core, chat);
    auto stopped = co_await std::move(stopping);
    if (!stopped) {
      spdlog::debug("deleteSpace teardown skipped chat={} error={}", chat, stopped.error());
    }
    auto forgetting = dochost::forget_chat_document(core->docs, chat);
    co_await std::move(forgetting);
  }
}

}  // namespace

bool is_cloud_chat_id(std::string_view id) {
  if (id.empty() || id.size() > 128) return false;
  for (char c : id) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                    c == '-' || c == '_';
    if (!ok) return false;
  }
  return true;
}

boost::asio::awaitable<std::expected<void, std::string>> stop_live_session(EngineHandlesPtr core,
                                                                           std::string chat_id) {
  // The deleted chat's agent loses its way in.
  if (core && core->agent_credentials) core->agent_credentials->revoke(chat_id);
  co_return std::expected<void, std::string>{};
}

void start_cloud_teardown(const EngineHandlesPtr& core, std::vector<std::string> chat_ids) {
  if (chat_ids.empty()) return;
  core->tasks.spawn(delete_cloud_machines(std::move(chat_ids)), "cloud machine teardown");
}

void start_space_teardown(const EngineHandlesPtr& core, std::vector<std::string> chat_ids) {
  core->tasks.spawn(tear_down_space_chats(core, std::move(chat_ids)), "space teardown");
}

}  // namespace rovedizi::dispatch

/*
 * Gives the automation host its view of projects and chats from the shared registry, and lets it
 * archive a chat there. Starting, messaging and worktree removal answer with a fixed error, and an
 * interrupt is merely logged. Registry access here first checks that the handle has a shared
 * replica; without one, look-ups return nothing and archiving does nothing.
 */
#include "engine/core/automation_hooks.h"

#include <spdlog/spdlog.h>

#include "notify/notifications.h"
#include "proto/path_rules.h"
#include "registry/chat_rows.h"
#include "registry/chats.h"
#include "registry/registry.h"

namespace rovedizi::engine {

namespace {

using automations::ChatInfo;
using automations::ProjectInfo;

class EngineAutomationHooks final : public automations::AutomationHostHooks {
 public:
  EngineAutomationHooks(std::string device_id, registry::RegistryHandle registry)
      : device_id_(std::move(device_id)), registry_(std::move(registry)) {}

  std::optional<ProjectInfo> project_of(const std::string& project_id) override {
    if (!registry_.shared) return std::nullopt;
    std::optional<registry::Space> space;
    {
      // The space is copied out under the lock, so the checks and the result below work on the
      // copy after the lock is released.
      std::lock_guard lock(registry_.shared->mutex);
      space = registry::get_space(registry_.shared->replica, project_id);
    }
    // A project that belongs to another device is reported just like one that does not exist.
    if (!space || space->device_id != device_id_) return std::nullopt;
    return ProjectInfo{space->id, proto::display_name(space->name, space->path), space->path,
                       space->github_repo};
  }

  std::optional<ChatInfo> chat_info(const std::string& chat_id) override {
    if (!registry_.shared) return std::nullopt;
    auto chat = registry::read_chat_row(registry_, chat_id);
    if (!chat) return std::nullopt;
    return ChatInfo{chat->cwd, chat->archived};
  }

  boost::asio::awaitable<std::expected<void, std::string>> start_run_chat(
      automations::RunChatRequest) override {
    // The refusal is an ordinary error value, so the caller handles it through the result and not
    // through an exception.
    co_return std::unexpected(std::string("automation runs are not available"));
  }

  boost::asio::awaitable<std::expected<std::optional<std::string>, std::string>> send_to_chat(
      std::string, std::string, bool) override {
    co_return std::unexpected(std::string("automation runs are not available"));
  }

  boost::asio::awaitable<void> interrupt_run(std::string chat_id) override {
    // The return type carries no error, so the log line is the one trace of the refusal.
    spdlog::warn("automation interrupt failed chat={} error=automation runs are not available",
                 chat_id);
    co_return;
  }

  void archive_run_chat(const std::string& chat_id) override {
    if (!registry_.shared) return;
    bool written = false;
    {
      std::lock_guard lock(registry_.shared->mutex);
      auto& replica = registry_.shared->replica;
      // The check and the write share one lock, so the row cannot vanish between them. Without the
      // check, the upsert could leave a row for an unknown chat holding just the archived flag.
      if (registry::row_exists(replica, "chats", chat_id)) {
        registry::FieldMap set;
        set["archived"] = true;
        registry::write_field(replica, "chats", chat_id, registry::OpKind::Upsert, std::move(set));
        written = true;
      }
    }
    if (!written) {
      spdlog::warn("archiving an automation chat failed error=no such chat");
      return;
    }
    // Reached only after a write, and outside the lock's scope, so whoever reacts to the
    // announcement is not blocked by this function.
    registry_.announce();
  }

  boost::asio::awaitable<std::expected<void, std::string>> remove_worktree(std::string,
                                                                           std::string) override {
    co_return std::unexpected(std::string("automation runs are not available"));
  }

  void notify(const std::string& title, const std::string& body,
              const std::optional<std::string>&) override {
    // Logged ahead of the availability check, so the notice is on record whichever way that check
    // goes.
    spdlog::info("automation notice title={} body={}", title, body);
    // This platform has no notification centre to post to.
    if (!notify::notifications_available()) return;
  }

  void ensure_workspace_host() override {}

 private:
  const std::string device_id_;
  const registry::RegistryHandle registry_;
};

}  // namespace

std::shared_ptr<automations::AutomationHostHooks> make_automation_hooks(
    std::string device_id, registry::RegistryHandle registry) {
  return std::make_shared<EngineAutomationHooks>(std::move(device_id), std::move(registry));
}

}  // namespace rovedizi::engine

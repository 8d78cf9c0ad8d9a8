#include "engine/core/assembly/watchers.h"

#include <chrono>
#include <functional>
#include <memory>

#include <spdlog/spdlog.h>

#include "engine/chats/session_pull_requests/settle.h"
#include "engine/chats/sessions/idle_settle.h"
#include "engine/chats/sessions/limit_resume_task.h"
#include "engine/chats/sessions/sessions_engine.h"
#include "engine/checkouts/source_control/service.h"
#include "engine/core/assembly/agent_accounts_setup.h"
#include "engine/registry_replica/registry_replica.h"
#include "harness/install/agent_service.h"
#include "util/wake_set.h"

namespace rovedizi::engine {

namespace {

// The registry views whose changes wake the pull-request settle loop: links, pins, snoozes and
// settle preferences; chat rows; session activity.
struct RegistryChanges {
  util::WatchReceiver<registry_replica::PreferencesView> preferences;
  util::WatchReceiver<registry_replica::ChatsView> chats;
  util::WatchReceiver<registry_replica::SessionsView> sessions;
};

// True after the next change of any of them or at the deadline; false once one has closed.
boost::asio::awaitable<bool> next_registry_change(std::shared_ptr<RegistryChanges> changes,
                                                  std::chrono::steady_clock::time_point deadline) {
  const auto woke = co_await util::first_change(deadline, changes->preferences, changes->chats,
                                                changes->sessions);
  co_return woke.open;
}

// Whether the registry may be acted on now, as the registry replica's room says; an engine
// without a registry replica keeps no room. A host already let go holds the tasks back.
std::function<bool()> registry_ready_gate(
    const std::shared_ptr<registry_replica::RegistryReplica>& host) {
  if (!host) return {};
  return [weak = std::weak_ptr<registry_replica::RegistryReplica>(host)] {
    auto held = weak.lock();
    return held && held->registry_ready();
  };
}

}  // namespace

void start_watchers(const EngineCorePtr& core) {
  if (!core || core->watchers_started || core->shut_down) return;
  core->watchers_started = true;
  if (core->sessions) {
    auto& engine = *core->sessions;
    // The rows show the stored waits before the first round.
    if (auto* table = engine.limit_resumes()) {
      for (const auto& chat_id : table->chat_ids()) engine.clear_status(chat_id);
      sessions::LimitTaskOptions limits;
      if (auto accounts = core->agent_accounts) {
        limits.lookup_reset_time = [accounts](proto::HarnessKind harness) {
          return usage_limit_reset(accounts, harness);
        };
      }
      limits.stop = core->limit_resume_stop;
      limits.registry_ready = registry_ready_gate(core->host);
      core->tasks.spawn(sessions::run_limit_resume(engine, engine.status_rows(), std::move(limits)),
                        "usage-limit resume");
    }
    if (engine.options().registry) {
      sessions::SettleOptions settle;
      settle.device_id = core->device_id();
      settle.registry_ready = registry_ready_gate(core->host);
      // A pass runs at every status change: it reads the chats from the published view
      // instead of decoding every row again.
      if (core->host) {
        auto view =
            std::make_shared<util::WatchReceiver<registry_replica::ChatsView>>(core->host->chats());
        settle.stored_chats = [view] { return view->borrow(); };
      }
      core->idle_settler = core->tasks.spawn(
          sessions::run_idle_settle(*engine.options().registry, engine.status_rows(), settle),
          "idle session settler");
    }
  }
  if (core->host && core->source_control && core->sessions && core->sessions->options().registry) {
    session_pull_requests::SettleContext settle;
    settle.registry = *core->sessions->options().registry;
    settle.device_id = core->device_id();
    settle.runner = core->source_control->runner_ptr();
    auto changes = std::make_shared<RegistryChanges>(
        RegistryChanges{core->host->preferences(), core->host->chats(), core->host->sessions()});
    core->pull_request_settler =
        core->tasks.spawn(session_pull_requests::run_settle_loop(
                              std::move(settle),
                              [changes](std::chrono::steady_clock::time_point deadline) {
                                return next_registry_change(changes, deadline);
                              }),
                          "pull-request settler");
  }
  // The agent update watcher and the adapter prewarm.
  if (core->agents) harness::install::start_agent_service(core->agents);
  spdlog::info("engine watchers started");
}

}  // namespace rovedizi::engine

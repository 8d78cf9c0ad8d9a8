#include "engine/core/watchers.h"

#include <spdlog/spdlog.h>

#include "engine/core/agent_accounts_setup.h"
#include "engine/sessions/idle_settle.h"
#include "engine/sessions/limit_resume_task.h"
#include "harness/install/agent_service.h"

namespace rovedizi::engine {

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
      core->tasks.spawn(sessions::run_limit_resume(engine, engine.status_rows(), std::move(limits)),
                        "usage-limit resume");
    }
    if (engine.options().registry) {
      sessions::SettleOptions settle;
      settle.device_id = core->device_id();
      core->tasks.spawn(
          sessions::run_idle_settle(*engine.options().registry, engine.status_rows(), settle),
          "idle session settler");
    }
  }
  // The agent update watcher and the adapter prewarm.
  if (core->agents) harness::install::start_agent_service(core->agents);
  spdlog::info("engine watchers started");
}

}  // namespace rovedizi::engine

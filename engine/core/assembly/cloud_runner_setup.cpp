#include "engine/core/assembly/cloud_runner_setup.h"

#include <spdlog/spdlog.h>

#include "engine/accounts/cloud_setup/cloud_setup.h"
#include "engine/accounts/credentials/git_files.h"
#include "engine/accounts/credentials/hook.h"
#include "engine/core/assembly/repo_slug.h"
#include "engine/core/assembly/sync_nudges.h"
#include "engine/core/runner/checkout.h"
#include "util/blocking.h"

namespace rovedizi::engine {

namespace asio = boost::asio;

boost::asio::awaitable<CloudRunnerParts> prepare_cloud_runner(asio::any_io_executor executor,
                                                              std::filesystem::path data_dir,
                                                              util::EnvLookup env,
                                                              auth::AuthStatePtr auth) {
  CloudRunnerParts parts;
  auto reading =
      util::run_blocking([data_dir] { return runner::read_cloud_machine_spec(data_dir); });
  auto machine = co_await std::move(reading);
  if (!machine) {
    spdlog::error("cloud machine description unusable; ignoring it error={}",
                  runner::to_string(machine.error()));
  } else {
    parts.machine = std::move(*machine);
  }
  if (parts.machine)
    cloud_setup::install_setup(std::make_shared<cloud_setup::CloudSetup>(executor));
  // The device's GitHub repository is the one its Cloud machine checks out.
  std::optional<std::string> device_repo;
  if (parts.machine && parts.machine->repository)
    device_repo = repo_slug(*parts.machine->repository);
  parts.credentials = rovedizi::credentials::make_credentials_state(
      executor, std::move(data_dir), env, std::move(auth), std::move(device_repo));
  co_return parts;
}

boost::asio::awaitable<void> schedule_hosted_reconcile(std::shared_ptr<store::DocsStore> docs) {
  if (!docs) co_return;
  auto recording = util::run_blocking([docs] { return chat_wake(*docs, "*"); });
  auto recorded = co_await std::move(recording);
  if (!recorded) {
    spdlog::warn("runner: couldn't schedule the hosted chats' reconcile error={}",
                 recorded.error().message());
  }
}

void start_cloud_runner(util::TaskTracker& tasks, const CloudRunnerParts& parts) {
  if (!parts.credentials) return;
  tasks.spawn(rovedizi::credentials::grant_refresh_loop(parts.credentials), "grant refresh loop");
  auto steps = cloud_setup::current_setup();
  if (!parts.machine || !steps) return;
  runner::CheckoutSettings settings;
  settings.spec = *parts.machine;
  const std::string repository = settings.spec.repository.value_or("");
  settings.display_name = repo_slug(repository).value_or(repository);
  settings.steps = std::move(steps);
  settings.github_step = [vault = parts.credentials] {
    return rovedizi::credentials::vault_grant_task(vault);
  };
  auto checking = [](runner::CheckoutSettings s) -> asio::awaitable<void> {
    auto running = runner::session_checkout(std::move(s));
    auto outcome = co_await std::move(running);
    (void)outcome;  // the checkout logs its own outcome
  };
  tasks.spawn(checking(std::move(settings)), "session checkout");
}

}  // namespace rovedizi::engine

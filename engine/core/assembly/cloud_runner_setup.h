// What the core assembly builds only on a Cloud runner: the vault credentials state (the
// sessions engine's credential probe and its grant renewal loop) and, on a Cloud machine, the
// machine description, its setup steps and the one session checkout.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <filesystem>
#include <optional>

#include "engine/accounts/auth/auth_state.h"
#include "engine/accounts/credentials/state.h"
#include "engine/core/runner/machine_description.h"
#include "store/docs_store.h"
#include "util/env.h"
#include "util/task_tracker.h"

namespace rovedizi::engine {

struct CloudRunnerParts {
  rovedizi::credentials::CredentialsStatePtr credentials;
  std::optional<runner::CloudMachineSpec> machine;
};

// Reads `cloud-machine.json` (an unusable one is logged and ignored), installs the process's
// setup steps when there is a machine, and builds the credentials state.
boost::asio::awaitable<CloudRunnerParts> prepare_cloud_runner(boost::asio::any_io_executor executor,
                                                              std::filesystem::path data_dir,
                                                              util::EnvLookup env,
                                                              auth::AuthStatePtr auth);

// Records one reconcile job for every chat this runner hosts, so that the chat rooms take each
// of them up again after the start; a store that refuses it is logged and the start goes on.
boost::asio::awaitable<void> schedule_hosted_reconcile(std::shared_ptr<store::DocsStore> docs);

// Starts the grant renewal loop and, on a Cloud machine, the session checkout, as tasks of
// `tasks` (stopped with the core).
void start_cloud_runner(util::TaskTracker& tasks, const CloudRunnerParts& parts);

}  // namespace rovedizi::engine

#pragma once

// The engine's agent installation and update service: the harness registry it answers the
// family list from, the update service, the running installs and the installer's settings,
// and the bodies of the InstallHarness, CancelInstall and agent-update methods, which the
// dispatcher calls after reading their params.
//
// Engine-thread object, built once by the core's assembly (blocking: the preferences files)
// and stopped at its shutdown.

#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/json/value.hpp>

#include "harness/families/harness_registry.h"
#include "harness/install/harness_updater.h"
#include "harness/install/install_error.h"
#include "harness/install/installer.h"
#include "util/env.h"
#include "util/task_tracker.h"

namespace rovedizi::harness::install {

// The feeds' and the vendors' install-script base addresses: each default replaced by its
// variable when that is set and not empty (ROVEDIZI_FEED_NPM, ROVEDIZI_FEED_GITHUB,
// ROVEDIZI_FEED_GITHUB_WEB,
// ROVEDIZI_FEED_HOMEBREW, ROVEDIZI_FEED_ACP_REGISTRY, ROVEDIZI_ANTIGRAVITY_DOWNLOAD_HOST;
// ROVEDIZI_VENDOR_ and the family's word in capitals with "_" for "-", such as
// ROVEDIZI_VENDOR_CLAUDE_CODE).
FeedEndpoints feed_endpoints(const util::EnvLookup& env);
VendorEndpoints vendor_endpoints(const util::EnvLookup& env);

struct AgentServiceSettings {
  std::filesystem::path data_dir;
  util::EnvLookup env = util::process_env();
  std::string platform = "macos";
  FeedEndpoints feeds;
  InstallerSettings installer = default_installer_settings();
};

struct AgentService {
  std::shared_ptr<HarnessRegistry> registry;
  std::shared_ptr<HarnessUpdater> updater;
  InstallRegistry installs;
  InstallerSettings installer;
  std::string platform;
  util::EnvLookup env;
};

// Builds the registry from the engine's families and the update service on `executor`.
// Blocking.
std::shared_ptr<AgentService> make_agent_service(boost::asio::any_io_executor executor,
                                                 AgentServiceSettings settings);

// The program of a family: its built adapter's, else the family's own finder; NotListed for a
// family not registered here, NoProgram when there is none. Blocking.
std::expected<std::filesystem::path, InstallError> agent_executable(HarnessRegistry& registry,
                                                                    HarnessKind kind);

// Whether the family's adapter finds its program installed now (its installed check, which
// for Cursor and the ACP agents is more than a program), else whether its own finder finds
// one. Blocking.
bool agent_installed_now(HarnessRegistry& registry, HarnessKind kind);

// Starts what runs from engine start, as tasks of the update service: the periodic update
// checks, and (off cloud runners, unless ROVEDIZI_ADAPTER_PREWARM is "0") the Grok adapter
// prewarm when no managed Grok adapter is installed and npm is found.
void start_agent_service(std::shared_ptr<AgentService> service);

using MethodResult = std::expected<boost::json::value, InstallError>;

// InstallHarness: answers the refreshed family list, or why it did not install.
boost::asio::awaitable<MethodResult> install_harness_result(std::shared_ptr<AgentService> service,
                                                            HarnessKind kind);
// CancelInstall: {}.
boost::json::value cancel_install_result(AgentService& service, HarnessKind kind);
// CheckHarnessUpdates: the statuses.
boost::asio::awaitable<MethodResult> check_updates_result(std::shared_ptr<AgentService> service,
                                                          std::optional<HarnessKind> kind);
// ApplyHarnessUpdate: {"ok": true, "version": ...}.
boost::asio::awaitable<MethodResult> apply_update_result(std::shared_ptr<AgentService> service,
                                                         HarnessKind kind);
boost::json::value cancel_update_result(AgentService& service, HarnessKind kind);
boost::json::value dismiss_result(AgentService& service, HarnessKind kind,
                                  std::optional<std::string> version);
boost::json::value set_policy_result(AgentService& service, HarnessKind kind, UpdatePolicy policy);
boost::json::value statuses_json(const Statuses& statuses);

// Runs `work` as a task of `tasks` and waits for its answer: a caller that goes away leaves the
// task running. A task that ends without an answer (cancelled at shutdown) answers NoAnswer,
// one that cannot start ServiceStopped, each of `task`.
boost::asio::awaitable<MethodResult> run_as_own_task(util::TaskTracker& tasks,
                                                     boost::asio::awaitable<MethodResult> work,
                                                     OwnTask task);

}  // namespace rovedizi::harness::install

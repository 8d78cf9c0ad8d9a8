/*
 * Builds the agent service from its settings and answers the install and update methods from it.
 * make_agent_service ties the registry, the installer settings and the updater together;
 * start_agent_service comes after it and adds background work to the updater's tasks. Methods that
 * suspend take the service by shared_ptr, so it lives across their awaits, while those that answer
 * at once take a reference. Failures travel back as InstallError values, and run_as_own_task lets
 * a method's work outlive the caller that waits for it.
 */
#include "harness/install/agent_service.h"

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>

#include <boost/asio/this_coro.hpp>

#include <spdlog/spdlog.h>

#include "harness/adapters/linked_families.h"
#include "harness/executable/search.h"
#include "harness/executable/version_probe.h"
#include "harness/families/registry_handlers.h"
#include "harness/families/seed_families.h"
#include "harness/install/cursor_sdk.h"
#include "harness/install/managed_dir.h"
#include "harness/install/npm_adapter.h"

#include "util/blocking.h"
#include "util/watch.h"

namespace rovedizi::harness::install {

namespace fs = std::filesystem;
namespace json = boost::json;

std::expected<fs::path, InstallError> agent_executable(HarnessRegistry& registry,
                                                       HarnessKind kind) {
  const auto unavailable = std::unexpected(InstallError::of(InstallError::Kind::NoProgram));
  auto order = registry.registration_order();
  // Registration is checked first, so an unregistered family answers NotListed even if its program
  // is on the disk.
  if (std::find(order.begin(), order.end(), kind) == order.end())
    return std::unexpected(InstallError::of_family(InstallError::Kind::NotListed, kind));
  if (auto built = registry.harness_entry(kind)) {
    // A built adapter has the last word: when it knows no path the answer is NoProgram, and the
    // family's finder is not tried.
    if (auto path = (*built)->executable_path()) return *path;
    return unavailable;
  }
  // Families whose adapter is not built yet: their own finders.
  const FamilyRow* row = family_row(kind);
  std::optional<fs::path> found = row && row->find ? row->find() : std::nullopt;
  if (!found) return unavailable;
  return *found;
}

// The installs the adapters call for, from this service's helpers.
static AdapterInstalls adapter_installs(const util::EnvLookup& env) {
  AdapterInstalls installs;
  // A managed npm adapter (Grok without its own program) lives in the adapters folder.
  installs.npm.installed_entry = [env](const acp::NpmAdapterCommand& c) {
    return installed_entry({c.package, c.version}, c.command, env);
  };
  installs.npm.install = [env](
                             acp::NpmAdapterCommand c,
                             std::string label) -> boost::asio::awaitable<HarnessResult<fs::path>> {
    auto ensuring = ensure_npm_adapter({c.package, c.version}, c.command, label, {}, env);
    co_return co_await std::move(ensuring);
  };
  installs.cursor_sdk = [env] {
    NpmInstallSettings npm;
    return install_cursor_sdk(npm, env);
  };
  return installs;
}

namespace {

void override_from(const util::EnvLookup& env, const char* name, std::string& value) {
  // A variable that is unset, or empty once trimmed, leaves the default in value untouched.
  if (auto set = util::env_trimmed(env, name); set && !set->empty()) value = *set;
}

}  // namespace

FeedEndpoints feed_endpoints(const util::EnvLookup& env) {
  FeedEndpoints feeds;
  override_from(env, "ROVEDIZI_FEED_NPM", feeds.npm_registry);
  override_from(env, "ROVEDIZI_FEED_GITHUB", feeds.github_api);
  override_from(env, "ROVEDIZI_FEED_GITHUB_WEB", feeds.github_web);
  override_from(env, "ROVEDIZI_FEED_HOMEBREW", feeds.homebrew_api);
  override_from(env, "ROVEDIZI_FEED_ACP_REGISTRY", feeds.acp_registry_raw);
  override_from(env, "ROVEDIZI_ANTIGRAVITY_DOWNLOAD_HOST", feeds.antigravity_download_host);
  return feeds;
}

VendorEndpoints vendor_endpoints(const util::EnvLookup& env) {
  VendorEndpoints vendors;
  for (auto kind : HarnessKind::all()) {
    auto variable = traits_of(kind).install.vendor_variable;
    // The temporary string supplies a null-terminated name and lives until override_from returns.
    if (!variable.empty()) override_from(env, std::string(variable).c_str(), vendors[kind]);
  }
  return vendors;
}

std::shared_ptr<AgentService> make_agent_service(boost::asio::any_io_executor executor,
                                                 AgentServiceSettings settings) {
  auto service = std::make_shared<AgentService>();
  service->installer = settings.installer;
  service->platform = settings.platform;
  service->env = settings.env;
  // Replaces any environment the given installer settings carried. This has to come before the
  // copy taken below for can_install, which would otherwise judge by the old one.
  service->installer.env = settings.env;
  RegistryOptions options;
  options.platform = settings.platform;
  options.prefs_path = settings.data_dir / "harness-prefs.json";
  // The callback holds a copy of the settings, not the service: the service owns the registry that
  // is given the callback, and a shared capture could keep both alive forever. Later changes to
  // service->installer do not reach this copy.
  auto installer = service->installer;
  options.can_install = [installer](HarnessKind kind) {
    return installer_commands(kind, installer).has_value();
  };
  service->registry = std::make_shared<HarnessRegistry>(
      linked_families(executor, settings.env, adapter_installs(settings.env)), options);

  UpdaterSettings updates;
  updates.data_dir = settings.data_dir;
  // The families with a program of their own, each a row of the seed list.
  for (auto kind : service->registry->registration_order()) {
    if (family_row(kind)) updates.agents.push_back(kind);
  }
  // The updater's callbacks hold the registry weakly, so they do not prolong its life. Once it is
  // gone, listed answers an empty list and executable answers NoProgram.
  std::weak_ptr<HarnessRegistry> weak = service->registry;
  updates.source.listed = [weak] {
    auto registry = weak.lock();
    return registry ? registry->registration_order() : std::vector<HarnessKind>{};
  };
  updates.source.executable = [weak](HarnessKind kind) -> std::expected<fs::path, InstallError> {
    auto registry = weak.lock();
    if (!registry) return std::unexpected(InstallError::of(InstallError::Kind::NoProgram));
    return agent_executable(*registry, kind);
  };
  updates.feeds = settings.feeds;
  updates.gate = service->registry->run_gate();
  updates.http.total_timeout = std::chrono::seconds(20);
  updates.managed_server.env = settings.env;
  service->updater = HarnessUpdater::create(executor, std::move(updates));
  return service;
}

void start_agent_service(std::shared_ptr<AgentService> service) {
  service->updater->start_watcher();
  // The watcher is already running at this point; returning here skips only the prewarm. An unset
  // variable is not equal to "0", so the prewarm is on by default.
  if (service->platform == "cloud" ||
      util::env_trimmed(service->env, "ROVEDIZI_ADAPTER_PREWARM") == "0")
    return;
  NpmInstallSettings npm;
  npm.cancel = service->updater->service_token();
  // The lambda captures nothing and takes its data as parameters. Parameters are copied into the
  // coroutine's frame, whereas captures would be gone with the temporary lambda at the first
  // suspension.
  service->updater->tasks().spawn(
      [](util::EnvLookup env, NpmInstallSettings settings) -> boost::asio::awaitable<void> {
        const NpmPackageSpec grok = grok_adapter();
        auto decide = [env, grok] {
          return !installed_entry(grok, "grok", env) && executable::node_manager_dirs().has_value();
        };
        auto deciding = util::run_blocking(decide);
        bool due = co_await std::move(deciding);
        if (!due) co_return;
        auto warming = prewarm_acp_adapters(grok, "grok", "Grok", settings, env);
        co_await std::move(warming);
      }(service->env, npm),
      "Grok adapter prewarm");
}

bool agent_installed_now(HarnessRegistry& registry, HarnessKind kind) {
  auto order = registry.registration_order();
  if (std::find(order.begin(), order.end(), kind) == order.end()) return false;
  // The adapter's own check is final here too; a negative answer does not fall through to the
  // finder.
  if (auto built = registry.harness_entry(kind)) return (*built)->is_installed();
  return agent_executable(registry, kind).has_value();
}

json::value statuses_json(const Statuses& statuses) {
  // Starting from an array makes an empty list come out as [] and not as null.
  json::array out;
  for (const auto& status : statuses) out.push_back(status_json(status));
  return out;
}

namespace {

// What an install left, as its last log line says it.
struct InstalledProgram {
  std::string version = "unknown";
  std::string path = "unknown";
};

// Blocking: the version probe runs the program.
InstalledProgram installed_program(HarnessRegistry& registry, HarnessKind kind) {
  InstalledProgram out;
  auto path = agent_executable(registry, kind);
  if (!path) return out;
  out.path = path->string();
  // A failed probe keeps the path and leaves the version "unknown"; without a path both stay
  // "unknown". Neither undoes the install, since the values only go to the log.
  if (auto version = executable::probe_version(*path)) out.version = version->to_string();
  return out;
}

}  // namespace

boost::asio::awaitable<MethodResult> install_harness_result(std::shared_ptr<AgentService> service,
                                                            HarnessKind kind) {
  // Taken before the other checks and kept in the coroutine's frame, so it lasts through the
  // install, the probe and the listing. Its token is the one handed to install_program.
  auto guard = service->installs.begin_install(kind);
  if (!guard) co_return std::unexpected(guard.error());
  auto order = service->registry->registration_order();
  if (std::find(order.begin(), order.end(), kind) == order.end()) {
    co_return std::unexpected(InstallError::not_on_this_device(kind));
  }
  if (!installer_commands(kind, service->installer)) {
    co_return std::unexpected(InstallError::of(InstallError::Kind::NoInstaller));
  }
  auto registry = service->registry;
  auto found = [registry, kind] { return agent_installed_now(*registry, kind); };
  auto installing = install_program(kind, service->installer, guard->token(), found);
  // An asio awaitable is move-only and is used up by awaiting it, hence the std::move on each
  // named one.
  auto installed = co_await std::move(installing);
  if (!installed) {
    spdlog::warn("install: agent program install failed harness={} error={}", kind.wire_name(),
                 installed.error().to_string());
    // Moves the error out, so the log line above has to come first.
    co_return std::unexpected(InstallError::failed(std::move(installed.error())));
  }
  auto probe = [registry, kind] { return installed_program(*registry, kind); };
  // The probe runs a program and waits for it, which must not hold up the engine thread.
  auto probing = util::run_blocking(probe);
  const InstalledProgram program = co_await std::move(probing);
  spdlog::info("install: agent program installed harness={} version={} program={}",
               kind.wire_name(), program.version, program.path);
  auto listing = list_harnesses_result(*service->registry);
  co_return co_await std::move(listing);
}

json::value cancel_install_result(AgentService& service, HarnessKind kind) {
  // Nothing is reported back: the answer is {} whether or not an install was running.
  service.installs.cancel_install(kind);
  return json::object();
}

boost::asio::awaitable<MethodResult> check_updates_result(std::shared_ptr<AgentService> service,
                                                          std::optional<HarnessKind> kind) {
  auto updater = service->updater;
  if (kind) {
    auto checking = updater->check_one(*kind);
    auto checked = co_await std::move(checking);
    if (!checked) co_return std::unexpected(std::move(checked.error()));
    // Even after checking one family, the answer is the updater's snapshot of statuses, the same
    // shape a full sweep returns.
    co_return statuses_json(updater->snapshot());
  }
  auto sweeping = updater->check_all();
  auto statuses = co_await std::move(sweeping);
  co_return statuses_json(statuses);
}

boost::asio::awaitable<MethodResult> apply_update_result(std::shared_ptr<AgentService> service,
                                                         HarnessKind kind) {
  auto updater = service->updater;
  auto applying = updater->apply(kind);
  auto version = co_await std::move(applying);
  if (!version) co_return std::unexpected(std::move(version.error()));
  json::object ok;
  ok["ok"] = true;
  ok["version"] = *version;
  co_return json::value(std::move(ok));
}

namespace {

struct TaskAnswer {
  // Stays empty when the work ends without producing a result. The waiting caller and the task
  // share it, so a task that outlasts its caller still has a place to write.
  std::optional<MethodResult> result;
};

boost::asio::awaitable<void> answer_into(boost::asio::awaitable<MethodResult> work,
                                         std::shared_ptr<TaskAnswer> answer,
                                         util::WatchSender<bool> done) {
  // Signals from a destructor so that the waiter wakes however the coroutine ends: normally, by an
  // exception or by its frame being destroyed. In the normal case the result is stored before the
  // signal goes out.
  struct Signal {
    util::WatchSender<bool> sender;
    ~Signal() { sender.send(true); }
  } signal{done};
  answer->result = co_await std::move(work);
}

}  // namespace

boost::asio::awaitable<MethodResult> run_as_own_task(util::TaskTracker& tasks,
                                                     boost::asio::awaitable<MethodResult> work,
                                                     OwnTask task) {
  auto executor = co_await boost::asio::this_coro::executor;
  auto answer = std::make_shared<TaskAnswer>();
  auto done = util::make_watch<bool>(executor, false);
  // An id of 0 means the task was not started, so no signal would come; answer now instead of
  // waiting.
  if (tasks.spawn(answer_into(std::move(work), answer, done.sender), "agent update method") == 0) {
    co_return std::unexpected(InstallError::of_task(InstallError::Kind::ServiceStopped, task));
  }
  auto receiver = done.receiver;
  // The value is read before waiting, so work that has already finished is not waited for again.
  while (!receiver.borrow()) {
    if (!co_await receiver.changed()) break;
  }
  // The signal says only that the task is over. Work cancelled midway sets it to true with no
  // result, and that case becomes NoAnswer.
  if (!answer->result)
    co_return std::unexpected(InstallError::of_task(InstallError::Kind::NoAnswer, task));
  co_return std::move(*answer->result);
}

json::value cancel_update_result(AgentService& service, HarnessKind kind) {
  json::object out;
  // Unlike cancel_install_result, this passes on what the updater says about the cancellation.
  out["cancelled"] = service.updater->cancel_update(kind);
  return out;
}

json::value dismiss_result(AgentService& service, HarnessKind kind,
                           std::optional<std::string> version) {
  return status_json(service.updater->dismiss(kind, std::move(version)));
}

json::value set_policy_result(AgentService& service, HarnessKind kind, UpdatePolicy policy) {
  // As with a dismissal, the answer is the status the updater returns from the change itself, so
  // the caller needs no second request.
  return status_json(service.updater->set_policy(kind, policy));
}

}  // namespace rovedizi::harness::install

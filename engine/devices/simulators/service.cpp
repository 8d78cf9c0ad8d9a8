/*
 * Keeps the simulators feature's settings and published state, and controls when the device hub
 * starts and stops. init_service gathers settings, SDK and hub install on a blocking thread before
 * the service is built. Later changes go through update_state on a state that others can watch,
 * while file and process work is handed to run_blocking. configure saves new settings and then
 * starts a refresh or stops the hub; ensure_device_hub starts the hub at most once at a time. One
 * service can be installed for the process behind a mutex.
 */
#include "engine/devices/simulators/service.h"

#include <spdlog/spdlog.h>
#include <boost/asio.hpp>
#include <boost/json.hpp>

#include <mutex>

#include "engine/devices/simulators/tool_run.h"
#include "engine/wire/rpc_types/write_result.h"
#include "util/atomic_file.h"
#include "util/blocking.h"
#include "util/http/http_client.h"
#include "util/json_fields.h"
#include "util/json_read.h"
#include "util/json_write.h"
#include "util/private_files.h"
#include "util/read_file.h"

namespace rovedizi::simulators {

namespace asio = boost::asio;
namespace fs = std::filesystem;
namespace json = boost::json;

namespace {

constexpr std::string_view kXcodeMissing =
    "Xcode was not found. Install Xcode from the App Store, open it once, and choose it in Xcode "
    "\u2192 Settings \u2192 Locations \u2192 Command Line Tools.";

// A missing, unreadable or malformed file gives all three false; a missing key gives false.
SimulatorSettings read_settings(const fs::path& file) {
  SimulatorSettings settings;
  auto text = util::read_file(file);
  if (!text) return settings;
  auto parsed = util::json_parse(*text);
  if (!parsed || !parsed->is_object()) return settings;
  const auto& o = parsed->get_object();
  auto enabled = util::json_fields::bool_or(o, "enabled", false);
  auto agent = util::json_fields::bool_or(o, "agentAccess", false);
  auto onboarding = util::json_fields::bool_or(o, "onboardingCompleted", false);
  // One value that does not read discards all three: a file with a good `enabled` and an
  // unreadable `agentAccess` leaves the hub off.
  if (!enabled || !agent || !onboarding) return settings;
  settings.enabled = *enabled;
  settings.agentAccess = *agent;
  settings.onboardingCompleted = *onboarding;
  return settings;
}

// The file is rebuilt from these three settings, so other keys in an older file are not kept. The
// folder is made first because the write needs it.
std::expected<void, SimulatorError> save_settings(const fs::path& data_dir,
                                                  const SimulatorSettings& settings) {
  json::object o;
  o["enabled"] = settings.enabled;
  o["agentAccess"] = settings.agentAccess;
  o["onboardingCompleted"] = settings.onboardingCompleted;
  auto made = util::create_private_dirs(data_dir);
  if (!made) return std::unexpected(SimulatorError{SimulatorError::SettingsUnsaved{made.error()}});
  auto written = util::write_file_atomic(data_dir / "simulators.json", util::json_pretty(o) + "\n",
                                         util::kPrivateFileMode);
  if (!written)
    return std::unexpected(SimulatorError{SimulatorError::SettingsUnsaved{written.error()}});
  return {};
}

// Serves only the comparison in publish.
std::string state_text(const SimulatorsState& state) {
  auto written = rpc_types::write_result(state);
  return written ? std::move(*written) : std::string();
}

// Guards g_service, which is empty until install_service is called.
std::mutex g_service_mutex;
SimulatorsServicePtr g_service;

}  // namespace

SimulatorsService::SimulatorsService(ServiceOptions options, SimulatorSettings settings,
                                     std::optional<AndroidSdk> sdk, bool hub_installed)
    : executor_(options.executor),
      data_dir_(std::move(options.data_dir)),
      env_(std::move(options.env)),
      sdk_(std::move(sdk)),
      http_(util::http::make_driver(options.executor)),
      state_(util::make_watch(options.executor, SimulatorsState{})),
      start_lock_(options.executor),
      tasks_(options.executor) {
  // The platforms are not filled in here; they stay at their default until find_tools has run.
  SimulatorsState initial;
  initial.settings = settings;
  initial.hubInstalled = hub_installed;
  initial.hubVersion = kHubPackage.version;
  state_.sender.send(std::move(initial));
}

// A factory, since a constructor cannot wait for the blocking look-up. It also puts the service
// straight into its shared pointer, which shared_from_this in configure depends on.
asio::awaitable<SimulatorsServicePtr> SimulatorsService::init_service(ServiceOptions options) {
  struct Found {
    SimulatorSettings settings;
    std::optional<AndroidSdk> sdk;
    bool hub_installed = false;
  };
  // Captures copies, so the blocking job does not refer to `options`, which is moved into the
  // constructor afterwards.
  auto look = [data_dir = options.data_dir, env = options.env] {
    Found found;
    found.settings = read_settings(data_dir / "simulators.json");
    found.sdk = android_sdk(env);
    found.hub_installed =
        harness::install::installed_entry(kHubPackage, std::string(kHubBin), env).has_value();
    return found;
  };
  auto looking = util::run_blocking(look);
  Found found = co_await std::move(looking);
  co_return SimulatorsServicePtr(new SimulatorsService(std::move(options), found.settings,
                                                       std::move(found.sdk), found.hub_installed));
}

void SimulatorsService::publish(SimulatorsState next) {
  // Field by field through the written form: every key, lists element by element.
  if (state_text(next) == state_text(state_.sender.borrow())) return;
  state_.sender.send(std::move(next));
}

void SimulatorsService::set_busy(const std::string& device_id, bool busy) {
  update_state([&](SimulatorsState& s) {
    // Erasing first keeps an id in the list at most once, so a single false clears it however
    // often true was set. Marking "a" busy again in [a, b] gives [b, a].
    std::erase(s.busy, device_id);
    if (busy) s.busy.push_back(device_id);
  });
}

void SimulatorsService::set_agent_opened(SimulatorOpened opened) {
  update_state([&](SimulatorsState& s) { s.agentOpened = std::move(opened); });
}

// Gives the error that bars an agent's call, or none. Calls not made by an agent pass even with
// the hub off, so their callers need their own check, as in refresh. When both switches are off,
// the hub is the one reported.
std::optional<SimulatorError> SimulatorsService::agent_gate(bool agent) const {
  if (!agent) return std::nullopt;
  const auto current = settings();
  if (!current.enabled) return SimulatorError{SimulatorError::HubOff{}};
  if (!current.agentAccess) return SimulatorError{SimulatorError::AgentAccessOff{}};
  return std::nullopt;
}

asio::awaitable<std::expected<SimulatorsState, SimulatorError>> SimulatorsService::configure(
    rpc_types::SettingsPatch patch) {
  const auto current = settings();
  SimulatorSettings next = current;
  next.enabled = patch.enabled ? *patch.enabled : current.enabled;
  // Turning the hub off wins over the rest of the patch: enabled=false with agentAccess=true
  // leaves both off. With enabled=true and agentAccess=true both come on, because next.enabled is
  // already set when access is decided.
  if (patch.enabled && !*patch.enabled) {
    next.agentAccess = false;
  } else if (patch.agentAccess) {
    // Agent access cannot be on while the hub is off.
    next.agentAccess = *patch.agentAccess ? next.enabled : false;
  }
  if (patch.onboardingCompleted) next.onboardingCompleted = *patch.onboardingCompleted;
  auto save = [folder = data_dir_, next] { return save_settings(folder, next); };
  auto saving = util::run_blocking(save);
  auto saved = co_await std::move(saving);
  // Saving comes before the state change, so a failed save leaves the published settings and a
  // running hub as they were.
  if (!saved) co_return std::unexpected(saved.error());
  update_state([&](SimulatorsState& s) { s.settings = next; });
  if (next.enabled) {
    auto self = shared_from_this();
    // The service is passed as a parameter, not captured: parameters are kept in the coroutine's
    // frame, while captures would die with this lambda when the block ends. The pointer also keeps
    // the service alive for the task. configure does not wait for the refresh, so the state it
    // returns may not show the new devices yet.
    auto refresh_task = [](SimulatorsServicePtr service) -> asio::awaitable<void> {
      auto refreshing = service->refresh();
      (void)co_await std::move(refreshing);
    };
    tasks_.spawn(refresh_task(self), "simulators refresh");
  } else {
    stop_device_hub();
    // Clears what described the running hub. The platforms and the hub's install status stay, as
    // they hold whether it runs or not.
    update_state([](SimulatorsState& s) {
      s.hub = rpc_types::HubState::stopped;
      s.detail.reset();
      s.simulators.clear();
      s.warning.reset();
      s.busy.clear();
      s.endpoint.reset();
      s.agentOpened.reset();
      s.listed = false;
    });
  }
  co_return status_snapshot();
}

// Looks up Xcode's simctl and the hub install anew at each call, but judges Android from the
// record in sdk_ without another search.
asio::awaitable<void> SimulatorsService::find_tools() {
  struct Tools {
    bool ios = false;
    bool hub_installed = false;
  };
  // Copies env_ instead of capturing `this`, so the job on the blocking thread does not touch the
  // service's members. The xcrun call is given ten seconds.
  auto check = [env = env_] {
    Tools tools;
    process::ChildCommand xcrun("/usr/bin/xcrun");
    xcrun.arg("--find").arg("simctl");
    tools.ios = run_tool(std::move(xcrun), std::chrono::seconds(10)).succeeded();
    tools.hub_installed =
        harness::install::installed_entry(kHubPackage, std::string(kHubBin), env).has_value();
    return tools;
  };
  auto checking = util::run_blocking(check);
  const Tools tools = co_await std::move(checking);
  auto android_reason = android_unavailable_reason(sdk_);
  update_state([&](SimulatorsState& s) {
    // The list is rebuilt, not added to, so repeated calls still leave one ios entry followed by
    // one android entry.
    s.platforms.clear();
    rpc_types::PlatformStatus ios{SimulatorPlatform::ios, tools.ios, {}};
    if (!tools.ios) ios.reason = std::string(kXcodeMissing);
    rpc_types::PlatformStatus android{SimulatorPlatform::android, !android_reason, {}};
    if (android_reason) android.reason = *android_reason;
    s.platforms.push_back(std::move(ios));
    s.platforms.push_back(std::move(android));
    s.hubInstalled = tools.hub_installed;
  });
}

// The tools are checked before the switch, so platform and install status are updated even when
// the hub is off and the call ends in HubOff.
SimulatorsService::Result<std::vector<HubDevice>> SimulatorsService::refresh() {
  auto checking = find_tools();
  co_await std::move(checking);
  if (!settings().enabled) co_return std::unexpected(SimulatorError{SimulatorError::HubOff{}});
  auto listing = list_devices();
  co_return co_await std::move(listing);
}

SimulatorsService::Result<HubEndpoint> SimulatorsService::ensure_device_hub() {
  if (!settings().enabled) co_return std::unexpected(SimulatorError{SimulatorError::HubOff{}});
  if (slot_.handle) co_return slot_.handle->endpoint;
  auto locking = start_lock_.lock();
  // Held until the function returns, failure included. Of two callers arriving together, the
  // second waits through the first's start and then takes its endpoint from the slot.
  auto guard = co_await std::move(locking);
  // Another caller may have started it while this one waited.
  if (slot_.handle) co_return slot_.handle->endpoint;
  auto starting = start_device_hub();
  auto started = co_await std::move(starting);
  if (!started) {
    // A hub turned off while it was starting stays "stopped".
    if (!settings().enabled) co_return std::unexpected(SimulatorError{SimulatorError::HubOff{}});
    // The error text is taken here, before the error is moved into the return value below.
    update_state([&](SimulatorsState& s) {
      s.hub = rpc_types::HubState::failed;
      s.detail = to_string(started.error());
      s.endpoint.reset();
    });
    co_return std::unexpected(SimulatorError{std::move(started.error())});
  }
  co_return *started;
}

// Asks first and forces later: the hub is told to stop, tasks get six seconds, and only then are
// they cancelled and given five more. The waits thus add up to about eleven seconds at most, after
// which a warning is logged and shutdown ends anyway.
asio::awaitable<void> SimulatorsService::shutdown() {
  tasks_.close();
  stop_device_hub();
  state_.sender.close();
  // The supervisor stops the hub on its own task; a hub slow to go is killed by the cancel.
  auto waiting = tasks_.wait_for(std::chrono::seconds(6));
  if (!co_await std::move(waiting)) {
    tasks_.cancel();
    auto settling = tasks_.wait_for(std::chrono::seconds(5));
    if (!co_await std::move(settling)) spdlog::warn("simulators: tasks still running at shutdown");
  }
}

// Replaces any earlier service; an empty pointer clears it.
void install_service(SimulatorsServicePtr service) {
  std::lock_guard lock(g_service_mutex);
  g_service = std::move(service);
}

// Returns a copy of the pointer made under the lock, so the caller's service stays alive if
// another is installed meanwhile. The result is null when none is installed.
SimulatorsServicePtr service() {
  std::lock_guard lock(g_service_mutex);
  return g_service;
}

}  // namespace rovedizi::simulators

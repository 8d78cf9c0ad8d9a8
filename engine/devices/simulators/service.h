#pragma once

// The engine-wide simulators service: the user's three settings and `simulators.json`, the
// published `SimulatorsState` that WatchSimulators follows, the agent gate, the tool check and
// device listing, the device actions, and the device hub it starts on demand, supervises and
// restarts (hub/lifecycle.cpp).
//
// Engine-thread object: every member runs on the executor it was made with, so the state, the
// hub slot and the start lock need no thread lock; file, SDK and child-process work runs on the
// blocking pool and is awaited. The service owns its background tasks (the refresh after a
// ConfigureSimulators, the hub's output readers and supervisor); `shutdown` cancels them, and
// a cancelled supervisor drops the hub's process handle, which kills the hub.

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "engine/devices/simulators/errors.h"
#include "engine/devices/simulators/hub/records.h"
#include "engine/devices/simulators/sdk/android_sdk.h"
#include "engine/wire/rpc_types/device_results.h"
#include "engine/wire/rpc_types/terminal_params.h"
#include "harness/install/managed_dir.h"
#include "util/async_mutex.h"
#include "util/env.h"
#include "util/task_tracker.h"
#include "util/watch.h"

namespace rovedizi::util::http {
class Driver;
}

namespace rovedizi::process {
class OwnedChild;
}

namespace rovedizi::simulators {

using rpc_types::HubEndpoint;
using rpc_types::SimulatorOpened;
using rpc_types::SimulatorSettings;
using rpc_types::SimulatorsState;

// The pinned device hub package.
inline const harness::install::NpmPackageSpec kHubPackage{"expo-device-hub",
                                                          "0.19.0-canary-20261023-1357114"};
// The executable the hub package installs.
inline constexpr std::string_view kHubBin = "expo-device-hub";

struct ServiceOptions {
  boost::asio::any_io_executor executor;
  std::filesystem::path data_dir;
  util::EnvLookup env = util::process_env();
};

// What a device action gets: the params of OpenSimulator, ShutdownSimulator and
// SimulatorScreenshot.
struct DeviceRequest {
  SimulatorPlatform platform = SimulatorPlatform::ios;
  std::string id;
  bool agent = false;
  std::optional<std::string> caller;
};

struct Screenshot {
  std::string png;
};

class SimulatorsService : public std::enable_shared_from_this<SimulatorsService> {
 public:
  template <class T>
  using Result = boost::asio::awaitable<std::expected<T, SimulatorError>>;

  // Reads the settings, finds the Android SDK and looks the hub install up (on the pool), then
  // builds the service on the options' executor.
  static boost::asio::awaitable<std::shared_ptr<SimulatorsService>> init_service(
      ServiceOptions options);

  SimulatorSettings settings() const { return state_.sender.borrow().settings; }
  SimulatorsState status_snapshot() const { return state_.sender.borrow(); }
  util::WatchReceiver<SimulatorsState> subscribe() const { return state_.sender.subscribe(); }

  // Applies `change` to a copy of the state and publishes it only when something differs.
  template <class F>
  void update_state(F change) {
    SimulatorsState next = state_.sender.borrow();
    change(next);
    publish(std::move(next));
  }
  void set_busy(const std::string& device_id, bool busy);
  void set_agent_opened(SimulatorOpened opened);

  // ConfigureSimulators; the error is SettingsUnsaved.
  boost::asio::awaitable<std::expected<SimulatorsState, SimulatorError>> configure(
      rpc_types::SettingsPatch patch);
  // HubOff / AgentAccessOff for an agent's call, else nothing.
  std::optional<SimulatorError> agent_gate(bool agent) const;

  // The tool check: "platforms" and "hubInstalled".
  boost::asio::awaitable<void> find_tools();
  // The tool check, then the listing (HubOff while the hub is off).
  Result<std::vector<HubDevice>> refresh();
  Result<std::vector<HubDevice>> list_devices();

  Result<HubDevice> open_device(DeviceRequest request);
  Result<std::monostate> shutdown_device(DeviceRequest request);
  Result<Screenshot> screenshot(DeviceRequest request);

  // The running hub's endpoint, starting it when the settings have it on.
  Result<HubEndpoint> ensure_device_hub();
  // Takes the running hub out of the slot and has its supervisor stop it.
  void stop_device_hub();

  // The engine's stop: no new task starts, the running ones are cancelled and awaited (bounded).
  boost::asio::awaitable<void> shutdown();

  const std::filesystem::path& data_dir() const { return data_dir_; }

 private:
  // Cancelled by the stop; the supervisor polls it.
  struct StopToken {
    bool cancelled = false;
  };
  struct HubHandle {
    HubEndpoint endpoint;
    std::shared_ptr<StopToken> stop;
  };
  struct HubSlot {
    std::optional<HubHandle> handle;
    std::chrono::milliseconds next_restart_delay{0};
    std::uint64_t generation = 0;
    std::uint64_t agent_opens = 0;
  };

  SimulatorsService(ServiceOptions options, SimulatorSettings settings,
                    std::optional<AndroidSdk> sdk, bool hub_installed);

  void publish(SimulatorsState next);
  std::filesystem::path hub_folder() const { return data_dir_ / "simulators"; }

  Result<HubDevice> lookup_device(SimulatorPlatform platform, std::string query);
  struct ActionReply;
  Result<ActionReply> hub_action(HubEndpoint endpoint, std::string path, std::string body,
                                 std::chrono::seconds limit);

  // hub/lifecycle.cpp
  boost::asio::awaitable<std::expected<HubEndpoint, HubStartError>> start_device_hub();
  boost::asio::awaitable<void> supervise_hub(std::shared_ptr<process::OwnedChild> child,
                                             std::shared_ptr<StopToken> stop,
                                             std::chrono::steady_clock::time_point started,
                                             std::uint64_t generation);
  boost::asio::awaitable<void> restart_hub(std::chrono::steady_clock::duration uptime,
                                           std::uint64_t generation);

  // Constant after construction.
  boost::asio::any_io_executor executor_;
  std::filesystem::path data_dir_;
  util::EnvLookup env_;
  std::optional<AndroidSdk> sdk_;
  std::shared_ptr<util::http::Driver> http_;

  util::Watch<SimulatorsState> state_;
  HubSlot slot_;
  util::AsyncMutex start_lock_;
  util::TaskTracker tasks_;
};

using SimulatorsServicePtr = std::shared_ptr<SimulatorsService>;

// The process-wide service the RPC methods reach: installed by the core assembly, removed at
// its shutdown. None before (calls answer "simulators are not available").
void install_service(SimulatorsServicePtr service);
SimulatorsServicePtr service();

}  // namespace rovedizi::simulators

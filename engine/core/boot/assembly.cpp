#include "engine/core/boot/assembly.h"
#include "engine/chats/sessions/sessions_engine.h"
#include "engine/core/assembly/assemble.h"
#include "registry/sessions.h"

#include <spdlog/spdlog.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "engine/accounts/auth/edge_http.h"
#include "engine/core/assembly/device_room_setup.h"
#include "engine/core/assembly/self_update.h"
#include "engine/core/assembly/watchers.h"
#include "engine/core/boot/app_gone.h"
#include "engine/core/boot/boot_settings.h"
#include "engine/core/managed/activity_layer.h"
#include "engine/core/runner/heartbeat.h"
#include "engine/devices/remote_host/remote_host.h"
#include "engine/devices/remote_peers/peers.h"
#include "engine/dispatch/call_contents.h"
#include "engine/dispatch/engine_rpc.h"
#include "engine/dispatch/gates.h"
#include "engine/error/boxed_error.h"
#include "platform/notify/notifications.h"
#include "update/hooks.h"
#include "update/layout.h"
#include "util/blocking.h"

namespace rovedizi::engine {
namespace asio = boost::asio;
using asio::experimental::awaitable_operators::operator||;

namespace {

enum class Settled { Yes, Closed, TimedOut };

asio::awaitable<Settled> wait_settled(auth::AuthStatePtr auth) {
  auto sign_in = auth->sign_in();
  while (sign_in.borrow() == auth::SignInState::Undetermined) {
    auto changing = sign_in.changed();
    const bool more = co_await std::move(changing);
    if (!more && sign_in.borrow() == auth::SignInState::Undetermined) {
      co_return Settled::Closed;
    }
  }
  co_return Settled::Yes;
}

asio::awaitable<Settled> deadline(std::chrono::milliseconds after) {
  asio::steady_timer timer(co_await asio::this_coro::executor, after);
  co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
  co_return Settled::TimedOut;
}

// A Cloud runner tells the edge every minute that it is alive and how busy it is.
// Watches the stable path of the installed engine executable (the install's `current` link,
// or the executable itself outside an install); skipped when the executable's path is unknown.
void start_app_gone_watcher(const EngineCorePtr& core, StopSender stop) {
  const auto& layout = update::install_layout_of();
  if (layout.executable.empty()) return;
  auto idle = [weak = std::weak_ptr<EngineCore>(core)] {
    auto held = weak.lock();
    return held && idle_check(*held);
  };
  auto request = [stop]() mutable { request_stop(stop); };
  core->tasks.spawn(
      stop_when_app_gone(update::stable_executable(layout), kAppGonePeriod, idle, request),
      "app-gone watcher");
}

void start_runner_heartbeat(const EngineCorePtr& core,
                            std::shared_ptr<std::atomic<std::uint64_t>> clients) {
  runner::HeartbeatSettings settings;
  settings.url = auth::edge_route(core->auth->config().edge_url, "/runner/heartbeat");
  settings.active_runs = [weak = std::weak_ptr<sessions::SessionsEngine>(core->sessions)] {
    std::uint64_t active = 0;
    auto engine = weak.lock();
    if (!engine) return active;
    const sessions::SessionRows& rows = engine->status_rows().borrow();
    if (!rows) return active;
    for (const auto& row : *rows) {
      if (row.status == registry::SessionStatus::Working ||
          row.status == registry::SessionStatus::AwaitingInput) {
        ++active;
      }
    }
    return active;
  };
  settings.clients = std::move(clients);
  core->tasks.spawn(runner::heartbeat_task(core->auth, std::move(settings)), "runner heartbeat");
}

}  // namespace

auth::AuthStatePtr core_auth_state(EngineCore& core, asio::any_io_executor executor,
                                   const EngineConfig& config) {
  if (!core.auth) {
    core.auth = auth::read_session_file(std::move(executor), development_auth_config(config));
  }
  return core.auth;
}

asio::awaitable<void> assemble_when_ready(AssemblyInputs inputs) {
  using Case = AssemblyFailed::Case;
  auto fail = [&inputs](AssemblyFailed failed) {
    instance::release_engine_lock(std::move(inputs.lock));
    inputs.outcome.publish(std::move(failed));
  };
  if (!inputs.profile) {
    auto settling = wait_settled(inputs.auth);
    auto timing_out = deadline(inputs.auth_deadline);
    auto settled = co_await (std::move(settling) || std::move(timing_out));
    const Settled result = std::visit([](Settled s) { return s; }, settled);
    if (result == Settled::Closed) {
      fail(AssemblyFailed::of(Case::AuthClosed));
      co_return;
    }
    if (result == Settled::TimedOut) {
      fail(AssemblyFailed::of(Case::AuthUnsettled));
      co_return;
    }
    // The settled session may name the organization the boot's early look did not see.
    auto resolving = util::run_blocking([&inputs] {
      return registry_replica::load_local_profile(inputs.onboarding, *inputs.auth, inputs.scope);
    });
    auto resolved = co_await std::move(resolving);
    if (!resolved) {
      fail(AssemblyFailed::because(Case::Onboarding, std::move(resolved.error())));
      co_return;
    }
    if (!*resolved) {
      fail(AssemblyFailed::of(Case::NoOrganization));
      co_return;
    }
    inputs.profile = std::move(**resolved);
  }

  AssemblySettings settings;
  settings.data_dir = inputs.data_dir;
  settings.profile = *inputs.profile;
  settings.info = inputs.info;
  settings.info.capabilities = engine_capabilities(notify::notifications_available(), true);
  settings.auth = inputs.auth;
  settings.lock.emplace(std::move(inputs.lock));
  settings.env = inputs.env;
  settings.cloud_runner = inputs.auth && inputs.auth->runner().has_value();
  settings.rpc_port = inputs.rpc_port;
  settings.agent_credentials = inputs.agent_credentials;
  settings.edge_url = inputs.edge_url;
  auto assembling = assemble_core(std::move(settings));
  auto core = co_await std::move(assembling);
  if (!core) {
    const BoxedError error(core.error());
    spdlog::error("engine assembly failed error={}", error.display_alternate());
    inputs.outcome.publish(AssemblyFailed::because(Case::Assembly, std::move(core.error())));
    co_return;
  }
  // The Direct Link serves paired devices through the device-only gates, remote access
  // outermost; it listens only when remote access is on.
  if ((*core)->remote_host) {
    auto remote_service = dispatch::device_only_stack(dispatch::EngineRpc::for_direct_link(*core));
    auto starting = remote_host::start_at_assembly((*core)->remote_host, std::move(remote_service),
                                                   dispatch::names_a_program, inputs.rpc_memory);
    co_await std::move(starting);
  }
  // A Cloud runner counts the calls that change something, for its heartbeat: the local
  // door's and those of the user's other devices through the device room.
  const bool runner = (*core)->auth && (*core)->auth->runner();
  auto activity = std::make_shared<std::atomic<std::uint64_t>>(0);
  auto counted = [&](rpc::RpcServicePtr service) -> rpc::RpcServicePtr {
    if (!runner) return service;
    return std::make_shared<managed::ActivityLayer>(std::move(service), activity);
  };
  // The user's other devices reach this one through the edge's device room, on the same
  // device-only stack; calls for them go out through it.
  start_device_room(*core, inputs.edge_url,
                    counted(dispatch::device_only_stack(dispatch::EngineRpc::from_core(*core))));
  // One connection per paired computer, once per process.
  if ((*core)->remote_peers) remote_peers::start((*core)->remote_peers);
  rpc::RpcServicePtr service = counted(dispatch::EngineRpc::from_core(*core));
  inputs.core_slot->core = *core;
  if (inputs.core_service->get() != nullptr) {
    inputs.outcome.publish(AssemblyFailed::of(Case::AssembledTwice));
    co_return;
  }
  inputs.core_service->set(std::move(service));
  inputs.outcome.publish(AssemblyReady{});
  // A restart handler is registered: the updater may restart into a newer installed version.
  if ((*core)->updater && update::restart_hook()) (*core)->updater->allow_restart();
  // The engine is ready: its background loops start now.
  start_watchers(*core);
  if (runner) start_runner_heartbeat(*core, activity);
  if (inputs.stop) start_app_gone_watcher(*core, *inputs.stop);
}

}  // namespace rovedizi::engine

#include "engine/core/boot/boot.h"
#include "engine/core/assembly/shutdown.h"

#include <spdlog/spdlog.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <chrono>
#include <csignal>
#include <cstring>
#include <functional>

#include "engine/accounts/auth/agent_credentials.h"
#include "engine/accounts/auth/auth_state.h"
#include "engine/accounts/auth/refresh.h"
#include "engine/chats/sessions/presence.h"
#include "engine/checkouts/repos/chat_folder.h"
#include "engine/core/assembly/core.h"
#include "engine/core/boot/app_running.h"
#include "engine/core/boot/assembly.h"
#include "engine/core/boot/boot_settings.h"
#include "engine/core/boot/layers.h"
#include "engine/core/boot/runner_identity.h"
#include "engine/core/instance/data_dir.h"
#include "engine/core/instance/device_identity.h"
#include "engine/core/instance/lock_retry.h"
#include "engine/dispatch/agent_layer.h"
#include "engine/dispatch/engine_info.h"
#include "engine/registry_replica/registry_replica.h"
#include "engine/registry_replica/workspace_profile.h"
#include "harness/executable/agent_finders.h"
#include "platform/notify/notifications.h"
#include "process/blocking_child.h"
#include "registry/chats.h"
#include "rpc/cloexec_socket.h"
#include "rpc/ipc_auth.h"
#include "rpc/listener.h"
#include "sync/wake/wake.h"
#include "update/hooks.h"
#include "util/blocking.h"
#include "util/notifier.h"
#include "util/task_tracker.h"

namespace rovedizi::engine {
namespace asio = boost::asio;
namespace fs = std::filesystem;
using asio::experimental::awaitable_operators::operator||;

namespace {

constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);
constexpr std::chrono::seconds kStartWindow(60);

// Waits until the core's assembly is done, whichever way it ended.
asio::awaitable<void> until_settled(util::WatchReceiver<AssemblyOutcome> outcome) {
  auto settling = assembly_settled(std::move(outcome));
  (void)co_await std::move(settling);
}
constexpr std::chrono::milliseconds kRetryPause(250);
constexpr std::chrono::milliseconds kSignedOutPause(100);

EngineResult fail(EngineError error) {
  return std::unexpected(BoxedError(std::move(error)));
}
EngineResult fail(std::string message) {
  return std::unexpected(BoxedError(std::move(message)));
}

// SIGTERM, SIGINT and SIGHUP (the terminal that runs the engine closing), listened for from the
// first moment of the boot so that an engine still waiting for the lock or the port also stops
// in order. SIGUSR1 and SIGUSR2 mean nothing to the engine: a stray one is logged and otherwise
// ignored instead of ending the process without its shutdown. Handled, not ignored, so that
// children start with the default action.
struct Signals {
  explicit Signals(asio::any_io_executor executor)
      : set(executor), ignored(executor), arrived(executor) {}
  asio::signal_set set;
  asio::signal_set ignored;
  util::Notifier arrived;
  bool received = false;
  std::error_code install_error;

  void install() {
    boost::system::error_code ec;
    for (int sig : {SIGTERM, SIGINT, SIGHUP}) {
      set.add(sig, ec);
      if (ec) {
        install_error = ec;
        return;
      }
    }
    set.async_wait([this](const boost::system::error_code& error, int) {
      if (error) return;
      received = true;
      arrived.notify_all();
    });
    for (int sig : {SIGUSR1, SIGUSR2}) {
      ignored.add(sig, ec);
      if (ec) {
        spdlog::warn("could not listen for a signal signal=SIG{} error={}", sigabbrev_np(sig),
                     ec.message());
      }
    }
    wait_ignored();
  }

  void wait_ignored() {
    ignored.async_wait([this](const boost::system::error_code& error, int sig) {
      if (error) return;
      spdlog::info("ignoring a signal that does not stop the engine signal=SIG{}",
                   sigabbrev_np(sig));
      wait_ignored();
    });
  }
};

asio::awaitable<void> pause(std::chrono::milliseconds duration) {
  asio::steady_timer timer(co_await asio::this_coro::executor, duration);
  co_await timer.async_wait(kTuple);
}

asio::awaitable<void> forever() {
  asio::steady_timer timer(co_await asio::this_coro::executor,
                           asio::steady_timer::time_point::max());
  co_await timer.async_wait(asio::use_awaitable);
}

registry_replica::WorkspaceScope choose_scope(const auth::AuthState& auth) {
  if (auth.runner()) return registry_replica::WorkspaceScope::Synced;
  if (!auth.has_identity_provider()) return registry_replica::WorkspaceScope::Development;
  return auth.loaded_session_at_start() ? registry_replica::WorkspaceScope::Synced
                                        : registry_replica::WorkspaceScope::Local;
}

// Why an attempt to start the IPC server failed: no token, no token file, or no listener.
struct IpcStartError {
  enum class Case {
    NoToken,       // the token generator's own text
    TokenUnsaved,  // the token file writer's own text
    NotBound,      // "bind 127.0.0.1:<port>: <system error>"
  };
  Case what = Case::NotBound;
  rpc::ipc_auth::IoError io;        // NoToken, TokenUnsaved
  std::uint16_t port = 0;           // NotBound
  boost::system::error_code bound;  // NotBound
};

std::string to_string(const IpcStartError& error) {
  if (error.what != IpcStartError::Case::NotBound) return to_string(error.io);
  return "bind 127.0.0.1:" + std::to_string(error.port) + ": " + error.bound.message();
}

// Why the engine stops, and what the boot then returns.
struct StopReason {
  enum class Kind { Signal, SignalInstallFailed, StopRequest, SignedOut, AssemblyFailed };
  Kind kind;
  std::error_code install_error;         // SignalInstallFailed
  std::optional<AssemblyFailed> failed;  // AssemblyFailed
};

asio::awaitable<StopReason> on_signal(Signals& signals) {
  if (signals.install_error) {
    co_return StopReason{StopReason::Kind::SignalInstallFailed, signals.install_error, {}};
  }
  while (!signals.received) co_await signals.arrived.wait();
  co_return StopReason{StopReason::Kind::Signal, {}, {}};
}

asio::awaitable<StopReason> on_stop_request(StopReceiver& stops) {
  // A message or every sender gone: both ask the engine to stop.
  co_await stops.receive();
  co_return StopReason{StopReason::Kind::StopRequest, {}, {}};
}

asio::awaitable<StopReason> on_sign_out(auth::AuthStatePtr auth, bool synced) {
  if (!synced) co_await forever();
  auto sign_in = auth->sign_in();
  while (sign_in.borrow() != auth::SignInState::SignedOut) {
    if (!co_await sign_in.changed()) break;
  }
  // The sign-out is answered once its file is gone: the stop waits for that write, so that
  // the answer is not cut off by the stop under a loaded pool.
  auto writing = auth->sessions_written();
  co_await std::move(writing);
  co_return StopReason{StopReason::Kind::SignedOut, {}, {}};
}

// Where a client reaches the engine, said once the engine answers calls: a client that
// connects when it reads this line is served at once.
struct Listening {
  std::uint16_t configured_port = 0;
  std::uint16_t bound_port = 0;
  fs::path token_file;
};

asio::awaitable<StopReason> on_assembly_failure(util::WatchReceiver<AssemblyOutcome> outcome,
                                                Listening listening) {
  for (;;) {
    const AssemblyOutcome& current = outcome.borrow();
    if (const auto* failed = std::get_if<AssemblyFailed>(&current)) {
      co_return StopReason{StopReason::Kind::AssemblyFailed, {}, *failed};
    }
    if (std::holds_alternative<AssemblyReady>(current)) {
      spdlog::info("IPC server listening port={} address=ws://127.0.0.1:{}/ token_file={}",
                   listening.configured_port, listening.bound_port, listening.token_file.string());
      co_await forever();
    }
    auto changing = outcome.changed();
    const bool more = co_await std::move(changing);
    if (!more && std::holds_alternative<AssemblyPending>(outcome.borrow())) {
      co_return StopReason{StopReason::Kind::AssemblyFailed,
                           {},
                           AssemblyFailed::of(AssemblyFailed::Case::EndedWithoutResult)};
    }
  }
}

// How long the children that end at a stop (gits above all) get after SIGTERM before SIGKILL.
constexpr std::chrono::milliseconds kChildrenEndGrace{2000};

// How long a stop waits for a core assembly under way to finish.
constexpr std::chrono::seconds kAssemblySettle{30};

// Returns once the assembly has an outcome, or after `limit`.
asio::awaitable<void> assembly_settled(util::WatchReceiver<AssemblyOutcome> outcome,
                                       std::chrono::seconds limit) {
  using asio::experimental::awaitable_operators::operator||;
  asio::steady_timer timer(co_await asio::this_coro::executor, limit);
  while (std::holds_alternative<AssemblyPending>(outcome.borrow())) {
    auto changing = outcome.changed();
    auto timing_out = timer.async_wait(asio::as_tuple(asio::use_awaitable));
    auto racing = std::move(changing) || std::move(timing_out);
    auto first = co_await std::move(racing);
    if (first.index() == 1 || !std::get<0>(first)) co_return;
  }
}

// Everything the stop sequence needs of the boot.
struct Running {
  explicit Running(asio::any_io_executor executor) : tasks(std::move(executor)) {}
  util::TaskTracker tasks;
  util::TaskTracker::TaskId accept_loop = 0;
  util::TaskTracker::TaskId assembly = 0;
  util::TaskTracker::TaskId auth_task = 0;
  auth::AuthStatePtr auth;
  std::shared_ptr<CoreSlot> core_slot;
  std::optional<util::WatchReceiver<AssemblyOutcome>> outcome;
};

asio::awaitable<EngineResult> stop_engine(Running& running, const StopReason& reason) {
  spdlog::info("background engine shutting down");
  // Nobody reads the answer of a git under way any more, and one that waits on another host
  // would hold the stop up: each ends now, so that its wait lets go of its thread as well.
  process::end_children_at_stop(kChildrenEndGrace);
  running.tasks.cancel_task(running.accept_loop);
  // A core assembly under way is let finish (bounded) and its core shut down: cancelled half
  // way, it would leave the parts it had started running, and the engine would never end.
  if (running.outcome) {
    auto settling = assembly_settled(*running.outcome, kAssemblySettle);
    co_await std::move(settling);
  }
  running.tasks.cancel_task(running.assembly);
  running.tasks.cancel_task(running.auth_task);
  auto stopping_auth = auth::stop_refreshing(running.auth);
  co_await std::move(stopping_auth);
  EngineCorePtr core = std::move(running.core_slot->core);
  running.core_slot->core.reset();
  bool unsaved = false;
  if (core) {
    auto stopping = shutdown_core(core);
    co_await std::move(stopping);
    // And what a call or a part started while the core came to rest.
    process::end_children_at_stop(kChildrenEndGrace);
    unsaved = core->documents_unsaved;
    if (core->lock) instance::release_engine_lock(std::move(*core->lock));
    core->lock.reset();
  }
  if (unsaved) co_return fail("chat documents not stored at shutdown");
  switch (reason.kind) {
    case StopReason::Kind::SignalInstallFailed:
      co_return fail(reason.install_error.message());
    case StopReason::Kind::AssemblyFailed:
      co_return fail("engine assembly failed: " +
                     (reason.failed ? to_string(*reason.failed) : std::string()));
    default:
      co_return EngineResult{};
  }
}

void log_boot_start(const EngineConfig& config) {
  if (config.log_file) {
    spdlog::info("background engine starting data_dir={} port={} log_file={}",
                 config.data_dir.string(), config.rpc_port, config.log_file->string());
  } else {
    spdlog::info("background engine starting data_dir={} port={}", config.data_dir.string(),
                 config.rpc_port);
  }
}

// The sign-in the engine runs under: a Cloud runner's identity when the data directory holds
// one (an unusable one is ignored), else the session file the app wrote.
asio::awaitable<auth::AuthStatePtr> open_auth(const EngineConfig& config,
                                              const util::EnvLookup& env) {
  const auto executor = co_await asio::this_coro::executor;
  auto runner = co_await util::run_blocking([&] { return read_runner_identity(config.data_dir); });
  if (!runner) {
    spdlog::error("runner identity unusable; ignoring it error={}", to_string(runner.error()));
    runner = std::optional<RunnerIdentity>();
  }
  if (*runner) {
    auth::AuthConfig auth_config;
    auth_config.data_dir = config.data_dir;
    std::string edge = (*runner)->config.edge_url;
    while (!edge.empty() && edge.back() == '/') edge.pop_back();
    auth_config.edge_url = std::move(edge);
    co_return std::make_shared<auth::AuthState>(executor, std::move(auth_config), std::nullopt,
                                                (*runner)->config);
  }
  auto auth_config = ordinary_auth_config(config, env);
  co_return co_await util::run_blocking(
      [&] { return auth::read_session_file(executor, std::move(auth_config)); });
}

EngineInfo boot_info(const std::string& device_id, registry_replica::WorkspaceScope scope,
                     const util::EnvLookup& env) {
  EngineInfo info;
  info.device_id = device_id;
  info.capabilities = engine_capabilities(notify::notifications_available(), true);
  info.workspace_scope = scope;
  info.cursor_sdk_version = harness::executable::shim_sdk_pin(env);
  return info;
}

// The door each chat's agent comes in by: its credential names the chat, and its calls go
// through an agent layer bounded to that chat's sandboxes and folders (read on the engine
// thread from the core once it is assembled).
std::shared_ptr<rpc::server::AgentDoor> make_agent_door(
    std::shared_ptr<ManagedRpc> managed, std::shared_ptr<auth::AgentCredentials> credentials,
    std::shared_ptr<CoreSlot> core_slot, util::WatchReceiver<AssemblyOutcome> outcome,
    const util::EnvLookup& env, const std::string& device_id, const fs::path& data_dir) {
  auto door = std::make_shared<rpc::server::AgentDoor>();
  door->chat_of = [credentials](std::string_view token) { return credentials->chat_of(token); };
  dispatch::AgentLayer::ChatLookup lookup =
      [slot = core_slot](std::string_view chat) -> std::optional<dispatch::ChatBounds> {
    const auto core = slot->core;
    if (!core) return std::nullopt;
    return dispatch::chat_bounds(*core, chat);
  };
  dispatch::AgentLayer::PlaceLookup place =
      [slot =
           core_slot](const boost::json::value& params) -> std::optional<dispatch::NewChatPlace> {
    const auto core = slot->core;
    if (!core) return std::nullopt;
    return dispatch::new_chat_place(*core, params);
  };
  dispatch::AgentLayer::Settled settled = [outcome = std::move(outcome)] {
    return until_settled(outcome);
  };
  dispatch::AgentLayer::AutomationLookup automation =
      [slot = core_slot](
          const dispatch::NamedAutomation& named) -> std::optional<dispatch::AutomationReach> {
    const auto core = slot->core;
    if (!core) return std::nullopt;
    return dispatch::automation_reach(*core, named);
  };
  door->service_for =
      [managed, credentials, lookup, place, settled, automation,
       home = env ? env("HOME") : std::nullopt, device = device_id,
       scratch = repos::scratch_root(data_dir)](const std::string& chat) -> rpc::RpcServicePtr {
    return std::make_shared<dispatch::AgentLayer>(
        managed, chat, device, [credentials, chat] { return credentials->live(chat); }, lookup,
        home, place, settled, automation, scratch);
  };
  door->watch_revocation = [credentials](const std::string& chat, std::function<void()> revoked) {
    const auto id = credentials->watch(chat, std::move(revoked));
    return std::function<void()>([credentials, id] { credentials->unwatch(id); });
  };
  return door;
}

// What the IPC server's start needs and what it starts.
struct IpcServer {
  std::shared_ptr<ManagedRpc> managed;
  std::shared_ptr<rpc::server::AgentDoor> door;
  std::shared_ptr<rpc::MemoryBudget> rpc_memory;
  fs::path token_path;
};

// Token, token file and listener, retried together (every attempt writes a new token) for the
// start window: the bound port, or the boot's end (a signal, or the last failure).
asio::awaitable<std::expected<std::uint16_t, EngineResult>> start_ipc_server(
    const EngineConfig& config, const Signals& signals, Running& running, const IpcServer& server) {
  const auto executor = co_await asio::this_coro::executor;
  const auto deadline = std::chrono::steady_clock::now() + kStartWindow;
  bool said_waiting = false;
  for (;;) {
    IpcStartError failure;
    auto token = rpc::ipc_auth::generate_token();
    if (token) {
      auto written = co_await util::run_blocking(
          [&] { return rpc::ipc_auth::write_private_file(server.token_path, *token); });
      if (written) {
        auto acceptor = rpc::listen_loopback(executor, config.rpc_port);
        if (acceptor) {
          boost::system::error_code port_ec;
          const std::uint16_t bound_port = acceptor->local_endpoint(port_ec).port();
          running.accept_loop = running.tasks.spawn(
              rpc::server::accept_loop(std::move(*acceptor), server.managed,
                                       std::make_shared<const std::string>(std::move(*token)),
                                       rpc::server::DoorLimits{}, server.door, server.rpc_memory),
              "rpc accept loop");
          co_return bound_port;
        }
        failure =
            IpcStartError{IpcStartError::Case::NotBound, {}, config.rpc_port, acceptor.error()};
      } else {
        failure =
            IpcStartError{IpcStartError::Case::TokenUnsaved, std::move(written.error()), 0, {}};
      }
    } else {
      failure = IpcStartError{IpcStartError::Case::NoToken, std::move(token.error()), 0, {}};
    }
    if (signals.received) co_return std::unexpected(EngineResult{});
    if (std::chrono::steady_clock::now() >= deadline)
      co_return std::unexpected(fail(to_string(failure)));
    if (!said_waiting) {
      // Said at the first failure (a port another program holds, say), not only at the end.
      spdlog::warn("waiting up to {} s to start the IPC server port={} error={}",
                   kStartWindow.count(), config.rpc_port, to_string(failure));
      said_waiting = true;
    }
    co_await pause(kRetryPause);
  }
}

// The update's hooks: where the app lies, whether it runs, and the restart into the update.
// The restart hook outlives the engine in its process-wide slot, so it holds the returned
// sender weakly.
std::shared_ptr<StopSender> install_update_hooks(asio::any_io_executor executor,
                                                 const util::EnvLookup& env,
                                                 const StopSender& stop_sender) {
  const std::optional<std::string> app = env ? env("ROVEDIZI_APP") : std::nullopt;
  update::install_app_locator([app] { return app_bundle_path(app); });
  // The restart waits while the application runs: the same check as the managed engine's
  // watchdog makes.
  update::install_restart_gate([env] { return sessions::app_is_running(env); });
  auto restart_sender = std::make_shared<StopSender>(stop_sender);
  update::install_restart_hook([executor, weak = std::weak_ptr<StopSender>(restart_sender)] {
    asio::post(executor, [weak] {
      if (auto sender = weak.lock()) {
        spdlog::info("restarting into the update: the app starts the new engine");
        request_stop(*sender);
      }
    });
  });
  return restart_sender;
}

}  // namespace

asio::awaitable<EngineResult> boot(EngineConfig config, util::EnvLookup env) {
  const auto executor = co_await asio::this_coro::executor;
  Signals signals(executor);
  signals.install();

  log_boot_start(config);
  if (auto made = instance::create_private_dir(config.data_dir); !made) {
    co_return fail(EngineError::io(made.error()));
  }
  // Arguments are named before the co_await: g++ 12 may destroy temporaries of a co_await
  // expression twice.
  const instance::RetryWindow lock_window;
  std::function<bool()> stop_asked = [&] { return signals.received; };
  auto lock =
      co_await instance::acquire_engine_lock_patiently(config.data_dir, lock_window, stop_asked);
  if (!lock) {
    if (signals.received) co_return EngineResult{};
    co_return fail(lock.error());
  }
  // Until the assembly takes it, the lock is released on every way out.
  struct LockGuard {
    std::optional<instance::EngineLock>& lock;
    ~LockGuard() {
      if (lock) instance::release_engine_lock(std::move(*lock));
    }
  };
  std::optional<instance::EngineLock> held(std::move(*lock));
  LockGuard guard{held};
  notify::mark_notifications_available();

  auto opening_auth = open_auth(config, env);
  auth::AuthStatePtr auth = co_await std::move(opening_auth);

  const registry_replica::WorkspaceScope scope = choose_scope(*auth);
  registry_replica::ProfileInputs profile_inputs{config.data_dir, config.edge_token, config.org_id,
                                                 env};
  auto profile = co_await util::run_blocking(
      [&] { return registry_replica::load_local_profile(profile_inputs, *auth, scope); });
  if (!profile) co_return fail(profile.error());

  if (auto made = instance::create_private_dir(config.data_dir); !made) {
    co_return fail(EngineError::io(made.error()));
  }
  // The profile's registry names the device this folder belongs to; without a profile yet
  // (onboarding) there is none to ask.
  std::optional<std::filesystem::path> registry_store;
  if (*profile) registry_store = (*profile)->profile_folder / "docs.sqlite3";
  auto device_id = co_await util::run_blocking(
      [&] { return instance::load_device_identity(config.data_dir, registry_store); });
  if (!device_id) co_return fail(device_id.error());

  const EngineInfo info = boot_info(*device_id, scope, env);

  Running running(executor);
  running.auth = auth;
  running.core_slot = std::make_shared<CoreSlot>();
  running.auth_task = running.tasks.spawn(
      auth::auth_task(auth, auth::WakeSignals{wake::subscribe_resume(executor),
                                              wake::subscribe_network(executor)}),
      "auth task");

  auto outcome = util::make_watch<AssemblyOutcome>(executor, AssemblyPending{});
  running.outcome = outcome.sender.subscribe();
  auto core_service = std::make_shared<CoreServiceSlot>();
  auto deferred =
      std::make_shared<DeferredRpc>(info, outcome.sender.subscribe(), core_service, auth);
  auto [stop_sender, stop_receiver] = make_stop_requests(executor);
  auto managed = std::make_shared<ManagedRpc>(deferred, stop_sender, executor);

  // Each chat's agent reaches the engine with a credential of its own, never the app's token.
  auto credentials = std::make_shared<auth::AgentCredentials>(config.data_dir / "mcp-credentials");
  auto clear_credentials = [credentials] { credentials->clear(); };
  co_await util::run_blocking(clear_credentials);
  // One memory bound for the local door's connections and the paired devices' sessions.
  IpcServer server{managed,
                   make_agent_door(managed, credentials, running.core_slot,
                                   outcome.sender.subscribe(), env, *device_id, config.data_dir),
                   std::make_shared<rpc::MemoryBudget>(), config.data_dir / "ipc-token"};
  auto starting_ipc = start_ipc_server(config, signals, running, server);
  auto started = co_await std::move(starting_ipc);
  if (!started) co_return std::move(started.error());
  const std::uint16_t bound_port = *started;

  auto restart_sender = install_update_hooks(executor, env, stop_sender);

  AssemblyInputs inputs{std::move(*profile),
                        auth,
                        info,
                        std::move(*held),
                        OutcomePublisher(outcome.sender),
                        running.core_slot,
                        core_service,
                        config.data_dir,
                        env};
  inputs.rpc_port = bound_port;
  inputs.edge_url = config.edge_url;
  inputs.agent_credentials = credentials;
  inputs.rpc_memory = server.rpc_memory;
  inputs.stop = stop_sender;
  inputs.onboarding = profile_inputs;
  inputs.scope = scope;
  held.reset();
  running.assembly = running.tasks.spawn(assemble_when_ready(std::move(inputs)), "core assembly");
  stop_sender.reset();  // the layers and the restart hook keep their own senders

  auto outcome_receiver = outcome.sender.subscribe();
  const bool synced = scope == registry_replica::WorkspaceScope::Synced;
  // Named before the await: g++ 12 mishandles a temporary with a destructor in its operand.
  Listening listening{config.rpc_port, bound_port, server.token_path};
  auto assembly_watch = on_assembly_failure(outcome_receiver, std::move(listening));
  auto reason_variant = co_await (on_signal(signals) || on_stop_request(stop_receiver) ||
                                  on_sign_out(auth, synced) || std::move(assembly_watch));
  StopReason reason = std::visit([](StopReason& r) { return std::move(r); }, reason_variant);
  if (reason.kind == StopReason::Kind::StopRequest) {
    spdlog::info("background engine stop requested");
  } else if (reason.kind == StopReason::Kind::SignedOut) {
    spdlog::info("signed out; stopping the synced background engine");
    co_await pause(kSignedOutPause);
  }
  co_return co_await stop_engine(running, reason);
}

}  // namespace rovedizi::engine

/*
 * Turns settled boot inputs into the one engine core. The assembly coroutine waits for sign-in,
 * requires a profile, moves the lock, info and profile into the core slot, installs the RPC
 * service and only then publishes Ready, so whoever sees Ready finds both slots filled.
 */
#include "engine/boot/assembly.h"

#include <spdlog/spdlog.h>

#include "engine/boot/boot_settings.h"
#include "notify/notifications.h"

namespace rovedizi::engine {
namespace asio = boost::asio;

asio::awaitable<rpc::RpcReply> EngineRpc::call(std::string_view method, boost::json::value) {
  co_return rpc::RpcReply::error(rpc::RpcClientError::unknown_method(std::string(method)));
}

auth::AuthStatePtr core_auth_state(EngineCore& core, asio::any_io_executor executor,
                                   const EngineConfig& config) {
  if (!core.auth) {
    core.auth = auth::read_session_file(std::move(executor), development_auth_config(config));
  }
  return core.auth;
}

asio::awaitable<void> assemble_when_ready(AssemblyInputs inputs) {
  // Sign-in must be settled first.
  auto sign_in = inputs.auth->sign_in();
  while (sign_in.borrow() == auth::SignInState::Undetermined) {
    // A false result means the channel has closed. The state is read again because sign-in may
    // have settled just before that, which still counts as success.
    if (!co_await sign_in.changed() && sign_in.borrow() == auth::SignInState::Undetermined) {
      const std::string message = "the sign-in state closed before it was settled";
      spdlog::error("engine assembly failed error={}", message);
      inputs.outcome.publish(AssemblyFailed{message});
      co_return;
    }
  }
  if (!inputs.profile) {
    // A synced workspace without an organization waits for onboarding, which this engine
    // cannot complete yet: the assembly waits until the engine stops.
    spdlog::info("engine assembly waiting for workspace onboarding");
    while (co_await sign_in.changed()) {
    }
    // Returning without publishing destroys `inputs`, whose publisher then closes the outcome
    // channel.
    co_return;
  }

  EngineInfo info = inputs.info;
  info.capabilities = engine_capabilities(notify::notifications_available(), true);
  // The service copies `info` after the capabilities are set and before the core takes it by move;
  // `device_id` is copied for the same reason.
  auto service = std::make_shared<EngineRpc>(info);
  const std::string device_id = info.device_id;
  inputs.core_slot->core.emplace(
      EngineCore{std::move(inputs.lock), std::move(info), std::move(*inputs.profile), inputs.auth});
  inputs.core_service->set(std::move(service));
  spdlog::info("engine core assembled device_id={}", device_id);
  inputs.outcome.publish(AssemblyReady{});
}

}  // namespace rovedizi::engine

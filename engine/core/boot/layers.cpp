#include "engine/core/boot/layers.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <chrono>
#include <limits>

#include "engine/accounts/auth/auth_handler.h"
#include "engine/error/method_map.h"
#include "engine/error/wire_form.h"
#include "rpc/method_table.h"

namespace rovedizi::engine {
namespace asio = boost::asio;
namespace json = boost::json;
using rpc::RpcClientError;
using rpc::RpcReply;

namespace {

// How long StopEngine's reply has to leave before the engine starts stopping.
constexpr std::chrono::milliseconds kStopDelay(500);

// The calls the engine answers before its core is assembled.
enum class EarlyCall { info, ready };

const MethodMap<EarlyCall>& early_calls() {
  static const MethodMap<EarlyCall> calls = {
      {"EngineInfo", EarlyCall::info},
      {"EngineReady", EarlyCall::ready},
  };
  return calls;
}

asio::awaitable<void> stop_after_delay(StopSender stop) {
  asio::steady_timer timer(co_await asio::this_coro::executor, kStopDelay);
  co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
  request_stop(stop);
}

}  // namespace

asio::awaitable<std::optional<AssemblyOutcome>> assembly_settled(
    util::WatchReceiver<AssemblyOutcome> outcome) {
  for (;;) {
    AssemblyOutcome current = outcome.borrow();
    if (!std::holds_alternative<AssemblyPending>(current)) co_return current;
    auto changing = outcome.changed();
    const bool more = co_await std::move(changing);
    if (!more) {
      current = outcome.borrow();
      if (!std::holds_alternative<AssemblyPending>(current)) co_return current;
      co_return std::nullopt;
    }
  }
}

std::pair<StopSender, StopReceiver> make_stop_requests(asio::any_io_executor executor) {
  return rpc::make_queue<StopRequest>(std::move(executor), std::numeric_limits<std::size_t>::max());
}

void request_stop(StopSender& sender) {
  StopRequest request;
  sender.try_send(request);
}

namespace {

// The error's text followed by each of its causes after ": ", as the boot's log shows it.
std::string with_causes(const EngineError& error) {
  std::string out = to_string(error);
  for (const auto& cause : cause_chain(error)) out += ": " + cause;
  return out;
}

}  // namespace

std::string to_string(const AssemblyFailed& failed) {
  using Case = AssemblyFailed::Case;
  switch (failed.what) {
    case Case::AuthClosed:
      return "authentication state closed before workspace onboarding";
    case Case::AuthUnsettled:
      return "authentication state was not settled in time for workspace onboarding";
    case Case::Onboarding:
      return failed.cause ? to_string(*failed.cause) : std::string();
    case Case::NoOrganization:
      return "workspace onboarding completed without an organization";
    case Case::Assembly:
      return failed.cause ? with_causes(*failed.cause) : std::string();
    case Case::AssembledTwice:
      return "engine RPC service was assembled more than once";
    case Case::EndedWithoutResult:
      break;
  }
  return to_string(DeferredCallError::EndedWithoutResult);
}

std::string to_string(DeferredCallError error) {
  switch (error) {
    case DeferredCallError::EndedWithoutResult:
      return "engine assembly ended without a result";
    case DeferredCallError::ReadyWithoutService:
      return "engine became ready without an RPC service";
  }
  return {};
}

DeferredRpc::DeferredRpc(EngineInfo info, util::WatchReceiver<AssemblyOutcome> outcome,
                         std::shared_ptr<CoreServiceSlot> core_service, auth::AuthStatePtr auth)
    : info_(std::move(info)),
      outcome_(std::move(outcome)),
      core_service_(std::move(core_service)),
      auth_(std::move(auth)) {}

asio::awaitable<RpcReply> DeferredRpc::call(std::string_view method, json::value params) {
  const EarlyCall* early = early_calls().find(method);
  if (early != nullptr && *early == EarlyCall::info) {
    co_return RpcReply::value(engine_info_value(info_));
  }
  if (auth::is_auth_method(method)) {
    // Named before it is awaited: g++ 12 may destroy temporaries of a co_await twice.
    auto handling = auth::handle_auth(auth_, method, std::move(params));
    co_return co_await std::move(handling);
  }

  const bool engine_ready = early != nullptr && *early == EarlyCall::ready;
  auto settling = assembly_settled(outcome_);
  auto outcome = co_await std::move(settling);
  if (!outcome) {
    co_return engine::error_reply(
        engine_ready ? engine::EngineError::from(DeferredCallError::EndedWithoutResult)
                     : engine::EngineError::closed());
  }
  if (const auto* failed = std::get_if<AssemblyFailed>(&*outcome)) {
    co_return engine::error_reply(engine::EngineError::from(*failed));
  }
  if (engine_ready) {
    json::object ready;
    ready["ready"] = true;
    co_return RpcReply::value(std::move(ready));
  }
  const rpc::RpcServicePtr* core = core_service_->get();
  if (core == nullptr || !*core) {
    co_return engine::error_reply(
        engine::EngineError::from(DeferredCallError::ReadyWithoutService));
  }
  // Keep the service alive for the whole call, whatever happens to the slot.
  rpc::RpcServicePtr service = *core;
  auto calling = service->call(method, std::move(params));
  co_return co_await std::move(calling);
}

ManagedRpc::ManagedRpc(rpc::RpcServicePtr inner, StopSender stop, asio::any_io_executor executor)
    : inner_(std::move(inner)), stop_(std::move(stop)), stops_(std::move(executor)) {}

asio::awaitable<RpcReply> ManagedRpc::call(std::string_view method, json::value params) {
  const rpc::MethodRow* row = rpc::find_method(method);
  if (row != nullptr && row->served == rpc::Served::managed_layer) {
    stops_.spawn(stop_after_delay(stop_), "stop-engine");
    json::object ok;
    ok["ok"] = true;
    co_return RpcReply::value(std::move(ok));
  }
  auto calling = inner_->call(method, std::move(params));
  co_return co_await std::move(calling);
}

}  // namespace rovedizi::engine

// The two outer layers of the local RPC service, built by the boot long before the engine
// core exists: ManagedRpc answers StopEngine, DeferredRpc answers EngineInfo at once, serves
// the product-account methods and holds every other call until the core's assembly has
// published its outcome.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <memory>
#include <optional>
#include <string>
#include <variant>

#include "engine/accounts/auth/auth_state.h"
#include "engine/dispatch/engine_info.h"
#include "engine/error/engine_error.h"
#include "rpc/bounded_queue.h"
#include "rpc/service.h"
#include "util/once_cell.h"
#include "util/task_tracker.h"
#include "util/watch.h"

namespace rovedizi::engine {

// What the deferred assembly publishes: Pending until it has finished, then Ready (the core's
// service is in the core-service slot) or Failed with why, which held calls are answered with.
struct AssemblyPending {};
struct AssemblyReady {};
struct AssemblyFailed {
  enum class Case {
    AuthClosed,          // "authentication state closed before workspace onboarding"
    AuthUnsettled,       // "authentication state was not settled in time for workspace onboarding"
    Onboarding,          // the workspace profile's own error (`cause`)
    NoOrganization,      // "workspace onboarding completed without an organization"
    Assembly,            // the core's error (`cause`) followed by its causes, each after ": "
    AssembledTwice,      // "engine RPC service was assembled more than once"
    EndedWithoutResult,  // "engine assembly ended without a result"
  };
  Case what = Case::Assembly;
  std::optional<EngineError> cause;  // Onboarding, Assembly

  static AssemblyFailed of(Case what) { return AssemblyFailed{what, std::nullopt}; }
  static AssemblyFailed because(Case what, EngineError cause) {
    return AssemblyFailed{what, std::move(cause)};
  }
};
using AssemblyOutcome = std::variant<AssemblyPending, AssemblyReady, AssemblyFailed>;
// Waits until the assembly is no longer pending: its outcome, or nothing when the publishing
// side went away while it was still pending.
boost::asio::awaitable<std::optional<AssemblyOutcome>> assembly_settled(
    util::WatchReceiver<AssemblyOutcome> outcome);

// The text a failed assembly answers held calls with.
std::string to_string(const AssemblyFailed& failed);

// Why DeferredRpc cannot hand a call to the core: "engine assembly ended without a result" (the
// outcome closed before it was published; EngineReady), "engine became ready without an RPC
// service".
enum class DeferredCallError { EndedWithoutResult, ReadyWithoutService };
std::string to_string(DeferredCallError error);

using CoreServiceSlot = util::OnceCell<rpc::RpcServicePtr>;

// Stop requests carry no data; the boot's supervision is the one receiver. Sends never wait.
struct StopRequest {};
using StopSender = rpc::QueueSender<StopRequest>;
using StopReceiver = rpc::QueueReceiver<StopRequest>;
std::pair<StopSender, StopReceiver> make_stop_requests(boost::asio::any_io_executor executor);
// Sends one stop request; lost without a word when the receiver is gone.
void request_stop(StopSender& sender);

class DeferredRpc : public rpc::RpcService {
 public:
  DeferredRpc(EngineInfo info, util::WatchReceiver<AssemblyOutcome> outcome,
              std::shared_ptr<CoreServiceSlot> core_service, auth::AuthStatePtr auth);

  boost::asio::awaitable<rpc::RpcReply> call(std::string_view method,
                                             boost::json::value params) override;

 private:
  EngineInfo info_;
  util::WatchReceiver<AssemblyOutcome> outcome_;
  std::shared_ptr<CoreServiceSlot> core_service_;
  auth::AuthStatePtr auth_;
};

class ManagedRpc : public rpc::RpcService {
 public:
  // `executor` runs the delayed stop a StopEngine call starts; that task belongs to this layer,
  // not to the call, so cancelling the call leaves it running.
  ManagedRpc(rpc::RpcServicePtr inner, StopSender stop, boost::asio::any_io_executor executor);

  boost::asio::awaitable<rpc::RpcReply> call(std::string_view method,
                                             boost::json::value params) override;

 private:
  rpc::RpcServicePtr inner_;
  StopSender stop_;
  util::TaskTracker stops_;
};

}  // namespace rovedizi::engine

// The agent installation and update methods: InstallHarness and CancelInstall, and
// WatchHarnessUpdates, CheckHarnessUpdates, ApplyHarnessUpdate, CancelHarnessUpdate,
// DismissHarnessUpdate and SetHarnessUpdatePolicy, all but the stream through one path
// (`serve`). Checks and updates run as tasks of the update service, so a caller that goes away
// does not stop them.
#include <boost/json/object.hpp>

#include "engine/dispatch/engine_handles.h"
#include "engine/dispatch/errors.h"
#include "engine/dispatch/handlers.h"
#include "engine/dispatch/watch_stream.h"
#include "engine/error/params_reply.h"
#include "engine/wire/rpc_types/harness_params.h"
#include "engine/wire/rpc_types/read_params.h"
#include "harness/install/agent_service.h"
#include "util/json_write.h"

namespace rovedizi::dispatch {

namespace install = harness::install;
using rpc::RpcClientError;
using rpc::RpcReply;

namespace {

RpcReply installs_unavailable() {
  return error_reply(EngineError::unavailable("agent updates unavailable"));
}

// How a refused install answers: a family already installing is busy, one this device cannot
// install is unavailable; every other failure is answered as its text.
std::optional<EngineError::Call::Kind> kind_of(const install::InstallError& error) {
  using Kind = install::InstallError::Kind;
  switch (error.kind) {
    case Kind::AlreadyInstalling:
      return EngineError::Call::Kind::Busy;
    case Kind::NotOnThisDevice:
    case Kind::NoInstaller:
      return EngineError::Call::Kind::Unavailable;
    default:
      return std::nullopt;
  }
}

RpcReply method_reply(install::MethodResult result) {
  if (!result) {
    const auto kind = kind_of(result.error());
    return error_reply(EngineError::from(std::move(result.error()), kind));
  }
  return RpcReply::value(std::move(*result));
}

install::UpdatePolicy policy_of(rpc_types::HarnessUpdatePolicy policy) {
  switch (policy) {
    case rpc_types::HarnessUpdatePolicy::notify:
      return install::UpdatePolicy::Notify;
    case rpc_types::HarnessUpdatePolicy::auto_when_idle:
      return install::UpdatePolicy::AutoWhenIdle;
    case rpc_types::HarnessUpdatePolicy::off:
      return install::UpdatePolicy::Off;
  }
  return install::UpdatePolicy::Notify;
}

using Service = std::shared_ptr<install::AgentService>;

// How a method's body runs: in the call itself, or as a task of the update service (a caller
// that goes away leaves it running), whose failure to answer names its task.
enum class Run { InCall, UpdateTask, CheckTask };

install::OwnTask task_of(Run run) {
  return run == Run::CheckTask ? install::OwnTask::UpdateCheck : install::OwnTask::Update;
}

// The one path of every method but the stream: the params are read (bad params refuse the
// call), HarnessUpdateParams must name the family when `kFamily` is set ("harness is
// required"), the core's agent service must exist ("agent updates unavailable"), then `Body`
// answers, in the call or as the service's own task.
template <class Params, auto Body, Run kRun, bool kFamily = false>
boost::asio::awaitable<RpcReply> serve(Call call) {
  auto params = engine::read_params_or_refuse<Params>(call.params);
  if (!params) co_return std::move(params).error();
  if constexpr (kFamily) {
    if (!params->harness) co_return error_reply(EngineError::bad_params("harness is required"));
  }
  Service service = call.rpc->core().agents;
  if (!service) co_return installs_unavailable();
  auto work = Body(service, std::move(*params));
  if constexpr (kRun == Run::InCall) {
    co_return method_reply(co_await std::move(work));
  } else {
    auto running =
        install::run_as_own_task(service->updater->tasks(), std::move(work), task_of(kRun));
    co_return method_reply(co_await std::move(running));
  }
}

boost::asio::awaitable<install::MethodResult> install_body(Service service,
                                                           rpc_types::ListModelsParams params) {
  auto installing = install::install_harness_result(service, params.harness);
  co_return co_await std::move(installing);
}

boost::asio::awaitable<install::MethodResult> cancel_install_body(
    Service service, rpc_types::ListModelsParams params) {
  co_return install::cancel_install_result(*service, params.harness);
}

boost::asio::awaitable<install::MethodResult> check_body(Service service,
                                                         rpc_types::HarnessUpdateParams params) {
  std::optional<proto::HarnessKind> kind;
  if (params.harness) kind = *params.harness;
  auto checking = install::check_updates_result(service, kind);
  co_return co_await std::move(checking);
}

boost::asio::awaitable<install::MethodResult> apply_body(Service service,
                                                         rpc_types::HarnessUpdateParams params) {
  auto applying = install::apply_update_result(service, *params.harness);
  co_return co_await std::move(applying);
}

boost::asio::awaitable<install::MethodResult> cancel_update_body(
    Service service, rpc_types::HarnessUpdateParams params) {
  co_return install::cancel_update_result(*service, *params.harness);
}

boost::asio::awaitable<install::MethodResult> dismiss_body(
    Service service, rpc_types::DismissHarnessUpdateParams params) {
  std::optional<std::string> version;
  if (params.version) version = *params.version;
  co_return install::dismiss_result(*service, params.harness, std::move(version));
}

boost::asio::awaitable<install::MethodResult> set_policy_body(
    Service service, rpc_types::SetHarnessUpdatePolicyParams params) {
  co_return install::set_policy_result(*service, params.harness, policy_of(params.policy));
}

boost::asio::awaitable<RpcReply> watch_harness_updates(Call call) {
  auto service = call.rpc->core().agents;
  if (!service) co_return installs_unavailable();
  service->updater->start_watcher();
  service->updater->spawn_cli_change_pass();
  auto writer = [](const install::Statuses& statuses) -> rpc::SharedText {
    return std::make_shared<const std::string>(
        util::json_compact(install::statuses_json(statuses)));
  };
  co_return RpcReply::stream(
      watch_stream<install::Statuses>(service->updater->subscribe(), writer));
}

}  // namespace

void add_harness_install_handlers(HandlerMap& map) {
  using rpc_types::HarnessUpdateParams;
  using rpc_types::ListModelsParams;
  map.emplace("InstallHarness", serve<ListModelsParams, &install_body, Run::InCall>);
  map.emplace("CancelInstall", serve<ListModelsParams, &cancel_install_body, Run::InCall>);
  map.emplace("WatchHarnessUpdates", watch_harness_updates);
  map.emplace("CheckHarnessUpdates", serve<HarnessUpdateParams, &check_body, Run::CheckTask>);
  map.emplace("ApplyHarnessUpdate", serve<HarnessUpdateParams, &apply_body, Run::UpdateTask, true>);
  map.emplace("CancelHarnessUpdate",
              serve<HarnessUpdateParams, &cancel_update_body, Run::InCall, true>);
  map.emplace("DismissHarnessUpdate",
              serve<rpc_types::DismissHarnessUpdateParams, &dismiss_body, Run::InCall>);
  map.emplace("SetHarnessUpdatePolicy",
              serve<rpc_types::SetHarnessUpdatePolicyParams, &set_policy_body, Run::InCall>);
}

}  // namespace rovedizi::dispatch

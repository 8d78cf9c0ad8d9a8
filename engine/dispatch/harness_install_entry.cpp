// The agent installation and update methods: InstallHarness and CancelInstall, and
// WatchHarnessUpdates, CheckHarnessUpdates, ApplyHarnessUpdate, CancelHarnessUpdate,
// DismissHarnessUpdate and SetHarnessUpdatePolicy. Each reads its params first, then requires
// the core's agent service ("agent updates unavailable"), then runs the service's body.
// Checks and updates run as tasks of the update service, so a caller that goes away does not
// stop them.
#include <boost/json/object.hpp>

#include "engine/dispatch/errors.h"
#include "engine/dispatch/handlers.h"
#include "engine/dispatch/watch_stream.h"
#include "engine/rpc_types/harness_params.h"
#include "engine/rpc_types/read_params.h"
#include "harness/install/agent_service.h"
#include "util/json_write.h"

namespace rovedizi::dispatch {

namespace install = harness::install;
using rpc::RpcClientError;
using rpc::RpcReply;

namespace {

RpcReply unavailable() {
  return RpcReply::error(RpcClientError::message("agent updates unavailable"));
}

RpcReply reply_of(install::MethodResult result) {
  if (!result) return RpcReply::error(RpcClientError::message(result.error()));
  return RpcReply::value(std::move(*result));
}

template <class Params>
std::expected<Params, RpcReply> read(const Call& call) {
  auto params = rpc_types::read_params<Params>(call.params);
  if (!params) return std::unexpected(RpcReply::error(to_rpc_error(params.error())));
  return std::move(*params);
}

// The family of HarnessUpdateParams, or bad params "harness is required".
std::expected<proto::HarnessKind, RpcReply> required_harness(
    const rpc_types::HarnessUpdateParams& params) {
  if (!params.harness)
    return std::unexpected(RpcReply::error(RpcClientError::bad_params("harness is required")));
  return *params.harness;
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

boost::asio::awaitable<RpcReply> install_harness(Call call) {
  auto params = read<rpc_types::ListModelsParams>(call);
  if (!params) co_return std::move(params).error();
  auto service = call.rpc->core().agents;
  if (!service) co_return unavailable();
  auto installing = install::install_harness_result(service, params->harness);
  co_return reply_of(co_await std::move(installing));
}

boost::asio::awaitable<RpcReply> cancel_install(Call call) {
  auto params = read<rpc_types::ListModelsParams>(call);
  if (!params) co_return std::move(params).error();
  auto service = call.rpc->core().agents;
  if (!service) co_return unavailable();
  co_return RpcReply::value(install::cancel_install_result(*service, params->harness));
}

boost::asio::awaitable<RpcReply> watch_harness_updates(Call call) {
  auto service = call.rpc->core().agents;
  if (!service) co_return unavailable();
  service->updater->start_watcher();
  service->updater->spawn_cli_change_pass();
  auto writer = [](const install::Statuses& statuses) -> rpc::SharedText {
    return std::make_shared<const std::string>(
        util::json_compact(install::statuses_json(statuses)));
  };
  co_return RpcReply::stream(
      watch_stream<install::Statuses>(service->updater->subscribe(), writer));
}

boost::asio::awaitable<RpcReply> check_harness_updates(Call call) {
  auto params = read<rpc_types::HarnessUpdateParams>(call);
  if (!params) co_return std::move(params).error();
  auto service = call.rpc->core().agents;
  if (!service) co_return unavailable();
  std::optional<proto::HarnessKind> kind;
  if (params->harness) kind = *params->harness;
  auto work = install::check_updates_result(service, kind);
  auto running = install::run_as_own_task(service->updater->tasks(), std::move(work),
                                          "agent update check task failed: ");
  co_return reply_of(co_await std::move(running));
}

boost::asio::awaitable<RpcReply> apply_harness_update(Call call) {
  auto params = read<rpc_types::HarnessUpdateParams>(call);
  if (!params) co_return std::move(params).error();
  auto kind = required_harness(*params);
  if (!kind) co_return std::move(kind).error();
  auto service = call.rpc->core().agents;
  if (!service) co_return unavailable();
  auto work = install::apply_update_result(service, *kind);
  auto running = install::run_as_own_task(service->updater->tasks(), std::move(work),
                                          "agent update task failed: ");
  co_return reply_of(co_await std::move(running));
}

boost::asio::awaitable<RpcReply> cancel_harness_update(Call call) {
  auto params = read<rpc_types::HarnessUpdateParams>(call);
  if (!params) co_return std::move(params).error();
  auto kind = required_harness(*params);
  if (!kind) co_return std::move(kind).error();
  auto service = call.rpc->core().agents;
  if (!service) co_return unavailable();
  co_return RpcReply::value(install::cancel_update_result(*service, *kind));
}

boost::asio::awaitable<RpcReply> dismiss_harness_update(Call call) {
  auto params = read<rpc_types::DismissHarnessUpdateParams>(call);
  if (!params) co_return std::move(params).error();
  auto service = call.rpc->core().agents;
  if (!service) co_return unavailable();
  std::optional<std::string> version;
  if (params->version) version = *params->version;
  co_return RpcReply::value(install::dismiss_result(*service, params->harness, std::move(version)));
}

boost::asio::awaitable<RpcReply> set_harness_update_policy(Call call) {
  auto params = read<rpc_types::SetHarnessUpdatePolicyParams>(call);
  if (!params) co_return std::move(params).error();
  auto service = call.rpc->core().agents;
  if (!service) co_return unavailable();
  co_return RpcReply::value(
      install::set_policy_result(*service, params->harness, policy_of(params->policy)));
}

}  // namespace

void add_harness_install_handlers(HandlerMap& map) {
  map.emplace("InstallHarness", install_harness);
  map.emplace("CancelInstall", cancel_install);
  map.emplace("WatchHarnessUpdates", watch_harness_updates);
  map.emplace("CheckHarnessUpdates", check_harness_updates);
  map.emplace("ApplyHarnessUpdate", apply_harness_update);
  map.emplace("CancelHarnessUpdate", cancel_harness_update);
  map.emplace("DismissHarnessUpdate", dismiss_harness_update);
  map.emplace("SetHarnessUpdatePolicy", set_harness_update_policy);
}

}  // namespace rovedizi::dispatch

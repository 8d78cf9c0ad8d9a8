// The seven simulator methods on the simulators service: params read here, failures turned into
// their fixed texts, the state written as the status object.
#include "engine/dispatch/simulators_entry.h"

#include <string_view>

#include <boost/json/object.hpp>

#include "engine/devices/simulators/service.h"
#include "engine/dispatch/errors.h"
#include "engine/dispatch/handlers.h"
#include "engine/dispatch/method_params.h"
#include "engine/dispatch/watch_stream.h"
#include "engine/error/method_map.h"
#include "engine/wire/rpc_types/device_results.h"
#include "engine/wire/rpc_types/read_params.h"
#include "engine/wire/rpc_types/terminal_params.h"
#include "rpc/method_table.h"
#include "util/base64.h"

namespace rovedizi::dispatch {

namespace json = boost::json;
using rpc::RpcClientError;
using rpc::RpcReply;
using simulators::SimulatorError;
using simulators::SimulatorsServicePtr;

namespace {

// No simulators service runs in this engine: "simulators are not available".
struct SimulatorsUnavailable {};
std::string to_string(SimulatorsUnavailable) {
  return "simulators are not available";
}
// EngineError::from makes the value the shared overload takes, so this call passes on to that
// overload and does not recurse. The overload for SimulatorError below works the same way.
RpcReply error_reply(SimulatorsUnavailable unavailable) {
  return error_reply(EngineError::from(unavailable));
}

RpcReply error_reply(const SimulatorError& error) {
  return error_reply(EngineError::from(error));
}

// The item writer that watch hands to watch_stream. A state that cannot be written comes back as a
// null text, not as an error.
rpc::SharedText write_item(const rpc_types::SimulatorsState& state) {
  auto written = rpc_types::write_result(state);
  if (!written) return nullptr;
  return std::make_shared<const std::string>(std::move(*written));
}

// The device a call names, from the record its method's row names (the three device methods
// read the same record).
std::expected<simulators::DeviceRequest, RpcReply> device_request(
    std::expected<rpc_types::SimulatorDeviceParams, rpc_types::ParamsError> read) {
  // A failed read is already a finished reply here. The three callers return it as it stands,
  // before the service is asked for anything.
  if (!read) return std::unexpected(RpcReply::error(to_rpc_error(read.error())));
  simulators::DeviceRequest request;
  request.platform = read->platform;
  request.id = read->id;
  // A successful read is taken to have filled agent, while caller may be absent and then keeps the
  // request's default.
  request.agent = *read->agent;
  if (read->caller) request.caller = *read->caller;
  return request;
}

// The method name is a template argument, so the record to read is chosen at compile time. The
// outcome goes to record_reply whole, with no error branch here, because success has a record to
// write.
boost::asio::awaitable<RpcReply> open_simulator(SimulatorsServicePtr service, json::value params) {
  auto request = device_request(read_method_params<"OpenSimulator">(params));
  if (!request) co_return std::move(request.error());
  auto opening = service->open_device(std::move(*request));
  // An asio awaitable can be awaited once and is move-only, which is why each handler moves it
  // into co_await.
  auto opened = co_await std::move(opening);
  co_return record_reply(opened);
}

boost::asio::awaitable<RpcReply> shutdown_simulator(SimulatorsServicePtr service,
                                                    json::value params) {
  auto request = device_request(read_method_params<"ShutdownSimulator">(params));
  if (!request) co_return std::move(request.error());
  auto stopping = service->shutdown_device(std::move(*request));
  auto stopped = co_await std::move(stopping);
  // Success carries no record, so the error is answered here and the good case is an empty object.
  if (!stopped) co_return error_reply(stopped.error());
  co_return RpcReply::value(json::object());
}

boost::asio::awaitable<RpcReply> screenshot(SimulatorsServicePtr service, json::value params) {
  auto request = device_request(read_method_params<"SimulatorScreenshot">(params));
  if (!request) co_return std::move(request.error());
  auto taking = service->screenshot(std::move(*request));
  auto taken = co_await std::move(taking);
  if (!taken) co_return error_reply(taken.error());
  json::object image;
  // JSON text cannot hold raw bytes, so the PNG travels as base64, which turns every 3 bytes into
  // 4 characters. The reply has the shape {"image":{"data","mimeType"}}.
  image["data"] = util::base64_encode(taken->png);
  image["mimeType"] = "image/png";
  json::object reply;
  reply["image"] = std::move(image);
  co_return RpcReply::value(std::move(reply));
}

// Params are ignored. The snapshot is taken only after find_tools has finished; taken earlier, it
// would miss what that search changes.
boost::asio::awaitable<RpcReply> status(SimulatorsServicePtr service, json::value) {
  auto checking = service->find_tools();
  co_await std::move(checking);
  co_return record_reply(service->status_snapshot());
}

// Replies at once with a stream and awaits nothing itself. Each subscribed state becomes text
// through write_item.
boost::asio::awaitable<RpcReply> watch(SimulatorsServicePtr service, json::value) {
  co_return RpcReply::stream(watch_stream(service->subscribe(), write_item));
}

// Reads its record by type, not by method name as the device methods do. A bad patch is answered
// before the service's settings are touched.
boost::asio::awaitable<RpcReply> configure(SimulatorsServicePtr service, json::value params) {
  auto patch = rpc_types::read_params<rpc_types::SettingsPatch>(params);
  if (!patch) co_return RpcReply::error(to_rpc_error(patch.error()));
  auto configuring = service->configure(std::move(*patch));
  auto configured = co_await std::move(configuring);
  co_return record_reply(configured);
}

boost::asio::awaitable<RpcReply> refresh(SimulatorsServicePtr service, json::value params) {
  auto read = read_method_params<"RefreshSimulators">(params);
  if (!read) co_return RpcReply::error(to_rpc_error(read.error()));
  // The gate holds a value when it refuses, and that value is the error to send. It has to run
  // before refresh, or a refused agent would still set off the work.
  if (auto gated = service->agent_gate(*read->agent)) co_return error_reply(*gated);
  auto refreshing = service->refresh();
  auto refreshed = co_await std::move(refreshing);
  if (!refreshed) co_return error_reply(refreshed.error());
  co_return record_reply(rpc_types::RefreshSimulatorsResult{std::move(*refreshed)});
}

using SimulatorHandler = boost::asio::awaitable<RpcReply> (*)(SimulatorsServicePtr, json::value);

using SimulatorHandlers = engine::MethodMap<SimulatorHandler>;

// The group's handlers, one for each method its rows say it serves.
constexpr SimulatorHandlers::Entry kSimulatorHandlers[] = {
    {"SimulatorsStatus", &status},        {"WatchSimulators", &watch},
    {"ConfigureSimulators", &configure},  {"RefreshSimulators", &refresh},
    {"OpenSimulator", &open_simulator},   {"ShutdownSimulator", &shutdown_simulator},
    {"SimulatorScreenshot", &screenshot},
};
// Ties the table to the methods marked as served by simulators: adding a method on one side alone
// stops the build.
static_assert(rpc::holds_exactly(kSimulatorHandlers, rpc::Served::simulators));

}  // namespace

// Asks the method rows, not the table above; the static_assert keeps the two in step.
bool is_simulator_handler(std::string_view method) {
  return rpc::is_served_by(method, rpc::Served::simulators);
}

// Both parameters are taken by value so that the coroutine frame owns them while a handler is
// suspended. A caller's reference could be gone by then.
boost::asio::awaitable<RpcReply> handle_simulators(std::string method, json::value params) {
  SimulatorsServicePtr service = simulators::service();
  // Looked up anew on each call, and checked before dispatch, so the handlers can use the pointer
  // without a test of their own.
  if (!service) co_return error_reply(SimulatorsUnavailable{});
  auto handling = engine::method_map_of<kSimulatorHandlers>().call(method, std::move(service),
                                                                   std::move(params));
  co_return co_await std::move(handling);
}

}  // namespace rovedizi::dispatch

// ComputerUseStatus, SetComputerUseEnabled, SetComputerUsePersonalData,
// SetComputerUseClipboardSecrets, WatchComputerUse, ComputerUseScreenshot, ComputerUseAction,
// ComputerUseApps, ComputerUseAppState, ComputerUseAppAction and ComputerUseDesktop. Settings and
// status answer on the call's task; the screen, application and desktop helper work runs as one
// blocking job per call, awaited by the call.
#include "engine/dispatch/computer_use_entry.h"

#include <string_view>

#include <boost/json/object.hpp>

#include "engine/devices/computer_use/computer_use.h"
#include "engine/devices/computer_use/replies.h"
#include "engine/dispatch/errors.h"
#include "engine/dispatch/handlers.h"
#include "engine/dispatch/method_params.h"
#include "engine/dispatch/watch_stream.h"
#include "engine/error/method_map.h"
#include "engine/wire/rpc_types/computer_use_params.h"
#include "engine/wire/rpc_types/device_results.h"
#include "engine/wire/rpc_types/read_params.h"
#include "rpc/method_table.h"
#include "util/blocking.h"

namespace rovedizi::dispatch {

namespace json = boost::json;
using computer_use::ComputerUseError;
using computer_use::ComputerUseService;
using computer_use::ComputerUseStatusRecord;
using rpc::RpcClientError;
using rpc::RpcReply;

namespace {

using ServicePtr = std::shared_ptr<ComputerUseService>;

RpcReply error_reply(const ComputerUseError& error) {
  return error_reply(EngineError::from(error));
}

// A computer-use job that threw: "computer use task failed: " and the exception's text.
struct TaskThrew {
  std::string what;
};
std::string to_string(const TaskThrew& threw) {
  return "computer use task failed: " + threw.what;
}

rpc_types::ComputerUseState state_record(const ComputerUseStatusRecord& s) {
  rpc_types::ComputerUseState out;
  out.supported = s.supported;
  out.enabled = s.enabled;
  if (s.owner) out.owner = *s.owner;
  out.busy = s.busy;
  if (s.last_action) out.lastAction = *s.last_action;
  if (s.last_note) out.lastNote = *s.last_note;
  if (s.frame) {
    using computer_use::ImageKind;
    const auto kind = s.frame->kind == ImageKind::zoom  ? rpc_types::CaptureKind::zoom
                      : s.frame->kind == ImageKind::app ? rpc_types::CaptureKind::app
                                                        : rpc_types::CaptureKind::screen;
    out.frame = rpc_types::CaptureFrame{s.frame->id, kind, s.frame->width, s.frame->height,
                                        rpc_types::Bytes{s.frame->png}};
  }
  if (s.app) out.app = *s.app;
  out.personalData = s.personal_data;
  out.clipboardSecrets = s.clipboard_secrets;
  for (const auto& p : s.permissions) {
    out.permissions.push_back({p.kind == "accessibility"
                                   ? rpc_types::PermissionKind::accessibility
                                   : rpc_types::PermissionKind::screenRecording,
                               p.granted});
  }
  return out;
}

RpcReply status_reply(ComputerUseService& service) {
  return record_reply(state_record(service.status_snapshot()));
}

std::string caller_of(const rpc_types::Optional<std::string>& caller) {
  return caller ? *caller : std::string();
}

computer_use::ActionRequest action_request(const rpc_types::ActionRequest& r) {
  computer_use::ActionRequest out;
  out.action = r.action;
  out.x = r.x;
  out.y = r.y;
  out.to_x = r.to_x;
  out.to_y = r.to_y;
  out.button = r.button;
  out.clicks = r.clicks;
  out.direction = r.direction;
  out.amount = r.amount;
  out.text = r.text;
  out.keys = r.keys;
  out.seconds = r.seconds;
  out.width = r.width;
  out.height = r.height;
  return out;
}

// Runs one computer-use job on the blocking pool and answers `write` of its result.
template <class Job, class Write>
boost::asio::awaitable<RpcReply> blocking_job(Job job, Write write) {
  std::optional<std::invoke_result_t<Job>> result;
  try {
    auto running = util::run_blocking(std::move(job));
    result.emplace(co_await std::move(running));
  } catch (const std::exception& e) {
    co_return error_reply(EngineError::from(TaskThrew{e.what()}));
  }
  if (!*result) co_return error_reply(result->error());
  co_return RpcReply::value(write(**result));
}

json::value screen_reply(const computer_use::ScreenOutcome& outcome) {
  return computer_use::screenshot_reply(outcome);
}

json::value window_reply(const computer_use::AppOutcome& outcome) {
  return computer_use::app_window_reply(outcome);
}

json::value apps_reply(const std::string& apps) {
  json::object reply;
  reply["apps"] = apps;
  return reply;
}

// The three settings answer the status after the change.
boost::asio::awaitable<RpcReply> setting_reply(ServicePtr service,
                                               std::expected<void, ComputerUseError> changed) {
  if (!changed) co_return error_reply(changed.error());
  co_return status_reply(*service);
}

boost::asio::awaitable<RpcReply> set_enabled(ServicePtr service, json::value params) {
  auto read = rpc_types::read_params<rpc_types::SetEnabledParams>(params);
  if (!read) co_return RpcReply::error(to_rpc_error(read.error()));
  // Turning on asks the platform; turning off may remove the helper's folder.
  auto job = [service, enabled = read->enabled] { return service->set_enabled(enabled); };
  auto running = util::run_blocking(std::move(job));
  auto changed = co_await std::move(running);
  auto answering = setting_reply(std::move(service), std::move(changed));
  co_return co_await std::move(answering);
}

// A setting that is only recorded (personal data, clipboard secrets).
template <std::expected<void, ComputerUseError> (ComputerUseService::*Set)(bool)>
boost::asio::awaitable<RpcReply> set_flag(ServicePtr service, json::value params) {
  auto read = rpc_types::read_params<rpc_types::SetEnabledParams>(params);
  if (!read) co_return RpcReply::error(to_rpc_error(read.error()));
  auto changed = ((*service).*Set)(read->enabled);
  auto answering = setting_reply(std::move(service), std::move(changed));
  co_return co_await std::move(answering);
}

computer_use::AppActionRequest app_action_request(const rpc_types::AppActionRequest& r) {
  computer_use::AppActionRequest out;
  out.action = r.action;
  out.element_index = r.element_index;
  out.x = r.x;
  out.y = r.y;
  out.button = r.button;
  out.clicks = r.clicks;
  out.secondary_action = r.secondary_action;
  out.value = r.value;
  out.text = r.text;
  out.key = r.key;
  out.direction = r.direction;
  out.amount = r.amount;
  return out;
}

rpc::SharedText write_item(const ComputerUseStatusRecord& record) {
  auto written = rpc_types::write_result(state_record(record));
  if (!written) return nullptr;
  return std::make_shared<const std::string>(std::move(*written));
}

boost::asio::awaitable<RpcReply> status(ServicePtr service, json::value) {
  co_return status_reply(*service);
}

boost::asio::awaitable<RpcReply> watch(ServicePtr service, json::value) {
  co_return RpcReply::stream(watch_stream(service->subscribe(), write_item));
}

boost::asio::awaitable<RpcReply> screenshot(ServicePtr service, json::value params) {
  auto read = read_method_params<"ComputerUseScreenshot">(params);
  if (!read) co_return RpcReply::error(to_rpc_error(read.error()));
  auto job = [service, caller = caller_of(read->caller)] {
    return service->take_screenshot(caller);
  };
  auto answer = blocking_job(std::move(job), screen_reply);
  co_return co_await std::move(answer);
}

boost::asio::awaitable<RpcReply> screen_action(ServicePtr service, json::value params) {
  auto read = read_method_params<"ComputerUseAction">(params);
  if (!read) co_return RpcReply::error(to_rpc_error(read.error()));
  std::optional<std::uint64_t> frame;
  if (read->frame) frame = *read->frame;
  auto job = [service, caller = caller_of(read->caller), request = action_request(read->action),
              frame] { return service->run_screen_action(caller, request, frame); };
  auto answer = blocking_job(std::move(job), screen_reply);
  co_return co_await std::move(answer);
}

boost::asio::awaitable<RpcReply> apps(ServicePtr service, json::value params) {
  auto read = read_method_params<"ComputerUseApps">(params);
  if (!read) co_return RpcReply::error(to_rpc_error(read.error()));
  auto job = [service, caller = caller_of(read->caller)] { return service->list_apps(caller); };
  auto answer = blocking_job(std::move(job), apps_reply);
  co_return co_await std::move(answer);
}

boost::asio::awaitable<RpcReply> app_state(ServicePtr service, json::value params) {
  auto read = read_method_params<"ComputerUseAppState">(params);
  if (!read) co_return RpcReply::error(to_rpc_error(read.error()));
  auto job = [service, caller = caller_of(read->caller), app = read->app] {
    return service->get_app_state(caller, app);
  };
  auto answer = blocking_job(std::move(job), window_reply);
  co_return co_await std::move(answer);
}

boost::asio::awaitable<RpcReply> app_action(ServicePtr service, json::value params) {
  auto read = read_method_params<"ComputerUseAppAction">(params);
  if (!read) co_return RpcReply::error(to_rpc_error(read.error()));
  auto job = [service, caller = caller_of(read->caller), app = read->app,
              request = app_action_request(read->action)] {
    return service->run_app_action(caller, app, request);
  };
  auto answer = blocking_job(std::move(job), window_reply);
  co_return co_await std::move(answer);
}

boost::asio::awaitable<RpcReply> desktop(ServicePtr service, json::value params) {
  auto read = read_method_params<"ComputerUseDesktop">(params);
  if (!read) co_return RpcReply::error(to_rpc_error(read.error()));
  auto job = [service, caller = caller_of(read->caller), request = std::move(read->request)] {
    return service->run_desktop_command(caller, request);
  };
  auto answer = blocking_job(std::move(job), window_reply);
  co_return co_await std::move(answer);
}

using ComputerUseHandler = boost::asio::awaitable<RpcReply> (*)(ServicePtr, json::value);

using ComputerUseHandlers = engine::MethodMap<ComputerUseHandler>;

// The group's handlers, one for each method its rows say it serves.
constexpr ComputerUseHandlers::Entry kComputerUseHandlers[] = {
    {"ComputerUseStatus", &status},
    {"SetComputerUseEnabled", &set_enabled},
    {"SetComputerUsePersonalData", &set_flag<&ComputerUseService::set_personal_data>},
    {"SetComputerUseClipboardSecrets", &set_flag<&ComputerUseService::set_clipboard_secrets>},
    {"WatchComputerUse", &watch},
    {"ComputerUseScreenshot", &screenshot},
    {"ComputerUseAction", &screen_action},
    {"ComputerUseApps", &apps},
    {"ComputerUseAppState", &app_state},
    {"ComputerUseAppAction", &app_action},
    {"ComputerUseDesktop", &desktop},
};
static_assert(rpc::holds_exactly(kComputerUseHandlers, rpc::Served::computer_use));

}  // namespace

bool is_computer_use_handler(std::string_view method) {
  return rpc::is_served_by(method, rpc::Served::computer_use);
}

boost::asio::awaitable<RpcReply> handle_computer_use(std::string method, json::value params) {
  ServicePtr service = computer_use::service();
  if (!service) co_return error_reply(EngineError::unavailable("computer use unavailable"));
  auto handling = engine::method_map_of<kComputerUseHandlers>().call(method, std::move(service),
                                                                     std::move(params));
  co_return co_await std::move(handling);
}

}  // namespace rovedizi::dispatch

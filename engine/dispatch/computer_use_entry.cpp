// ComputerUseStatus, SetComputerUseEnabled, SetComputerUsePersonalData,
// SetComputerUseClipboardSecrets, WatchComputerUse, ComputerUseScreenshot, ComputerUseAction,
// ComputerUseApps, ComputerUseAppState, ComputerUseAppAction and ComputerUseDesktop. Settings and
// status answer on the call's task; the screen, application and desktop helper work runs as one
// blocking job per call, awaited by the call.
#include "engine/dispatch/computer_use_entry.h"

#include <boost/json/object.hpp>

#include "engine/devices/computer_use/computer_use.h"
#include "engine/devices/computer_use/replies.h"
#include "engine/dispatch/errors.h"
#include "engine/dispatch/watch_stream.h"
#include "engine/wire/rpc_types/computer_use_params.h"
#include "engine/wire/rpc_types/device_results.h"
#include "engine/wire/rpc_types/read_params.h"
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
  return RpcReply::error(RpcClientError::message(computer_use::error_message(error)));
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
  auto written = rpc_types::write_result(state_record(service.status_snapshot()));
  if (!written) return RpcReply::error(to_rpc_error(written.error()));
  return RpcReply::value(rpc_types::result_value(*written));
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
    co_return RpcReply::error(
        RpcClientError::message(std::string("computer use task failed: ") + e.what()));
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

boost::asio::awaitable<RpcReply> set_setting(ServicePtr service, std::string method,
                                             json::value params) {
  auto read = rpc_types::read_params<rpc_types::SetEnabledParams>(params);
  if (!read) co_return RpcReply::error(to_rpc_error(read.error()));
  const bool enabled = read->enabled;
  std::expected<void, ComputerUseError> changed;
  if (method == "SetComputerUseEnabled") {
    // Turning on asks the platform; turning off may remove the helper's folder.
    auto job = [service, enabled] { return service->set_enabled(enabled); };
    auto running = util::run_blocking(std::move(job));
    changed = co_await std::move(running);
  } else if (method == "SetComputerUsePersonalData") {
    changed = service->set_personal_data(enabled);
  } else {
    changed = service->set_clipboard_secrets(enabled);
  }
  if (!changed) co_return error_reply(changed.error());
  co_return status_reply(*service);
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

}  // namespace

boost::asio::awaitable<RpcReply> handle_computer_use(std::string method, json::value params) {
  ServicePtr service = computer_use::service();
  if (!service) co_return RpcReply::error(RpcClientError::message("computer use unavailable"));
  if (method == "ComputerUseStatus") co_return status_reply(*service);
  if (method == "SetComputerUseEnabled" || method == "SetComputerUsePersonalData" ||
      method == "SetComputerUseClipboardSecrets") {
    auto setting = set_setting(service, std::move(method), std::move(params));
    co_return co_await std::move(setting);
  }
  if (method == "WatchComputerUse")
    co_return RpcReply::stream(watch_stream(service->subscribe(), write_item));
  if (method == "ComputerUseScreenshot") {
    auto read = rpc_types::read_params<rpc_types::LookParams>(params);
    if (!read) co_return RpcReply::error(to_rpc_error(read.error()));
    auto job = [service, caller = caller_of(read->caller)] {
      return service->take_screenshot(caller);
    };
    auto answer = blocking_job(std::move(job), screen_reply);
    co_return co_await std::move(answer);
  }
  if (method == "ComputerUseAction") {
    auto read = rpc_types::read_params<rpc_types::ActParams>(params);
    if (!read) co_return RpcReply::error(to_rpc_error(read.error()));
    std::optional<std::uint64_t> frame;
    if (read->frame) frame = *read->frame;
    auto job = [service, caller = caller_of(read->caller), request = action_request(read->action),
                frame] { return service->run_screen_action(caller, request, frame); };
    auto answer = blocking_job(std::move(job), screen_reply);
    co_return co_await std::move(answer);
  }
  if (method == "ComputerUseApps") {
    auto read = rpc_types::read_params<rpc_types::LookParams>(params);
    if (!read) co_return RpcReply::error(to_rpc_error(read.error()));
    auto job = [service, caller = caller_of(read->caller)] { return service->list_apps(caller); };
    auto answer = blocking_job(std::move(job), apps_reply);
    co_return co_await std::move(answer);
  }
  if (method == "ComputerUseAppState") {
    auto read = rpc_types::read_params<rpc_types::AppParams>(params);
    if (!read) co_return RpcReply::error(to_rpc_error(read.error()));
    auto job = [service, caller = caller_of(read->caller), app = read->app] {
      return service->get_app_state(caller, app);
    };
    auto answer = blocking_job(std::move(job), window_reply);
    co_return co_await std::move(answer);
  }
  if (method == "ComputerUseAppAction") {
    auto read = rpc_types::read_params<rpc_types::AppActParams>(params);
    if (!read) co_return RpcReply::error(to_rpc_error(read.error()));
    auto job = [service, caller = caller_of(read->caller), app = read->app,
                request = app_action_request(read->action)] {
      return service->run_app_action(caller, app, request);
    };
    auto answer = blocking_job(std::move(job), window_reply);
    co_return co_await std::move(answer);
  }
  if (method == "ComputerUseDesktop") {
    auto read = rpc_types::read_params<rpc_types::DesktopParams>(params);
    if (!read) co_return RpcReply::error(to_rpc_error(read.error()));
    auto job = [service, caller = caller_of(read->caller), request = std::move(read->request)] {
      return service->run_desktop_command(caller, request);
    };
    auto answer = blocking_job(std::move(job), window_reply);
    co_return co_await std::move(answer);
  }
  co_return RpcReply::error(RpcClientError::unknown_method(std::move(method)));
}

}  // namespace rovedizi::dispatch

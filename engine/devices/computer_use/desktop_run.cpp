// The desktop tool: one request (a command or a batch of up to 32) run through the desktop
// helper under the one-call guard, with the engine's own gates before anything reaches the
// helper: personal data, off-limits apps, known refs and windows, points over forbidden
// windows, system shortcuts, secure keyboard input and password fields.
#include <map>
#include <system_error>

#include <fmt/format.h>
#include <boost/json/parse.hpp>

#include "engine/devices/computer_use/computer_use.h"
#include "util/json_write.h"

namespace rovedizi::computer_use {

namespace json = boost::json;
using Kind = ComputerUseError::Kind;
using std::chrono::seconds;

namespace {

constexpr std::size_t kBatchLimit = 32;
constexpr auto kBatchTime = seconds(120);
constexpr auto kListLimit = seconds(15);
constexpr auto kProbeLimit = seconds(10);
constexpr std::size_t kReplyLimit = 0x40000;

using DesktopCase = DesktopError::Case;

std::unexpected<ComputerUseError> refuse(CommandError refusal) {
  return std::unexpected(ComputerUseError::invalid(std::move(refusal)));
}

std::unexpected<ComputerUseError> refuse(DesktopCase which, std::string subject = {}) {
  return std::unexpected(ComputerUseError::invalid(DesktopError::of(which, std::move(subject))));
}

std::unexpected<ComputerUseError> helper_failed(DesktopError failure) {
  return std::unexpected(ComputerUseError::platform(std::move(failure)));
}

std::optional<ComputerUseError> check_app_allowed(const AppRecord& app) {
  if (auto reason = named_app_off_limits(app.name, app.bundle_id))
    return ComputerUseError::off_limits(app.name, *reason);
  return std::nullopt;
}

const json::value& data_of(const json::object& result) {
  static const json::value null;
  const auto* data = result.if_contains("data");
  return data ? *data : null;
}

AppOutcome desktop_outcome(const std::string& command, const std::optional<AppRecord>& app,
                           std::string text, std::optional<std::string> image) {
  AppOutcome out;
  out.app = app ? app->name : "Desktop";
  if (app) out.app_id = app->bundle_id;
  out.action = app ? fmt::format("{} in {}", command, app->name) : command;
  out.tree = std::move(text);
  if (image) {
    if (auto size = png_size(*image)) {
      out.image_width = size->first;
      out.image_height = size->second;
    }
    out.png = std::move(image);
  }
  return out;
}

std::expected<AppOutcome, ComputerUseError> desktop_screenshot_outcome(
    const std::string& command, const std::optional<AppRecord>& app, const json::object& result) {
  if (!result_ok(result))
    return desktop_outcome(command, app, helper_reply_text(result, nullptr), std::nullopt);
  auto image = decode_helper_image(result);
  if (!image) return helper_failed(DesktopError::of(DesktopCase::NoImage));
  json::value data = data_of(result);
  if (data.is_object()) data.as_object().erase("data");
  return desktop_outcome(command, app, helper_reply_text(result, data), std::move(image));
}

// The listed windows by id.
std::map<std::string, AppRecord> index_listed_windows(const json::value& data,
                                                      const std::vector<AppRecord>& apps) {
  std::map<std::string, AppRecord> index;
  for (auto& window : read_window_list(data, apps)) index.emplace(window.id, window.app);
  return index;
}

std::optional<double> number_of(const json::object& object, std::string_view key) {
  const auto* value = object.if_contains(key);
  if (!value) return std::nullopt;
  if (value->is_double()) return value->as_double();
  if (value->is_int64()) return static_cast<double>(value->as_int64());
  if (value->is_uint64()) return static_cast<double>(value->as_uint64());
  return std::nullopt;
}

bool window_contains(const json::object& window, double x, double y) {
  const auto* bounds = window.if_contains("bounds");
  if (!bounds || !bounds->is_object()) return false;
  const auto& b = bounds->as_object();
  auto bx = number_of(b, "x"), by = number_of(b, "y"), bw = number_of(b, "width"),
       bh = number_of(b, "height");
  if (!bx || !by || !bw || !bh) return false;
  return *bx <= x && x < *bx + *bw && *by <= y && y < *by + *bh;
}

// The reply to a command the helper ran: a screenshot's image, or its data (personal entries
// left out where they are off limits) within the reply's size limit.
std::expected<AppOutcome, ComputerUseError> desktop_reply(const DesktopCommand& command,
                                                          const std::optional<AppRecord>& app,
                                                          const json::object& result) {
  if (command.command == "screenshot")
    return desktop_screenshot_outcome(command.command, app, result);
  json::value data = data_of(result);
  if (command.needs_personal_data) drop_off_limits_entries(data);
  std::string text = helper_reply_text(result, data);
  if (text.size() > kReplyLimit)
    return std::unexpected(ComputerUseError::invalid(DesktopError::too_large(text.size() / 1024)));
  return desktop_outcome(command.command, app, std::move(text), std::nullopt);
}

}  // namespace

std::expected<json::object, ComputerUseError> ComputerUseService::run_helper_json(
    const std::vector<std::string>& args, std::chrono::nanoseconds time_limit) {
  if (is_turned_off()) return std::unexpected(ComputerUseError::of(Kind::TurnedOff));
  auto result =
      spawn_desktop_helper(*options_.helper, args, time_limit, [this] { return is_turned_off(); });
  if (auto* object = std::get_if<json::object>(&result)) return std::move(*object);
  auto& failure = std::get<HelperFailure>(result);
  if (failure.kind == HelperFailure::Kind::Stopped)
    return std::unexpected(ComputerUseError::of(Kind::TurnedOff));
  return helper_failed(DesktopError::helper_failed(std::move(failure)));
}

std::expected<ComputerUseService::HelperApps, ComputerUseError>
ComputerUseService::list_helper_apps() {
  auto result = run_helper_json({"list-apps"}, kListLimit);
  if (!result) return std::unexpected(result.error());
  if (!result_ok(*result))
    return helper_failed(DesktopError::of(DesktopCase::AppsUnlisted, util::json_compact(*result)));
  HelperApps out;
  if (const auto& data = data_of(*result); data.is_object())
    if (const auto* apps = data.as_object().if_contains("apps"); apps && apps->is_array())
      for (const auto& item : apps->as_array())
        if (auto app = read_app_record(item)) out.apps.push_back(std::move(*app));
  out.result = std::move(*result);
  return out;
}

std::expected<AppRecord, ComputerUseError> ComputerUseService::resolve_running_app(
    const std::string& name) {
  auto listed = list_helper_apps();
  if (!listed) return std::unexpected(listed.error());
  auto matches = apps_matching(listed->apps, name);
  for (const auto& app : matches)
    if (auto refused = check_app_allowed(app)) return std::unexpected(*refused);
  if (matches.empty()) return refuse(DesktopCase::NotRunning, name);
  return matches.front();
}

void ComputerUseService::preview_app(const std::string& owner, const DesktopCommand& command,
                                     const AppRecord& app, std::chrono::nanoseconds time_limit) {
  PreviewTarget target{owner, app.name, app.bundle_id, app.pid, std::nullopt};
  if (command.target.kind == DesktopTarget::Kind::Window) target.window_id = command.target.value;
  update_status_when([&](ComputerUseStatusRecord& s) {
    if (s.app == app.name) return false;
    s.app = app.name;
    s.frame.reset();
    return true;
  });
  preview_->show(std::move(target), time_limit);
}

bool ComputerUseService::publish_preview_frame(const PreviewTarget& target, PreviewFrame frame) {
  return update_status_when([&](ComputerUseStatusRecord& s) {
    if (!s.enabled || s.owner != target.owner || s.app != target.app_name) return false;
    s.frame =
        StatusFrame{frame.id, ImageKind::app, frame.width, frame.height, std::move(frame.png)};
    return true;
  });
}

std::expected<void, ComputerUseError> ComputerUseService::check_desktop_point(double x, double y) {
  if (auto app = options_.screen->app_at_point(x, y)) {
    if (auto reason = off_limits_reason(*app))
      return std::unexpected(ComputerUseError::off_limits(app->name, std::string(*reason)));
    return {};
  }
  auto listed = list_helper_apps();
  if (!listed) return std::unexpected(listed.error());
  auto windows = run_helper_json({"list-windows"}, kListLimit);
  if (!windows) return std::unexpected(windows.error());
  if (!result_ok(*windows))
    return helper_failed(
        DesktopError::of(DesktopCase::WindowsUnlisted, util::json_compact(*windows)));
  const auto& data = data_of(*windows);
  const auto index = index_listed_windows(data, listed->apps);
  if (!data.is_array()) return {};
  for (const auto& item : data.as_array()) {
    if (!item.is_object()) continue;
    const auto* id = item.as_object().if_contains("id");
    if (!id || !id->is_string()) continue;
    auto known = index.find(std::string(id->as_string()));
    if (known == index.end() || !window_contains(item.as_object(), x, y)) continue;
    if (auto refused = check_app_allowed(known->second)) return std::unexpected(*refused);
  }
  return {};
}

std::expected<AppOutcome, ComputerUseError> ComputerUseService::run_list_windows(
    const std::string& owner, const DesktopCommand& command) {
  const bool for_app = command.target.kind == DesktopTarget::Kind::App;
  auto listed = list_helper_apps();
  if (!listed) return std::unexpected(listed.error());
  if (for_app)
    for (const auto& app : apps_matching(listed->apps, command.target.value))
      if (auto refused = check_app_allowed(app)) return std::unexpected(*refused);
  auto result = run_helper_json(command.args, command.time_limit);
  if (!result) return std::unexpected(result.error());
  std::string text;
  if (result_ok(*result)) {
    const auto& data = data_of(*result);
    const auto index = index_listed_windows(data, listed->apps);
    json::array kept;
    std::vector<std::pair<std::string, AppRecord>> remembered;
    if (data.is_array()) {
      for (const auto& item : data.as_array()) {
        if (!item.is_object()) continue;
        const auto* id = item.as_object().if_contains("id");
        if (!id || !id->is_string()) continue;
        auto known = index.find(std::string(id->as_string()));
        if (known == index.end()) continue;
        const AppRecord& app = known->second;
        if (named_app_off_limits(app.name, app.bundle_id)) continue;
        if (for_app && !app_matches(app, command.target.value)) continue;
        kept.push_back(item);
        remembered.emplace_back(known->first, app);
      }
    }
    {
      std::lock_guard lock(state_lock_);
      for (const auto& [id, app] : remembered) record_window(state_.desktop, id, app);
    }
    text = helper_reply_text(*result, kept);
  } else {
    text = helper_reply_text(*result, nullptr);
  }
  if (for_app) {
    if (auto app = resolve_running_app(command.target.value))
      preview_app(owner, command, *app, std::chrono::nanoseconds(0));
  }
  return desktop_outcome(command.command, std::nullopt, std::move(text), std::nullopt);
}

std::expected<AppOutcome, ComputerUseError> ComputerUseService::run_desktop_helper(
    const std::string& owner, const DesktopCommand& command) {
  if (auto allowed = check_desktop_permissions(command); !allowed)
    return std::unexpected(allowed.error());
  if (auto own = run_own_path(owner, command)) return std::move(*own);
  auto app = desktop_target_app(command);
  if (!app) return std::unexpected(app.error());
  if (auto allowed = check_desktop_input(command); !allowed)
    return std::unexpected(allowed.error());
  if (auto probed = probe_password_field(command, *app)) return std::move(*probed);
  auto result = run_shown(owner, command, *app);
  if (!result) return std::unexpected(result.error());
  if (result_error_code(*result) == "PERM_DENIED") {
    using Permission = ComputerUseError::Permission;
    return std::unexpected(ComputerUseError::permission_missing(
        command.command == "screenshot" ? Permission::ScreenRecording : Permission::Accessibility));
  }
  // Refs the answer hands out belong to the app it ran on.
  if (*app) {
    std::lock_guard lock(state_lock_);
    record_snapshot_refs(state_.desktop, **app, data_of(*result));
  }
  return desktop_reply(command, *app, *result);
}

std::expected<void, ComputerUseError> ComputerUseService::check_desktop_permissions(
    const DesktopCommand& command) {
  if (command.needs_personal_data && !personal_data_.load(std::memory_order_acquire))
    return std::unexpected(ComputerUseError::of(Kind::PersonalDataOff));
  if (command.notification_app) {
    const auto& name = *command.notification_app;
    if (auto refused = check_app_allowed({name, name, 0})) return std::unexpected(*refused);
  }
  return {};
}

std::optional<std::expected<AppOutcome, ComputerUseError>> ComputerUseService::run_own_path(
    const std::string& owner, const DesktopCommand& command) {
  if (command.command == "clipboard-get") {
    if (!clipboard_secrets_.load(std::memory_order_acquire) &&
        options_.screen->clipboard_is_concealed())
      return refuse(DesktopCase::ConcealedClipboard);
  } else if (command.command == "list-apps") {
    auto listed = list_helper_apps();
    if (!listed) return std::unexpected(listed.error());
    json::object data;
    data["apps"] = list_desktop_apps(listed->apps, listed->result);
    return desktop_outcome(command.command, std::nullopt, helper_reply_text(listed->result, data),
                           std::nullopt);
  } else if (command.command == "list-windows") {
    return run_list_windows(owner, command);
  }
  return std::nullopt;
}

std::expected<std::optional<AppRecord>, ComputerUseError> ComputerUseService::desktop_target_app(
    const DesktopCommand& command) {
  std::optional<AppRecord> app;
  const auto& target = command.target;
  switch (target.kind) {
    case DesktopTarget::Kind::None:
      break;
    case DesktopTarget::Kind::App:
      if (command.command == "launch") {
        app = AppRecord{target.value, target.value, 0};
        if (auto refused = check_app_allowed(*app)) return std::unexpected(*refused);
      } else {
        auto running = resolve_running_app(target.value);
        if (!running) return std::unexpected(running.error());
        app = std::move(*running);
      }
      break;
    case DesktopTarget::Kind::Window: {
      std::lock_guard lock(state_lock_);
      auto it = state_.desktop.windows.find(target.value);
      if (it == state_.desktop.windows.end())
        return refuse(DesktopCase::UnknownWindow, target.value);
      app = it->second;
      break;
    }
    case DesktopTarget::Kind::Ref: {
      std::lock_guard lock(state_lock_);
      app = find_ref_app(state_.desktop, target.value);
      if (!app) break;
      if (command.second_ref && !find_ref_app(state_.desktop, *command.second_ref))
        return refuse(DesktopCase::UnknownRef, *command.second_ref);
      break;
    }
  }
  if (target.kind == DesktopTarget::Kind::Ref && !app)
    return refuse(DesktopCase::UnknownRef, target.value);
  return app;
}

std::expected<void, ComputerUseError> ComputerUseService::check_desktop_input(
    const DesktopCommand& command) {
  // Points over forbidden windows.
  for (const auto& [x, y] : command.points)
    if (auto allowed = check_desktop_point(x, y); !allowed) return std::unexpected(allowed.error());
  // Keys that leave the app, and secure keyboard input.
  bool check_secure = !command.key && command.checks_password_field && command.is_action;
  if (command.key) {
    auto chord = parse_key(*command.key);
    if (!chord) return std::unexpected(ComputerUseError::invalid(std::move(chord.error())));
    if (is_system_shortcut(*chord)) return refuse(DesktopCase::SystemShortcut, chord->text);
    check_secure = true;
  }
  if (check_secure && options_.screen->secure_input_active())
    return std::unexpected(ComputerUseError::of(Kind::SecureInput));
  return {};
}

std::optional<std::expected<AppOutcome, ComputerUseError>> ComputerUseService::probe_password_field(
    const DesktopCommand& command, const std::optional<AppRecord>& app) {
  const auto& target = command.target;
  if (target.kind != DesktopTarget::Kind::Ref || !command.checks_password_field)
    return std::nullopt;
  auto probe = run_helper_json({"get", target.value, "--property=states"}, kProbeLimit);
  if (!probe) return std::unexpected(probe.error());
  if (!result_ok(*probe))
    return desktop_outcome(command.command, app, helper_reply_text(*probe, nullptr), std::nullopt);
  if (util::json_compact(data_of(*probe)).find("\"secure\"") != std::string::npos)
    return refuse(DesktopCase::PasswordField, target.value);
  return std::nullopt;
}

std::expected<json::object, ComputerUseError> ComputerUseService::run_shown(
    const std::string& owner, const DesktopCommand& command, const std::optional<AppRecord>& app) {
  const auto& target = command.target;
  if (app && command.command != "launch") preview_app(owner, command, *app, command.time_limit);
  auto result = run_helper_json(command.args, command.time_limit);
  if (!result) return std::unexpected(result.error());
  if (command.command == "launch" && target.kind == DesktopTarget::Kind::App &&
      result_ok(*result)) {
    if (auto launched = resolve_running_app(target.value))
      preview_app(owner, command, *launched, std::chrono::nanoseconds(0));
  }
  return result;
}

std::expected<AppOutcome, ComputerUseError> ComputerUseService::run_desktop_batch(
    const std::string& owner, const std::vector<DesktopCommand>& steps, bool keep_going) {
  const auto start = std::chrono::steady_clock::now();
  bool failed = false;
  json::array entries;
  std::optional<std::pair<std::string, std::optional<std::string>>> last_app;
  for (const auto& step : steps) {
    json::object entry;
    entry["command"] = step.command;
    if ((failed && !keep_going) || std::chrono::steady_clock::now() - start > kBatchTime) {
      entry["not_started"] = true;
      entries.push_back(std::move(entry));
      continue;
    }
    auto ran = run_desktop_helper(owner, step);
    if (!ran) {
      if (ran.error().kind == Kind::TurnedOff) return std::unexpected(ran.error());
      entry["refused"] = to_string(ran.error());
      failed = true;
      entries.push_back(std::move(entry));
      continue;
    }
    std::error_code parse_error;
    json::value parsed = json::parse(ran->tree, parse_error);
    if (parse_error) parsed = nullptr;
    const json::value* ok = parsed.is_object() ? parsed.as_object().if_contains("ok") : nullptr;
    if (!ok || !ok->is_bool() || !ok->as_bool()) failed = true;
    if (ran->app != "Desktop") last_app.emplace(ran->app, ran->app_id);
    entry["result"] = std::move(parsed);
    entries.push_back(std::move(entry));
  }
  json::object data;
  data["steps"] = std::move(entries);
  json::object reply;
  reply["ok"] = !failed;
  reply["data"] = std::move(data);
  AppOutcome out;
  out.app = last_app ? last_app->first : "Desktop";
  if (last_app) out.app_id = last_app->second;
  out.action = fmt::format("batch of {}", steps.size());
  out.tree = util::json_compact(reply);
  return out;
}

std::expected<AppOutcome, ComputerUseError> ComputerUseService::run_desktop_command(
    const std::string& caller, json::value request) {
  std::vector<DesktopCommand> steps;
  bool batch = false;
  bool keep_going = false;
  const json::value* name =
      request.is_object() ? request.as_object().if_contains("command") : nullptr;
  if (name && name->is_string() && name->as_string() == "batch") {
    batch = true;
    json::object members = std::move(request.as_object());
    members.erase("command");
    auto keep = read_flag(members, "keep_going");
    if (!keep) return refuse(keep.error());
    keep_going = *keep;
    json::value list;
    if (auto it = members.find("steps"); it != members.end()) {
      list = std::move(it->value());
      members.erase(it);
    }
    if (!list.is_array() || list.as_array().empty())
      return refuse(CommandError::of(CommandError::Case::BatchNeedsSteps));
    if (auto leftover = check_leftover_fields(members, "batch")) return refuse(*leftover);
    if (list.as_array().size() > kBatchLimit)
      return refuse(CommandError::up_to(CommandError::Case::BatchTooLong, {}, kBatchLimit));
    auto prepared = prepare_batch_steps(list.as_array());
    if (!prepared) return refuse(prepared.error());
    steps = std::move(*prepared);
  } else {
    auto one = build_helper_args(std::move(request));
    if (!one) return refuse(one.error());
    steps.push_back(std::move(*one));
  }
  if (!options_.helper) return refuse(DesktopCase::NotInstalled);
  auto guard = begin_call(caller);
  if (!guard) return std::unexpected(guard.error());
  auto result =
      batch ? run_desktop_batch(caller, steps, keep_going) : run_desktop_helper(caller, steps[0]);
  auto published = publish_app_outcome(std::move(result));
  preview_->keep_alive();
  return published;
}

}  // namespace rovedizi::computer_use

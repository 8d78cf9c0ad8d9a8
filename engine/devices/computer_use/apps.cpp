// The application tools of the computer-use service: the list, an application's state and the
// actions on it, each one call inside the guard.
#include "engine/devices/computer_use/apps.h"

#include <cmath>

#include <fmt/format.h>

#include "engine/devices/computer_use/computer_use.h"

namespace rovedizi::computer_use {

namespace {

using Kind = ComputerUseError::Kind;
using std::chrono::steady_clock;

ComputerUseError unsupported() {
  return ComputerUseError::of(Kind::Unsupported);
}

}  // namespace

std::expected<std::string, ComputerUseError> ComputerUseService::list_apps(
    const std::string& caller) {
  if (!options_.apps) return std::unexpected(unsupported());
  auto guard = begin_call(caller);
  if (!guard) return std::unexpected(guard.error());
  auto apps = options_.apps->list_apps();
  update_status([](ComputerUseStatusRecord& s) { s.busy = false; });
  if (!apps) return std::unexpected(ComputerUseError::platform(apps.error()));
  return render_app_list(*apps);
}

std::expected<OpenedApp, ComputerUseError> ComputerUseService::open_allowed(
    const std::string& app) {
  auto opened = options_.apps->open_app(
      app, [](const AppIdentity& identity) { return !off_limits_reason(identity); });
  if (!opened) return std::unexpected(ComputerUseError::platform(opened.error()));
  if (auto reason = off_limits_reason(opened->identity))
    return std::unexpected(
        ComputerUseError::off_limits(opened->identity.name, std::string(*reason)));
  return *opened;
}

std::expected<AppOutcome, ComputerUseError> ComputerUseService::get_app_state(
    const std::string& caller, const std::string& app) {
  if (!options_.apps) return std::unexpected(unsupported());
  auto guard = begin_call(caller);
  if (!guard) return std::unexpected(guard.error());
  auto opened = open_allowed(app);
  if (!opened) return publish_app_outcome(std::unexpected(opened.error()));
  std::optional<std::string> menu;
  {
    std::lock_guard lock(state_lock_);
    if (auto it = state_.app_states.find(opened->pid); it != state_.app_states.end())
      menu = it->second.open_menu;
  }
  return publish_app_outcome(render_app_state(*opened, std::nullopt, menu, std::nullopt));
}

std::expected<AppOutcome, ComputerUseError> ComputerUseService::render_app_state(
    const OpenedApp& app, std::optional<std::string> note, std::optional<std::string> menu,
    std::optional<std::vector<std::uint8_t>> previous) {
  auto tree = options_.apps->read_app_state(app, menu);
  if (!tree) return std::unexpected(ComputerUseError::platform(tree.error()));
  if (is_turned_off()) return std::unexpected(ComputerUseError::of(Kind::TurnedOff));
  AppOutcome outcome;
  outcome.app = app.identity.name;
  outcome.app_id = app.identity.bundle_id;
  outcome.window = tree->window_title;
  outcome.tree = render_tree(tree->elements, tree->omitted);
  AppState state;
  std::optional<std::string> reason;
  if (const auto* image = std::get_if<CapturedImage>(&tree->window_image)) {
    const double factor = std::min({1280.0 / image->width, 800.0 / image->height, 1.0});
    const auto width =
        std::max<std::uint32_t>(1, static_cast<std::uint32_t>(image->width * factor));
    const auto height =
        std::max<std::uint32_t>(1, static_cast<std::uint32_t>(image->height * factor));
    const auto scaled = resize_rgba(*image, width, height);
    auto png = encode_png(scaled);
    if (!png) return std::unexpected(ComputerUseError::platform(png.error()));
    outcome.png = std::move(*png);
    outcome.image_width = width;
    outcome.image_height = height;
    state.fingerprint = fingerprint(scaled);
    state.has_image = true;
    state.image_width = width;
    state.image_height = height;
    if (previous && state.fingerprint)
      outcome.window_changed = changed_fraction(*previous, *state.fingerprint) >= kChangedFraction;
  } else {
    reason = to_string(std::get<BackendError>(tree->window_image));
  }
  if (!note) {
    outcome.note = fmt::format(
        "{} in the background. Act on an element by its number (preferred) or on a point of this "
        "image ({}); your pointer actions do not move the user's pointer. Numbers refer to this "
        "state only.",
        app.identity.name,
        state.has_image ? fmt::format("{}x{} pixels", state.image_width, state.image_height)
                        : std::string("no image"));
  } else if (outcome.window_changed) {
    outcome.note = *outcome.window_changed
                       ? *note + ". The window changed."
                       : *note +
                             ". The window did not visibly change; check the tree, and if the "
                             "step needed the app in front, use the whole-screen tools "
                             "(screenshot, computer_action).";
  } else {
    outcome.note = *note + ".";
  }
  if (reason) outcome.note += fmt::format(" No window image: {}.", *reason);
  state.app = app;
  state.tree = std::move(*tree);
  state.open_menu = std::move(menu);
  {
    std::lock_guard lock(state_lock_);
    state_.app_states.insert_or_assign(app.pid, std::move(state));
  }
  return outcome;
}

std::expected<AppOutcome, ComputerUseError> ComputerUseService::publish_app_outcome(
    std::expected<AppOutcome, ComputerUseError> result) {
  const bool enabled = !is_turned_off();
  auto permissions = options_.screen->permission_states();
  std::uint64_t id = 0;
  {
    std::lock_guard lock(state_lock_);
    id = ++state_.image_counter;
  }
  update_status([&](ComputerUseStatusRecord& s) {
    s.busy = false;
    s.permissions = std::move(permissions);
    if (!result) {
      s.last_note = to_string(result.error());
      return;
    }
    if (!enabled) return;
    const bool has_image = result->png.has_value();
    if (result->app != "Desktop")
      s.app = result->app;
    else if (has_image)
      s.app.reset();
    s.last_action = result->action;
    s.last_note = result->note;
    if (has_image) {
      s.frame =
          StatusFrame{id, ImageKind::app, result->image_width, result->image_height, *result->png};
    }
  });
  return result;
}

std::expected<AppOutcome, ComputerUseError> ComputerUseService::run_app_action(
    const std::string& caller, const std::string& app, const AppActionRequest& request) {
  auto action = validate_app_action(request);
  if (!action) return std::unexpected(ComputerUseError::invalid(action.error()));
  if (!options_.apps) return std::unexpected(unsupported());
  auto guard = begin_call(caller);
  if (!guard) return std::unexpected(guard.error());
  auto opened = open_allowed(app);
  if (!opened) return publish_app_outcome(std::unexpected(opened.error()));
  return publish_app_outcome(perform_app(*opened, *action));
}

std::expected<AppOutcome, ComputerUseError> ComputerUseService::perform_app(
    const OpenedApp& app, const AppAction& action) {
  using CommandKind = AppCommand::Kind;
  const std::string label = app_action_label(action, app.identity.name);
  std::optional<AppState> taken;
  {
    std::lock_guard lock(state_lock_);
    if (auto it = state_.app_states.find(app.pid); it != state_.app_states.end()) {
      taken = std::move(it->second);
      state_.app_states.erase(it);
    }
  }
  if (!taken) {
    return std::unexpected(ComputerUseError::invalid(
        RequestError::of(RequestError::Case::NoAppState, app.identity.name)));
  }
  const auto put_back = [&] {
    std::lock_guard lock(state_lock_);
    state_.app_states.insert_or_assign(app.pid, std::move(*taken));
  };
  AppCommand command = action.command;
  const auto& elements = taken->tree.elements;
  if (action.kind == CommandKind::set_value && action.element &&
      *action.element < elements.size() && elements[*action.element].secure) {
    put_back();
    return std::unexpected(ComputerUseError::of(Kind::SecureInput));
  }
  if (action.kind == CommandKind::click || action.kind == CommandKind::set_value ||
      action.kind == CommandKind::secondary || action.kind == CommandKind::scroll) {
    if (action.element) {
      if (*action.element >= elements.size()) {
        const std::size_t last = elements.empty() ? 0 : elements.size() - 1;
        auto error = ComputerUseError::invalid(
            RequestError::no_element(taken->app.identity.name, *action.element, last));
        put_back();
        return std::unexpected(error);
      }
      command.element = taken->tree.handles[*action.element];
    } else {
      const auto [x, y] = *action.point;
      if (!taken->has_image) {
        put_back();
        return std::unexpected(
            ComputerUseError::invalid(RequestError::of(RequestError::Case::NoWindowImage)));
      }
      if (!std::isfinite(x) || !std::isfinite(y) || x < 0 || y < 0 || x >= taken->image_width ||
          y >= taken->image_height) {
        auto error = ComputerUseError::invalid(RequestError::outside(
            RequestError::Case::OutsideAppImage, x, y, taken->image_width, taken->image_height));
        put_back();
        return std::unexpected(error);
      }
      auto element = options_.apps->element_at_point(app.pid, taken->tree.window_info,
                                                     (x + 0.5) / taken->image_width,
                                                     (y + 0.5) / taken->image_height);
      if (!element) {
        put_back();
        return std::unexpected(ComputerUseError::platform(element.error()));
      }
      command.element = *element;
    }
  }
  auto performed = options_.apps->perform_app_action(app, command);
  if (!performed) {
    put_back();
    if (performed.error().which == AppActionError::Case::SecureInput)
      return std::unexpected(ComputerUseError::of(Kind::SecureInput));
    return std::unexpected(ComputerUseError::app_action(std::move(performed.error())));
  }
  if (is_turned_off()) return std::unexpected(ComputerUseError::of(Kind::TurnedOff));
  // Settle: the window is captured until two captures agree or the limit has passed.
  if (auto paused = pause_unless_off(options_.after_action_delay); !paused)
    return std::unexpected(paused.error());
  if (auto first = options_.apps->capture_app_window(taken->tree.window_info)) {
    const auto start = steady_clock::now();
    auto print = fingerprint(*first);
    while (steady_clock::now() - start < options_.settle_limit && options_.real_waits) {
      if (auto paused = pause_unless_off(options_.settle_poll); !paused)
        return std::unexpected(paused.error());
      auto next = options_.apps->capture_app_window(taken->tree.window_info);
      if (!next) break;
      auto next_print = fingerprint(*next);
      const bool settled = changed_fraction(print, next_print) < kChangedFraction;
      print = std::move(next_print);
      if (settled) break;
    }
  }
  auto menu = performed->open_menu ? performed->open_menu : taken->open_menu;
  auto outcome = render_app_state(app, performed->note, std::move(menu), taken->fingerprint);
  if (outcome) outcome->action = label;
  return outcome;
}

}  // namespace rovedizi::computer_use

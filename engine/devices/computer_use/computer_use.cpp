#include "engine/devices/computer_use/computer_use.h"

#include <cmath>
#include <cstdio>
#include <filesystem>
#include <system_error>
#include <thread>

#include <fmt/format.h>
#include <boost/asio/post.hpp>

#include "process/own_executable.h"

namespace rovedizi::computer_use {

namespace {

using std::chrono::milliseconds;
using std::chrono::steady_clock;

// Another caller may take over once the owner's last call began this long ago.
constexpr auto kOwnerHold = std::chrono::seconds(120);
// A click this close to a click that changed nothing is refused.
constexpr double kRepeatedClickRadius = 24;
// Longest sleep between two checks of the enabled flag.
constexpr auto kPauseSlice = milliseconds(50);

template <class E>
ComputerUseError backend_error(E error) {
  return ComputerUseError::platform(std::move(error));
}

}  // namespace

ComputerUseService::ComputerUseService(ServiceOptions options)
    : options_(std::move(options)),
      sender_(util::make_watch(options_.executor, ComputerUseStatusRecord{}).sender) {
  status_.supported = options_.screen->is_supported();
  status_.permissions = options_.screen->permission_states();
  // The watch starts from the same record (the initial value is posted like every later one).
  update_status([](ComputerUseStatusRecord&) {});
  if (options_.helper) {
    preview_ = std::make_unique<DesktopPreview>(
        *options_.helper, [this](const PreviewTarget& target, PreviewFrame frame) {
          return publish_preview_frame(target, std::move(frame));
        });
  }
}

ComputerUseService::~ComputerUseService() {
  if (preview_) preview_->stop();
}

void ComputerUseService::update_status(
    const std::function<void(ComputerUseStatusRecord&)>& change) {
  update_status_when([&](ComputerUseStatusRecord& s) {
    change(s);
    return true;
  });
}

bool ComputerUseService::update_status_when(
    const std::function<bool(ComputerUseStatusRecord&)>& change) {
  std::lock_guard lock(status_lock_);
  if (!change(status_)) return false;
  // Posted under the lock, so the watch sees the records in the order they were made.
  boost::asio::post(options_.executor, [sender = sender_, record = status_]() mutable {
    sender.send(std::move(record));
  });
  return true;
}

ComputerUseStatusRecord ComputerUseService::status_snapshot() {
  auto permissions = options_.screen->permission_states();
  ComputerUseStatusRecord copy;
  {
    std::lock_guard lock(status_lock_);
    copy = status_;
  }
  bool differs = copy.permissions.size() != permissions.size();
  for (std::size_t i = 0; !differs && i < permissions.size(); ++i)
    differs = permissions[i].kind != copy.permissions[i].kind ||
              permissions[i].granted != copy.permissions[i].granted;
  if (differs) update_status([&](ComputerUseStatusRecord& s) { s.permissions = permissions; });
  copy.permissions = std::move(permissions);
  copy.frame.reset();
  return copy;
}

util::WatchReceiver<ComputerUseStatusRecord> ComputerUseService::subscribe() {
  auto receiver = sender_.subscribe();
  // The current record counts as new for the subscriber: it is its first item.
  return receiver;
}

void ComputerUseService::close_watch() {
  boost::asio::post(options_.executor, [sender = sender_]() mutable { sender.close(); });
}

std::expected<void, ComputerUseError> ComputerUseService::set_enabled(bool enabled) {
  if (enabled) {
    if (!options_.screen->is_supported())
      return std::unexpected(ComputerUseError::of(ComputerUseError::Kind::Unsupported));
    options_.screen->request_permissions();
    enabled_.store(true, std::memory_order_release);
    if (preview_) preview_->resume();
  } else {
    enabled_.store(false, std::memory_order_release);
    // A preview capture under way is stopped within one helper poll.
    if (preview_) preview_->stop();
    personal_data_.store(false, std::memory_order_release);
    clipboard_secrets_.store(false, std::memory_order_release);
    {
      std::lock_guard lock(state_lock_);
      const std::uint64_t counter = state_.image_counter;
      state_ = OwnerState{};
      state_.image_counter = counter;
    }
    // What the helper kept of the desktop goes with the owner.
    if (options_.helper) {
      std::error_code error;
      std::filesystem::remove_all(options_.helper->home, error);
      if (error && error != std::errc::no_such_file_or_directory)
        std::fprintf(stderr, "could not clear %s: %s\n", options_.helper->home.c_str(),
                     error.message().c_str());
    }
  }
  auto permissions = options_.screen->permission_states();
  update_status([&](ComputerUseStatusRecord& s) {
    s.permissions = std::move(permissions);
    s.enabled = enabled;
    if (!enabled) {
      s.owner.reset();
      s.app.reset();
      s.last_action.reset();
      s.last_note.reset();
      s.frame.reset();
      s.personal_data = false;
      s.clipboard_secrets = false;
    }
  });
  return {};
}

std::expected<void, ComputerUseError> ComputerUseService::set_personal_data(bool enabled) {
  if (enabled) {
    if (is_turned_off())
      return std::unexpected(ComputerUseError::of(ComputerUseError::Kind::Disabled));
    personal_data_.store(true, std::memory_order_release);
    update_status([](ComputerUseStatusRecord& s) { s.personal_data = true; });
  } else {
    personal_data_.store(false, std::memory_order_release);
    clipboard_secrets_.store(false, std::memory_order_release);
    update_status([](ComputerUseStatusRecord& s) {
      s.personal_data = false;
      s.clipboard_secrets = false;
    });
  }
  return {};
}

std::expected<void, ComputerUseError> ComputerUseService::set_clipboard_secrets(bool enabled) {
  if (enabled && !personal_data_.load(std::memory_order_acquire))
    return std::unexpected(ComputerUseError::of(ComputerUseError::Kind::PersonalDataOff));
  clipboard_secrets_.store(enabled, std::memory_order_release);
  update_status([enabled](ComputerUseStatusRecord& s) { s.clipboard_secrets = enabled; });
  return {};
}

std::expected<ComputerUseService::CallGuard, ComputerUseError> ComputerUseService::begin_call(
    const std::string& caller) {
  using Kind = ComputerUseError::Kind;
  if (!options_.screen->is_supported())
    return std::unexpected(ComputerUseError::of(Kind::Unsupported));
  if (is_turned_off()) return std::unexpected(ComputerUseError::of(Kind::Disabled));
  CallGuard guard(busy_, std::try_to_lock);
  if (!guard.owns_lock()) return std::unexpected(ComputerUseError::of(Kind::Busy));
  {
    const auto now = options_.now();
    std::lock_guard lock(state_lock_);
    if (state_.owner && *state_.owner != caller &&
        (now < state_.last_activity || now - state_.last_activity < kOwnerHold))
      return std::unexpected(ComputerUseError::in_use(*state_.owner));
    if (!state_.owner || *state_.owner != caller) {
      state_.latest.reset();
      state_.last_click.reset();
      state_.app_states.clear();
      state_.desktop = DesktopState{};
      state_.owner = caller;
    }
    state_.last_activity = now;
  }
  update_status([&](ComputerUseStatusRecord& s) {
    s.owner = caller;
    s.busy = true;
  });
  return guard;
}

std::expected<ScreenOutcome, ComputerUseError> ComputerUseService::publish_screen_outcome(
    std::expected<ScreenOutcome, ComputerUseError> result) {
  const bool enabled = !is_turned_off();
  auto permissions = options_.screen->permission_states();
  update_status([&](ComputerUseStatusRecord& s) {
    s.busy = false;
    s.permissions = std::move(permissions);
    if (!result) {
      s.last_note = to_string(result.error());
      return;
    }
    if (!enabled) return;
    s.app.reset();
    s.last_action = result->action;
    s.last_note = result->note;
    s.frame = StatusFrame{result->image.id, result->image.kind, result->image.width,
                          result->image.height, result->png};
  });
  return result;
}

void ComputerUseService::sleep_for(milliseconds duration) const {
  if (options_.real_waits) std::this_thread::sleep_for(duration);
}

std::expected<void, ComputerUseError> ComputerUseService::pause_unless_off(milliseconds duration) {
  if (!options_.real_waits) return {};
  const auto end = steady_clock::now() + duration;
  for (;;) {
    if (is_turned_off())
      return std::unexpected(ComputerUseError::of(ComputerUseError::Kind::TurnedOff));
    const auto now = steady_clock::now();
    if (now >= end) return {};
    std::this_thread::sleep_for(std::min<steady_clock::duration>(end - now, kPauseSlice));
  }
}

std::expected<ScreenOutcome, ComputerUseError> ComputerUseService::describe_screenshot(
    std::optional<std::string> action, std::optional<DisplayPoint> click) {
  auto region = options_.screen->primary_display_region();
  if (!region) return std::unexpected(backend_error(region.error()));
  const auto start = steady_clock::now();
  auto capture = options_.screen->capture_region(*region);
  if (!capture) return std::unexpected(backend_error(capture.error()));
  auto print = fingerprint(*capture);
  while (steady_clock::now() - start < options_.settle_limit) {
    if (auto paused = pause_unless_off(options_.settle_poll); !paused)
      return std::unexpected(paused.error());
    auto next = options_.screen->capture_region(*region);
    if (!next) return std::unexpected(backend_error(next.error()));
    auto next_print = fingerprint(*next);
    const float fraction = changed_fraction(print, next_print);
    capture = std::move(next);
    print = std::move(next_print);
    if (fraction < kChangedFraction) break;
    if (!options_.real_waits) break;
  }
  if (is_turned_off())
    return std::unexpected(ComputerUseError::of(ComputerUseError::Kind::TurnedOff));
  std::lock_guard lock(state_lock_);
  const std::uint64_t id = ++state_.image_counter;
  const auto [width, height] = fit_size(region->width, region->height);
  auto png = encode_png(resize_rgba(*capture, width, height));
  if (!png) return std::unexpected(backend_error(png.error()));
  ImageInfo info{id, ImageKind::screen, *region, width, height};
  state_.latest = info;
  ScreenOutcome outcome;
  outcome.png = std::move(*png);
  outcome.action = std::move(action);
  outcome.image = info;
  if (outcome.action && state_.fingerprint) {
    outcome.compared = true;
    outcome.changed_fraction = changed_fraction(*state_.fingerprint, print);
  }
  state_.fingerprint = std::move(print);
  const bool changed = outcome.compared && outcome.changed_fraction >= kChangedFraction;
  if (outcome.compared) {
    if (changed)
      state_.last_click.reset();
    else if (click)
      state_.last_click = click;
  } else if (click) {
    state_.last_click.reset();
  }
  if (outcome.compared && changed) {
    outcome.note =
        "The screen changed after this action. A change shows something happened; it "
        "does not prove this action caused it, so check that it is the result you "
        "expected.";
  } else if (outcome.compared) {
    outcome.note =
        "The screen did not visibly change. That alone is not a failure: the system "
        "cannot confirm an injected event was delivered. If a launch, navigation or "
        "dialog should have opened, wait and look again before retrying or trying "
        "another route. For a small target, zoom in before clicking again.";
  } else {
    outcome.note = fmt::format(
        "Screenshot {} of the primary display, {}x{} (screen {}x{}). Coordinates in the next "
        "action are pixels of this image.",
        id, width, height, region->width, region->height);
  }
  return outcome;
}

std::expected<ScreenOutcome, ComputerUseError> ComputerUseService::take_screenshot(
    const std::string& caller) {
  auto guard = begin_call(caller);
  if (!guard) return std::unexpected(guard.error());
  return publish_screen_outcome(describe_screenshot(std::nullopt, std::nullopt));
}

std::expected<void, ComputerUseError> ComputerUseService::check_app_at(
    std::optional<DisplayPoint> point) {
  const auto app = options_.screen->app_at_pixel(point);
  if (!app) return {};
  if (auto reason = off_limits_reason(*app))
    return std::unexpected(ComputerUseError::off_limits(app->name, std::string(*reason)));
  return {};
}

std::expected<void, ComputerUseError> ComputerUseService::check_keyboard_target() {
  if (options_.screen->secure_input_active())
    return std::unexpected(ComputerUseError::of(ComputerUseError::Kind::SecureInput));
  return check_app_at(std::nullopt);
}

std::expected<void, ComputerUseError> ComputerUseService::check_repeated_click(ImageKind kind,
                                                                               DisplayPoint point) {
  if (kind == ImageKind::zoom) return {};
  std::lock_guard lock(state_lock_);
  if (!state_.last_click) return {};
  const double dx = double(state_.last_click->x) - point.x;
  const double dy = double(state_.last_click->y) - point.y;
  const double d = std::sqrt(dx * dx + dy * dy);
  if (d > 0 && d <= kRepeatedClickRadius)
    return std::unexpected(ComputerUseError::repeated_click(d));
  return {};
}

std::expected<ScreenOutcome, ComputerUseError> ComputerUseService::run_screen_action(
    const std::string& caller, const ActionRequest& request, std::optional<std::uint64_t> frame) {
  auto action = validate_action(request);
  if (!action) return std::unexpected(ComputerUseError::invalid(action.error()));
  auto guard = begin_call(caller);
  if (!guard) return std::unexpected(guard.error());
  const std::string description = describe_action(*action);
  return publish_screen_outcome(perform(*action, description, frame));
}

std::expected<ScreenOutcome, ComputerUseError> ComputerUseService::perform(
    const ScreenAction& action, const std::string& description,
    std::optional<std::uint64_t> frame) {
  ImageInfo latest;
  {
    std::lock_guard lock(state_lock_);
    if (!state_.latest)
      return std::unexpected(ComputerUseError::of(ComputerUseError::Kind::NoScreenshot));
    if (frame && *frame != state_.latest->id)
      return std::unexpected(ComputerUseError::stale(*frame, state_.latest->id));
    latest = *state_.latest;
  }
  const auto map = [&](double x, double y) -> std::expected<DisplayPoint, ComputerUseError> {
    auto point = map_image_point(latest, x, y);
    if (!point) return std::unexpected(ComputerUseError::invalid(point.error()));
    return *point;
  };
  DisplayPoint from, to;
  std::optional<DisplayPoint> click;
  if (const auto* c = std::get_if<ClickAction>(&action)) {
    auto p = map(c->x, c->y);
    if (!p) return std::unexpected(p.error());
    if (auto ok = check_app_at(*p); !ok) return std::unexpected(ok.error());
    if (auto ok = check_repeated_click(latest.kind, *p); !ok) return std::unexpected(ok.error());
    from = *p;
    click = *p;
  } else if (const auto* m = std::get_if<MoveAction>(&action)) {
    auto p = map(m->x, m->y);
    if (!p) return std::unexpected(p.error());
    from = *p;
  } else if (const auto* d = std::get_if<DragAction>(&action)) {
    auto p = map(d->x, d->y);
    if (!p) return std::unexpected(p.error());
    auto q = map(d->to_x, d->to_y);
    if (!q) return std::unexpected(q.error());
    if (auto ok = check_app_at(*p); !ok) return std::unexpected(ok.error());
    if (auto ok = check_app_at(*q); !ok) return std::unexpected(ok.error());
    from = *p;
    to = *q;
  } else if (const auto* s = std::get_if<ScrollAction>(&action)) {
    auto p = map(s->x, s->y);
    if (!p) return std::unexpected(p.error());
    if (auto ok = check_app_at(*p); !ok) return std::unexpected(ok.error());
    from = *p;
  } else if (std::holds_alternative<TypeAction>(action)) {
    if (auto ok = check_keyboard_target(); !ok) return std::unexpected(ok.error());
  } else if (const auto* k = std::get_if<KeyAction>(&action)) {
    if (!is_app_switch(k->chord)) {
      if (auto ok = check_keyboard_target(); !ok) return std::unexpected(ok.error());
    }
  } else if (const auto* w = std::get_if<WaitAction>(&action)) {
    const auto duration = milliseconds(static_cast<std::int64_t>(std::llround(w->seconds * 1000)));
    if (auto paused = pause_unless_off(duration); !paused) return std::unexpected(paused.error());
    return describe_screenshot(description, std::nullopt);
  } else if (const auto* z = std::get_if<ZoomAction>(&action)) {
    return zoom(latest, *z, description);
  }
  return post_events(plan_input(action, from, to), description, click);
}

std::expected<ScreenOutcome, ComputerUseError> ComputerUseService::post_events(
    const std::vector<InputEvent>& events, const std::string& description,
    std::optional<DisplayPoint> click) {
  std::vector<InputEvent> held;  // releases still owed, oldest first
  const auto release_all = [&] {
    for (auto it = held.rbegin(); it != held.rend(); ++it) (void)options_.screen->post_input(*it);
    held.clear();
    std::lock_guard lock(state_lock_);
    state_.latest.reset();
  };
  for (const auto& event : events) {
    if (is_turned_off()) {
      release_all();
      return std::unexpected(ComputerUseError::of(ComputerUseError::Kind::TurnedOff));
    }
    if (const auto* pause = std::get_if<PauseEvent>(&event)) {
      sleep_for(pause->duration);
      continue;
    }
    if (const auto* button = std::get_if<ButtonEvent>(&event)) {
      std::erase_if(held, [&](const InputEvent& h) {
        const auto* b = std::get_if<ButtonEvent>(&h);
        return b && b->button == button->button;
      });
      if (button->down) held.push_back(ButtonEvent{button->button, false});
    } else if (const auto* key = std::get_if<KeyEvent>(&event)) {
      std::erase_if(held, [&](const InputEvent& h) {
        const auto* k = std::get_if<KeyEvent>(&h);
        return k && k->key == key->key;
      });
      if (key->down) held.push_back(KeyEvent{false, key->key});
    }
    if (auto posted = options_.screen->post_input(event); !posted) {
      release_all();
      return std::unexpected(backend_error(posted.error()));
    }
  }
  if (auto paused = pause_unless_off(options_.after_action_delay); !paused)
    return std::unexpected(paused.error());
  return describe_screenshot(description, click);
}

std::expected<ScreenOutcome, ComputerUseError> ComputerUseService::zoom(
    const ImageInfo& latest, const ZoomAction& z, const std::string& description) {
  std::uint64_t next_id = 0;
  {
    std::lock_guard lock(state_lock_);
    next_id = state_.image_counter + 1;
  }
  auto info = zoom_region(latest, next_id, z.x, z.y, z.width, z.height);
  if (!info) return std::unexpected(ComputerUseError::invalid(info.error()));
  auto capture = options_.screen->capture_region(info->region);
  if (!capture) return std::unexpected(backend_error(capture.error()));
  auto png = encode_png(resize_rgba(*capture, info->width, info->height));
  if (!png) return std::unexpected(backend_error(png.error()));
  if (is_turned_off())
    return std::unexpected(ComputerUseError::of(ComputerUseError::Kind::TurnedOff));
  {
    std::lock_guard lock(state_lock_);
    // A number is never handed out twice, even if another image took this one meanwhile.
    if (state_.image_counter >= info->id) info->id = state_.image_counter + 1;
    state_.image_counter = info->id;
    state_.latest = *info;
    state_.last_click.reset();
  }
  ScreenOutcome outcome;
  outcome.png = std::move(*png);
  outcome.note = fmt::format(
      "Zoom {} shows screen pixels {}x{} at ({}, {}) magnified to {}x{}. Coordinates in the next "
      "action are pixels of this zoom image; after that action you get a full screenshot again.",
      info->id, info->region.width, info->region.height, info->region.x, info->region.y,
      info->width, info->height);
  outcome.action = description;
  outcome.image = *info;
  return outcome;
}

std::optional<DesktopHelper> agent_desktop_path(const std::string& data_dir,
                                                const util::EnvLookup& env) {
  namespace fs = std::filesystem;
  if (data_dir.empty()) return std::nullopt;
  DesktopHelper helper;
  helper.home = (fs::path(data_dir) / "agent-desktop").string();
  if (auto program = util::env_text(env, "ROVEDIZI_AGENT_DESKTOP"); program && !program->empty()) {
    helper.program = *program;
    return helper;
  }
  const auto self = process::own_executable();
  if (!self) return std::nullopt;
  std::error_code error;
  const auto beside = self->parent_path() / "agent-desktop";
  if (!fs::exists(beside, error)) return std::nullopt;
  helper.program = beside.string();
  return helper;
}

namespace {
std::mutex& service_lock() {
  static std::mutex m;
  return m;
}
std::shared_ptr<ComputerUseService>& service_slot() {
  static std::shared_ptr<ComputerUseService> slot;
  return slot;
}
}  // namespace

void install_service(std::shared_ptr<ComputerUseService> service) {
  std::lock_guard lock(service_lock());
  service_slot() = std::move(service);
}

std::shared_ptr<ComputerUseService> service() {
  std::lock_guard lock(service_lock());
  return service_slot();
}

}  // namespace rovedizi::computer_use

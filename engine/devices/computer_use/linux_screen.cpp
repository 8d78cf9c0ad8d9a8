/*
 * Captures the X11 screen, injects pointer and keyboard input, and works out which application
 * owns a window. Input events become X button numbers or keysyms before they reach the shared
 * display object. Ownership runs from a point, or from the focus when no point is given, to a
 * window, then to a process identity that is weighed against the off-limits rules. The display and
 * the accessibility bus can each be null: without a display, captures and input fail with
 * NoDisplay while queries answer none or false. Opening the desktop builds the screen and
 * applications backends over the same two objects.
 */
#include "engine/devices/computer_use/linux_screen.h"

#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <limits>
#include <system_error>

#include <fmt/format.h>

#include "engine/devices/computer_use/linux_apps.h"
#include "engine/devices/computer_use/off_limits.h"
#include "platform/desktop/atspi_tree.h"
#include "platform/desktop/x11_desktop.h"

namespace rovedizi::computer_use {

namespace {

std::unexpected<BackendError> no_display() {
  return std::unexpected(BackendError::of(BackendError::Case::NoDisplay));
}

// The display layer's own failure, kept as it came.
std::expected<void, BackendError> desktop_result(std::expected<void, DisplayError> done) {
  if (!done) return std::unexpected(BackendError::desktop(done.error()));
  return {};
}

// The enum's numeric value indexes the table, so the names must stay in the order of NamedKey's
// enumerators, and a new enumerator needs its entry at the same position or the read runs past the
// end. Prior and Next are X's names for Page Up and Page Down.
std::uint32_t named_keysym(NamedKey key) {
  constexpr const char* kNames[] = {"Return", "Tab",  "Escape", "BackSpace", "Delete",    "Insert",
                                    "Home",   "End",  "Prior",  "Next",      "Left",      "Right",
                                    "Up",     "Down", "space",  "Print",     "Caps_Lock", "Menu"};
  return desktop::keysym_named(kNames[static_cast<std::size_t>(key)]);
}

// Indexed by enum value like the table above, so the order is binding here too. The left-hand key
// stands for each modifier.
std::uint32_t modifier_keysym(Modifier m) {
  constexpr const char* kNames[] = {"Control_L", "Shift_L", "Alt_L", "Super_L"};
  return desktop::keysym_named(kNames[static_cast<std::size_t>(m)]);
}

// Zero means that no keysym was found, which post_input turns into NoSuchKey. A function key is
// looked up by its built name, so number 5 asks for "F5".
std::uint32_t key_keysym(const KeyName& key) {
  struct Visit {
    std::uint32_t operator()(Modifier m) const { return modifier_keysym(m); }
    std::uint32_t operator()(NamedKey k) const { return named_keysym(k); }
    std::uint32_t operator()(FunctionKey f) const {
      return desktop::keysym_named(fmt::format("F{}", f.number).c_str());
    }
    std::uint32_t operator()(char32_t c) const { return desktop::keysym_for_char(c); }
  };
  return std::visit(Visit{}, key);
}

// Who owns a window: its process, unless the names its WM_CLASS claims (instance, then class)
// are off limits; none when it names no process and claims nothing off limits. A client's
// _NET_WM_PID can be missing, or a pid of its sandbox's namespace that reads as another program.
std::optional<AppIdentity> window_owner(const desktop::TopLevel& window,
                                        desktop::Accessibility* accessibility) {
  std::optional<AppIdentity> process;
  if (window.pid) process = process_identity(*window.pid, accessibility);
  // An off-limits process settles the matter before the window's claims are read, so a harmless
  // WM_CLASS cannot hide it.
  if (process && off_limits_reason(*process)) return process;
  for (const std::string* id : {&window.wm_instance, &window.wm_class}) {
    if (id->empty()) continue;
    AppIdentity claimed;
    // The class is preferred as the display name even while the instance is being tested. With
    // instance "foo" and class "Foo", the first pass checks name "Foo" with id "foo", the second
    // "Foo" with "Foo".
    claimed.name = window.wm_class.empty() ? *id : window.wm_class;
    claimed.bundle_id = *id;
    claimed.is_self = is_self_identifier(*id, *id);
    if (off_limits_reason(claimed)) return claimed;
  }
  // Claimed names can only forbid: when they are not off limits, the answer is the process, or
  // none if the window gave no pid.
  return process;
}

// A point's pixel coordinate; one past the range of a pixel (or not a number) lies beyond every
// screen, so it is held at the range's edge rather than converted out of range.
std::int32_t pixel(double v) {
  constexpr double kLow = std::numeric_limits<std::int32_t>::min();
  constexpr double kHigh = std::numeric_limits<std::int32_t>::max();
  // Must come before the clamp, which passes NaN through, and converting NaN to an integer is
  // undefined.
  if (std::isnan(v)) return std::numeric_limits<std::int32_t>::min();
  // The cast drops the fraction toward zero: 10.9 gives 10, and 3e9 is held at 2147483647.
  return static_cast<std::int32_t>(std::clamp(v, kLow, kHigh));
}

class LinuxScreen final : public ScreenBackend {
 public:
  LinuxScreen(std::shared_ptr<desktop::X11Desktop> x,
              std::shared_ptr<desktop::Accessibility> accessibility)
      : x_(std::move(x)), accessibility_(std::move(accessibility)) {}

  bool is_supported() override { return x_ != nullptr; }

  std::expected<CaptureRegion, BackendError> primary_display_region() override {
    if (!x_) return no_display();
    return CaptureRegion{0, 0, x_->width(), x_->height()};
  }

  std::expected<CapturedImage, BackendError> capture_region(CaptureRegion region) override {
    if (!x_) return no_display();
    auto image = x_->capture(region.x, region.y, region.width, region.height);
    if (!image) return std::unexpected(BackendError::desktop(image.error()));
    return CapturedImage{image->width, image->height, std::move(image->pixels)};
  }

  std::expected<void, BackendError> post_input(const InputEvent& event) override {
    if (!x_) return no_display();
    if (const auto* move = std::get_if<MoveEvent>(&event))
      return desktop_result(x_->move_pointer(move->x, move->y));
    if (const auto* button = std::get_if<ButtonEvent>(&event)) {
      // X numbers the pointer buttons 1 left, 2 middle, 3 right.
      const unsigned number = button->button == MouseButton::left     ? 1
                              : button->button == MouseButton::middle ? 2
                                                                      : 3;
      return desktop_result(x_->button(number, button->down));
    }
    if (const auto* scroll = std::get_if<ScrollEvent>(&event)) return post_scroll(*scroll);
    if (const auto* key = std::get_if<KeyEvent>(&event)) {
      const std::uint32_t keysym = key_keysym(key->key);
      // Checked before anything is sent, so an unknown key leaves the keyboard state untouched.
      if (keysym == 0) return std::unexpected(BackendError::of(BackendError::Case::NoSuchKey));
      return desktop_result(x_->key(keysym, key->down));
    }
    if (const auto* text = std::get_if<TextEvent>(&event))
      return desktop_result(x_->type_keysym(desktop::keysym_for_char(text->character)));
    return {};
  }

  std::optional<AppIdentity> app_at_pixel(std::optional<DisplayPoint> point) override {
    if (!x_) return std::nullopt;
    auto window = point ? x_->window_at(point->x, point->y) : x_->focus_window();
    if (!window) return std::nullopt;
    return window_owner(*window, accessibility_.get());
  }

  // A keyboard grab by another client, or a password text focused in the frontmost window.
  bool secure_input_active() override {
    if (!x_) return false;
    if (x_->keyboard_grabbed()) return true;
    const auto focus = x_->focus_window();
    // The password check needs a focused window, its pid and the accessibility bus; if one is
    // missing, the answer rests on the grab test alone and is false.
    return focus && focus->pid && accessibility_ &&
           accessibility_->focused_is_password(*focus->pid);
  }

  // A password manager marks what it copies; an owner that does not answer counts as one.
  bool clipboard_is_concealed() override {
    if (!x_) return false;
    const auto offers =
        x_->clipboard_offers("x-kde-passwordManagerHint", std::chrono::milliseconds(1000));
    return !offers || *offers;
  }

  std::optional<AppIdentity> app_at_point(double x, double y) override {
    return app_at_pixel(DisplayPoint{pixel(x), pixel(y)});
  }

 private:
  // X reports wheel steps as clicks of buttons 4 up, 5 down, 6 left and 7 right. Vertical -3 with
  // horizontal 2 therefore clicks button 5 three times, then button 7 twice. The first failure
  // ends the scroll, so a vertical error skips the horizontal part, and steps already sent stay
  // sent.
  std::expected<void, BackendError> post_scroll(const ScrollEvent& scroll) {
    const auto steps = [&](int count, unsigned button) -> std::expected<void, BackendError> {
      for (int i = 0; i < count; ++i) {
        if (auto down = desktop_result(x_->button(button, true)); !down) return down;
        if (auto up = desktop_result(x_->button(button, false)); !up) return up;
      }
      return {};
    };
    if (scroll.vertical > 0) {
      if (auto r = steps(scroll.vertical, 4); !r) return r;
    } else if (scroll.vertical < 0) {
      if (auto r = steps(-scroll.vertical, 5); !r) return r;
    }
    if (scroll.horizontal < 0) return steps(-scroll.horizontal, 6);
    if (scroll.horizontal > 0) return steps(scroll.horizontal, 7);
    return {};
  }

  std::shared_ptr<desktop::X11Desktop> x_;
  std::shared_ptr<desktop::Accessibility> accessibility_;
};

}  // namespace

// Builds an identity even when little can be learned: the executable link can be unreadable, for
// instance when the process has exited or belongs to another user, and then bundle_id keeps its
// default.
AppIdentity process_identity(int pid, desktop::Accessibility* accessibility) {
  AppIdentity identity;
  identity.pid = pid;
  std::error_code error;
  const auto exe = std::filesystem::read_symlink(fmt::format("/proc/{}/exe", pid), error);
  std::string file;
  if (!error) {
    file = exe.filename().string();
    // Linux appends this to the link's target once the running binary has been unlinked, as an
    // upgrade does. Cutting it turns "editor (deleted)" back into "editor", so comparisons by file
    // name still match.
    constexpr std::string_view kDeleted = " (deleted)";
    if (file.ends_with(kDeleted)) file.resize(file.size() - kDeleted.size());
  }
  if (!file.empty()) identity.bundle_id = file;
  std::optional<std::string> name;
  if (accessibility) name = accessibility->app_name(pid);
  // The accessibility name comes first, then the executable's file name, then a text such as
  // "process 4321", so the name does not depend on either source being available.
  identity.name = name ? *name : !file.empty() ? file : fmt::format("process {}", pid);
  // Another process running an executable that counts as this program's own is also marked as
  // self, not just the current pid.
  identity.is_self = pid == ::getpid() || is_self_identifier(file, file);
  return identity;
}

// The screen backend is created even without a display, so callers can ask is_supported; the
// applications backend is then left unset and the accessibility bus is not opened.
LinuxDesktop open_linux_desktop() {
  std::shared_ptr<desktop::X11Desktop> x = desktop::X11Desktop::open(nullptr);
  std::shared_ptr<desktop::Accessibility> accessibility;
  if (x) accessibility = desktop::Accessibility::open();
  LinuxDesktop out;
  out.screen = std::make_shared<LinuxScreen>(x, accessibility);
  if (x) out.apps = make_linux_apps(x, accessibility);
  return out;
}

}  // namespace rovedizi::computer_use

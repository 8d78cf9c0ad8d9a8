#include "engine/devices/computer_use/desktop_preview.h"

#include <algorithm>
#include <functional>
#include <string_view>
#include <system_error>

#include <fmt/format.h>
#include <spdlog/spdlog.h>

namespace rovedizi::computer_use {

namespace json = boost::json;

namespace {

constexpr auto kCaptureInterval = std::chrono::seconds(1);
constexpr auto kCaptureLimit = std::chrono::seconds(5);
constexpr auto kAfterCall = std::chrono::seconds(4);

}  // namespace

const json::object* pick_focus_window(const json::array& candidates) {
  const json::object* choice = nullptr;
  const auto focused = [](const json::object* o) {
    const auto* f = o->if_contains("is_focused");
    return f && f->is_bool() && f->as_bool();
  };
  for (const auto& item : candidates) {
    if (!item.is_object()) continue;
    const auto* visible = item.as_object().if_contains("visible");
    if (!visible || !visible->is_bool() || !visible->as_bool()) continue;
    const auto* candidate = &item.as_object();
    if (!choice || !focused(choice) || focused(candidate)) choice = candidate;
  }
  return choice;
}

DesktopPreview::DesktopPreview(DesktopHelper helper, Publish publish)
    : helper_(std::move(helper)), publish_(std::move(publish)) {}

DesktopPreview::~DesktopPreview() {
  stop();
}

void DesktopPreview::show(PreviewTarget target, std::chrono::nanoseconds time_limit) {
  std::lock_guard lock(lock_);
  if (stop_.load(std::memory_order_acquire)) return;
  target_ = std::move(target);
  until_ = Clock::now() + std::chrono::duration_cast<Clock::duration>(time_limit);
  capture_now_ = true;
  if (!running_) {
    // The thread before has cleared `running` on its way out and needs the lock no more.
    thread_.join();
    running_ = true;
    try {
      thread_ = util::start_named_thread("desktop-preview", 0, [this] { loop(); });
    } catch (const std::system_error& e) {
      running_ = false;
      spdlog::warn("computer use: the desktop preview could not start: {}", e.what());
    }
  }
  wake_.notify_all();
}

void DesktopPreview::keep_alive() {
  std::lock_guard lock(lock_);
  if (!target_) return;
  until_ = Clock::now() + kAfterCall;
  capture_now_ = true;
  wake_.notify_all();
}

void DesktopPreview::stop() {
  stop_.store(true, std::memory_order_release);
  util::NamedThread thread;
  {
    std::lock_guard lock(lock_);
    target_.reset();
    next_capture_.reset();
    until_.reset();
    capture_now_ = false;
    thread = std::move(thread_);
    wake_.notify_all();
  }
  thread.join();
}

void DesktopPreview::resume() {
  stop_.store(false, std::memory_order_release);
}

std::optional<std::string> DesktopPreview::capture(const std::string& selector) {
  auto result = spawn_desktop_helper(helper_, {"screenshot", selector}, kCaptureLimit,
                                     [this] { return stop_.load(std::memory_order_acquire); });
  auto* object = std::get_if<json::object>(&result);
  if (!object) return std::nullopt;
  if (result_error_code(*object) == "AMBIGUOUS_TARGET") {
    const auto* error = object->at("error").as_object().if_contains("details");
    const auto* list =
        error && error->is_object() ? error->as_object().if_contains("candidates") : nullptr;
    if (!list || !list->is_array()) return std::nullopt;
    const auto* chosen = pick_focus_window(list->as_array());
    const auto* id = chosen ? chosen->if_contains("id") : nullptr;
    if (!id || !id->is_string()) return std::nullopt;
    auto again = spawn_desktop_helper(
        helper_, {"screenshot", fmt::format("--window-id={}", std::string_view(id->as_string()))},
        kCaptureLimit, [this] { return stop_.load(std::memory_order_acquire); });
    auto* second = std::get_if<json::object>(&again);
    if (!second) return std::nullopt;
    return decode_helper_image(*second);
  }
  return decode_helper_image(*object);
}

void DesktopPreview::loop() {
  for (;;) {
    PreviewTarget target;
    {
      std::unique_lock lock(lock_);
      for (;;) {
        const auto now = Clock::now();
        if (stop_.load(std::memory_order_acquire) || !target_ || !until_) {
          running_ = false;
          return;
        }
        if (capture_now_ || (next_capture_ && now >= *next_capture_ && now < *until_)) break;
        if (now >= *until_) {
          target_.reset();
          next_capture_.reset();
          until_.reset();
          capture_now_ = false;
          running_ = false;
          return;
        }
        const auto wake_at = next_capture_ ? std::min(*until_, *next_capture_) : *until_;
        wake_.wait_until(lock, wake_at);
      }
      capture_now_ = false;
      next_capture_ = Clock::now() + kCaptureInterval;
      target = *target_;
    }
    const std::string selector = target.window_id ? fmt::format("--window-id={}", *target.window_id)
                                                  : fmt::format("--app={}", target.app_name);
    auto image = capture(selector);
    if (!image) continue;
    const std::size_t hash = std::hash<std::string_view>{}(*image);
    if (last_published_ && last_published_->first == target && last_published_->second == hash)
      continue;
    auto size = png_size(*image);
    if (!size) continue;
    PreviewFrame frame{frame_counter_.fetch_add(1), std::move(*image), size->first, size->second};
    if (publish_(target, std::move(frame))) last_published_.emplace(target, hash);
  }
}

}  // namespace rovedizi::computer_use

#pragma once

// A screen backend for the service's tests: a grey display whose shade the test sets, every
// posted event recorded, and the application under each point chosen by the test.

#include <functional>
#include <mutex>

#include "engine/devices/computer_use/backend.h"

namespace rovedizi::computer_use::testing {

class ScriptedScreen final : public ScreenBackend {
 public:
  std::uint32_t width = 2560;
  std::uint32_t height = 1600;
  std::uint8_t shade = 0;
  bool secure = false;
  bool concealed = false;  // the clipboard holds a copied password
  std::optional<AppIdentity> app;
  // Called after each posted event, with its index.
  std::function<void(std::size_t)> on_post;
  // Called at the start of each capture (outside the screen's lock).
  std::function<void()> on_capture;

  std::expected<CaptureRegion, BackendError> primary_display_region() override {
    return CaptureRegion{0, 0, width, height};
  }
  std::expected<CapturedImage, BackendError> capture_region(CaptureRegion region) override {
    if (on_capture) on_capture();
    std::lock_guard lock(mutex_);
    return CapturedImage{
        region.width, region.height,
        std::vector<std::uint8_t>(std::size_t(region.width) * region.height * 4, shade)};
  }
  std::expected<void, BackendError> post_input(const InputEvent& event) override {
    std::size_t index = 0;
    {
      std::lock_guard lock(mutex_);
      posted_.push_back(event);
      index = posted_.size() - 1;
    }
    if (on_post) on_post(index);
    return {};
  }
  std::optional<AppIdentity> app_at_pixel(std::optional<DisplayPoint>) override { return app; }
  bool secure_input_active() override { return secure; }
  std::optional<AppIdentity> app_at_point(double, double) override { return app; }
  bool clipboard_is_concealed() override { return concealed; }

  std::vector<InputEvent> posted() {
    std::lock_guard lock(mutex_);
    return posted_;
  }

 private:
  std::mutex mutex_;
  std::vector<InputEvent> posted_;
};

}  // namespace rovedizi::computer_use::testing

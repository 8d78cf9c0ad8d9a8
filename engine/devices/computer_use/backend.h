#pragma once

// The platform interface whole-screen computer use reaches the display through: capture,
// input, and which application lies where. Implementations are thread-safe.

#include <chrono>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "engine/devices/computer_use/backend_error.h"
#include "engine/devices/computer_use/geometry.h"
#include "engine/devices/computer_use/keys.h"
#include "engine/devices/computer_use/off_limits.h"
#include "engine/devices/computer_use/pixels.h"

namespace rovedizi::computer_use {

enum class MouseButton { left, right, middle };

struct MoveEvent {
  std::int32_t x = 0;
  std::int32_t y = 0;
};
struct ButtonEvent {
  MouseButton button = MouseButton::left;
  bool down = false;
};
// One step up is (1, 0), down (-1, 0), left (0, -1), right (0, 1).
struct ScrollEvent {
  std::int32_t vertical = 0;
  std::int32_t horizontal = 0;
};
struct KeyEvent {
  bool down = false;
  KeyName key;
};
struct TextEvent {
  char32_t character = 0;
};
// Handled by the service itself (it sleeps); never passed to `post_input`.
struct PauseEvent {
  std::chrono::milliseconds duration{0};
};
using InputEvent =
    std::variant<MoveEvent, ButtonEvent, ScrollEvent, KeyEvent, TextEvent, PauseEvent>;

// One operating-system permission and whether it is granted.
struct PermissionState {
  std::string kind;  // "screenRecording" or "accessibility"
  bool granted = false;
};

class ScreenBackend {
 public:
  virtual ~ScreenBackend() = default;
  // 1. Whether computer use works here at all.
  virtual bool is_supported() { return true; }
  // 2. The primary display: x 0, y 0 and its size in pixels.
  virtual std::expected<CaptureRegion, BackendError> primary_display_region() = 0;
  // 3. The region's pixels, exactly its width × height.
  virtual std::expected<CapturedImage, BackendError> capture_region(CaptureRegion region) = 0;
  // 4. One input event (never a pause).
  virtual std::expected<void, BackendError> post_input(const InputEvent& event) = 0;
  // 5. The permissions the platform asks for, in its order; none here.
  virtual std::vector<PermissionState> permission_states() { return {}; }
  // 6. Asks the system to show its permission prompts.
  virtual void request_permissions() {}
  // 7. The application of the topmost window under the pixel; with no point, the frontmost.
  virtual std::optional<AppIdentity> app_at_pixel(std::optional<DisplayPoint> point) = 0;
  // 8. Some application has secure keyboard input on.
  virtual bool secure_input_active() = 0;
  // 9. The application under a point in screen points (pixels here).
  virtual std::optional<AppIdentity> app_at_point(double x, double y) = 0;
  // 10. The clipboard holds data marked concealed.
  virtual bool clipboard_is_concealed() { return false; }
};

}  // namespace rovedizi::computer_use

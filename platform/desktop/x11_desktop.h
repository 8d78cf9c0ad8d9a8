#pragma once

// This computer's own X display as computer use drives it: the root window's pixels, synthetic
// pointer and keyboard input through XTest, and which client's window lies where. The only
// interface that reaches X11; its header names no X11 type.
//
// Thread-safe: one lock serialises every call on the one display connection.

#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace rovedizi::desktop {

// RGBA, 8 bits a channel, rows from the top, width × height pixels, alpha 255.
struct RgbaImage {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::vector<std::uint8_t> pixels;
};

// A mapped top-level window, in root coordinates.
struct TopLevel {
  std::uint64_t window = 0;
  std::int32_t x = 0;
  std::int32_t y = 0;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::optional<int> pid;  // _NET_WM_PID of its client
  std::string title;
  // WM_CLASS of its client: the instance and the class name, empty when it sets none.
  std::string wm_instance;
  std::string wm_class;
  bool minimized = false;  // iconified by the window manager (unmapped)
};

// Why a display operation failed; `to_string` writes each case's text.
enum class DisplayError {
  EmptyRegion,            // "empty capture region"
  NoScreenImage,          // "the X server did not give the screen image"
  WindowNotShown,         // "the window is not shown"
  WindowMinimized,        // "the window is minimized"
  NoWindowImage,          // "the X server did not give the window image"
  PointerMoveRefused,     // "the X server refused the pointer move"
  ButtonRefused,          // "the X server refused the button event"
  NoKeycodeForKey,        // "no keycode is free for the key"
  KeyRefused,             // "the X server refused the key event"
  NoKeycodeForCharacter,  // "no keycode is free for the character"
};

std::string to_string(DisplayError error);

// The keysym of an X keysym name ("Return", "F13", "Control_L"); 0 for an unknown name.
std::uint32_t keysym_named(const char* name);
// The keysym that types one Unicode character: Latin-1 as itself, others in the Unicode range.
std::uint32_t keysym_for_char(char32_t character);

class X11Desktop {
 public:
  // Connects to `display_name` (null: $DISPLAY); none when no display opens.
  static std::unique_ptr<X11Desktop> open(const char* display_name);
  ~X11Desktop();
  X11Desktop(const X11Desktop&) = delete;
  X11Desktop& operator=(const X11Desktop&) = delete;

  // The root window's size in pixels.
  std::uint32_t width() const;
  std::uint32_t height() const;

  // The root's pixels in the rectangle, without the pointer; what lies outside the root comes
  // out opaque black.
  std::expected<RgbaImage, DisplayError> capture(std::int32_t x, std::int32_t y,
                                                 std::uint32_t width, std::uint32_t height);
  // One top-level window's own pixels.
  std::expected<RgbaImage, DisplayError> capture_window(std::uint64_t window);

  // XTest input. Buttons 1 left, 2 middle, 3 right, 4 to 7 scroll up, down, left, right.
  std::expected<void, DisplayError> move_pointer(std::int32_t x, std::int32_t y);
  std::expected<void, DisplayError> button(unsigned button, bool down);
  // A key by keysym; a keysym no keycode produces gets a spare keycode bound for it.
  std::expected<void, DisplayError> key(std::uint32_t keysym, bool down);
  // Press and release of the key that types `keysym`, with Shift held around it when the
  // keysym sits on the key's shifted level (text entry).
  std::expected<void, DisplayError> type_keysym(std::uint32_t keysym);

  // The top-level window (topmost first among viewable ones) under a root pixel; none over the
  // bare root.
  std::optional<TopLevel> window_at(std::int32_t x, std::int32_t y);
  // The window that has the input focus (under the pointer when focus follows the pointer).
  std::optional<TopLevel> focus_window();
  // Viewable top-level windows, topmost first; with `with_minimized`, the iconified ones too
  // (in stacking order among them).
  std::vector<TopLevel> top_levels(bool with_minimized = false);
  // Where the pointer is, in root pixels.
  std::optional<std::pair<std::int32_t, std::int32_t>> pointer();
  // Another client holds a keyboard grab: a grab of our own fails. Released at once.
  bool keyboard_grabbed();
  // Whether the CLIPBOARD owner lists `target` among its TARGETS: false without an owner or
  // when it lists no such target, none when it does not answer within `limit`.
  std::optional<bool> clipboard_offers(const char* target, std::chrono::milliseconds limit);

 private:
  struct Impl;
  explicit X11Desktop(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace rovedizi::desktop

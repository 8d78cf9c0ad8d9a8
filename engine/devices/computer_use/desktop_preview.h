#pragma once

// The live picture of the application desktop calls work on: a "desktop-preview" thread asks
// the desktop helper for a screenshot of the target window about once a second while the
// target lives, and hands each new picture to the service, which publishes it as the status
// frame. At most one thread at a time; it ends when its target expires or the preview is
// stopped (Computer Use turned off). The thread is owned: a new thread joins the one before
// it, `stop` and the destructor join it.
//
// Thread-safe. The state lock is never held while the helper runs or a frame is published.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>

#include "engine/devices/computer_use/desktop_helper.h"
#include "util/named_thread.h"

namespace rovedizi::computer_use {

struct PreviewTarget {
  std::string owner;
  std::string app_name;
  std::optional<std::string> bundle_id;
  std::int64_t pid = 0;
  std::optional<std::string> window_id;
  bool operator==(const PreviewTarget&) const = default;
};

// One picture for the status: its number, the PNG bytes and their size.
struct PreviewFrame {
  std::uint64_t id = 0;
  std::string png;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
};

class DesktopPreview {
 public:
  // Publishes a frame for `target` when the status still shows that owner and app; true when
  // it did.
  using Publish = std::function<bool(const PreviewTarget& target, PreviewFrame frame)>;

  DesktopPreview(DesktopHelper helper, Publish publish);
  ~DesktopPreview();
  DesktopPreview(const DesktopPreview&) = delete;
  DesktopPreview& operator=(const DesktopPreview&) = delete;

  // Shows `target` until now plus `time_limit`, capturing at once; ignored while stopped.
  void show(PreviewTarget target, std::chrono::nanoseconds time_limit);
  // A desktop call has ended: the current target lives 4 more seconds, captured at once.
  void keep_alive();
  // Computer Use is off: forgets the target and waits for the thread to end (a capture under
  // way is stopped within one helper poll).
  void stop();
  // Computer Use is on again.
  void resume();

 private:
  using Clock = std::chrono::steady_clock;
  void loop();
  // The image of one capture with `selector`, if the helper gave one.
  std::optional<std::string> capture(const std::string& selector);

  // Constant after construction.
  const DesktopHelper helper_;
  const Publish publish_;

  std::atomic<bool> stop_{false};
  std::atomic<std::uint64_t> frame_counter_{0};
  std::mutex lock_;
  std::condition_variable wake_;
  // Guarded by lock_.
  std::optional<PreviewTarget> target_;
  std::optional<Clock::time_point> next_capture_;
  std::optional<Clock::time_point> until_;
  bool capture_now_ = false;
  bool running_ = false;
  util::NamedThread thread_;
  // Touched only by the preview thread.
  std::optional<std::pair<PreviewTarget, std::size_t>> last_published_;
};

// The candidate an ambiguous window choice falls on: the last focused visible one, else the
// last visible one.
const boost::json::object* pick_focus_window(const boost::json::array& candidates);

}  // namespace rovedizi::computer_use

#pragma once

// Desktop notifications: the process-wide service the process entry sets up and the engine
// posts banners through. Banners go to the freedesktop notification service on the session
// D-Bus (org.freedesktop.Notifications); a click on a banner (its "default" action) hands the
// banner's chat id to the click handler. Without a notification service a banner is shown
// through `notify-send`, which cannot be clicked through.
//
// Posting happens on the main thread: `post_from_any_thread` hops there through the main queue
// the process entry installs.

#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace rovedizi::notify {

// The bundle identifier banners are attributed to while none is configured.
inline constexpr std::string_view kDefaultBundleIdentifier = "com.rovedizi.app";

struct NotificationRequest {
  std::string title;
  std::string body;
  std::optional<std::string> chat_id;
};

// Whether the session bus has an owner of the notification service's name.
bool center_available();

// Set once in engine mode; never cleared. Any thread may read it.
void mark_notifications_available();
bool notifications_available();

// The desktop application's bundle identifier, in a set-once cell: the first value stored wins.
void set_bundle_identifier(std::string identifier);
std::optional<std::string> bundle_identifier();
// The configured identifier, else kDefaultBundleIdentifier.
std::string effective_bundle_identifier();

// The handler of a clicked banner, given the banner's chat id. Setting it replaces (and drops)
// the handler held before.
using ClickHandler = std::function<void(std::string_view chat_id)>;
void set_click_handler(ClickHandler handler);

// A banner was clicked: calls the handler, while holding the slot's lock, with the banner's chat
// id; does nothing without a chat id or a handler.
void on_activate(const std::optional<std::string>& chat_id);

// The main queue: `post` runs a task on the main thread later; `on_main` tells whether the
// caller is the main thread. Until one is set, posts run on the calling thread.
using MainPost = std::function<void(std::function<void()>)>;
void set_main_queue(MainPost post, std::function<bool()> on_main);

// Starts listening for clicks on the notification service (once). Must run on the main thread.
void set_center_delegate();

// Posts a banner from any thread without waiting; nothing at all while
// ROVEDIZI_DISABLE_NOTIFICATIONS is set (to any value, the empty one included).
void post_from_any_thread(std::string title, std::string body, std::optional<std::string> chat_id);

// Posts a banner now. Main thread.
void post(const NotificationRequest& request);

// The program of the fallback (found through PATH).
inline constexpr const char* kFallbackProgram = "notify-send";

}  // namespace rovedizi::notify

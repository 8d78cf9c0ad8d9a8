#pragma once

// Desktop notifications: the process-wide pieces the process entry wires up. This platform has
// no user-notification centre, so the layer keeps what it is given and posts nothing.

#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace rovedizi::notify {

// Whether this platform has a user-notification centre this process can post to.
bool center_available();

// Set once in engine mode when the centre is available; never cleared. Any thread may read it.
void mark_notifications_available();
bool notifications_available();

// The desktop application's bundle identifier, in a set-once cell: the first value stored wins.
void set_bundle_identifier(std::string identifier);
std::optional<std::string> bundle_identifier();

// The handler of a clicked banner, given the banner's chat id. Setting it replaces (and drops)
// the handler held before.
using ClickHandler = std::function<void(std::string_view chat_id)>;
void set_click_handler(ClickHandler handler);

// A banner was clicked: calls the handler, while holding the slot's lock, with the banner's chat
// id; does nothing without a chat id or a handler.
void on_activate(const std::optional<std::string>& chat_id);

// Makes this layer the delegate of the notification centre; nothing to do without a centre.
// Must run on the main thread.
void set_center_delegate();

}  // namespace rovedizi::notify

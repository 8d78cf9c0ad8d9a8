#include "notify/notifications.h"

#include <atomic>
#include <mutex>
#include <utility>

namespace rovedizi::notify {
namespace {

std::atomic<bool> g_available{false};

std::mutex g_identifier_mutex;
std::optional<std::string> g_identifier;  // guarded by g_identifier_mutex

std::mutex g_handler_mutex;
ClickHandler g_handler;  // guarded by g_handler_mutex

}  // namespace

bool center_available() {
  return false;
}

void mark_notifications_available() {
  g_available.store(true, std::memory_order_release);
}
bool notifications_available() {
  return g_available.load(std::memory_order_acquire);
}

void set_bundle_identifier(std::string identifier) {
  std::lock_guard lock(g_identifier_mutex);
  if (!g_identifier) g_identifier = std::move(identifier);
}

std::optional<std::string> bundle_identifier() {
  std::lock_guard lock(g_identifier_mutex);
  return g_identifier;
}

void set_click_handler(ClickHandler handler) {
  ClickHandler previous;
  std::lock_guard lock(g_handler_mutex);
  previous = std::exchange(g_handler, std::move(handler));
}

void on_activate(const std::optional<std::string>& chat_id) {
  if (!chat_id) return;
  std::lock_guard lock(g_handler_mutex);
  if (g_handler) g_handler(*chat_id);
}

void set_center_delegate() {}

}  // namespace rovedizi::notify

#include "engine/chats/dochost/viewport_focus.h"

namespace rovedizi::dochost {

void ViewportFocus::set(const std::string& viewport_id, bool focused) {
  const auto now = std::chrono::steady_clock::now();
  std::lock_guard lock(mutex_);
  if (focused) {
    focused_[viewport_id] = now;
  } else {
    focused_.erase(viewport_id);
  }
}

std::map<std::string, std::chrono::steady_clock::time_point> ViewportFocus::snapshot() const {
  std::lock_guard lock(mutex_);
  return focused_;
}

}  // namespace rovedizi::dochost

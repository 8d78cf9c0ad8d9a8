#pragma once

// Which viewports of the application reported focus, and when (SetViewportFocus).

#include <chrono>
#include <map>
#include <mutex>
#include <string>

namespace rovedizi::dochost {

// Which viewports reported focus, and when (monotonic). Owned by the engine core; thread-safe.
class ViewportFocus {
 public:
  void set(const std::string& viewport_id, bool focused);
  std::map<std::string, std::chrono::steady_clock::time_point> snapshot() const;

 private:
  mutable std::mutex mutex_;
  std::map<std::string, std::chrono::steady_clock::time_point> focused_;  // guarded by mutex_
};

}  // namespace rovedizi::dochost

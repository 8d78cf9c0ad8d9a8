#pragma once

// Which device may deliver the browser callback of a pending agent sign-in, and to which
// loopback port of this machine: sign-ins started from another device finish through this
// registry (the RelayAgentLoginCallback method and the preview transport's "agent-login:"
// services). One per engine. Thread-safe: every operation takes the registry's own lock.

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

namespace rovedizi::preview {

inline constexpr std::string_view kLoginKeyPrefix = "agent-login:";
inline constexpr std::chrono::seconds kLoginRelayLifetime{900};

// Why a sign-in callback is not relayed: no sign-in waits under its key (none was registered, it
// was removed or it expired), or the sign-in was started by another device.
struct LoginRelayError {
  enum class Case {
    NoSignInWaiting,  // "no sign-in is waiting for this callback"
    OtherDevice,      // "this sign-in callback belongs to another device"
  };
  Case what = Case::NoSignInWaiting;
  bool operator==(const LoginRelayError&) const = default;
};
std::string to_string(const LoginRelayError& error);

class LoginRelayRegistry {
 public:
  using Clock = std::function<std::chrono::steady_clock::time_point()>;
  explicit LoginRelayRegistry(Clock now = [] { return std::chrono::steady_clock::now(); })
      : now_(std::move(now)) {}

  // Stores the entry for 900 s, replacing one with the same id.
  void register_login(const std::string& login_id, std::uint16_t port,
                      const std::string& requester_device_id);
  bool contains(const std::string& login_id) const;
  void remove(const std::string& login_id);

  struct NotASignInKey {};
  // The port for this device's callback, why it is refused, or the finding that the key is no
  // sign-in key.
  std::variant<std::uint16_t, LoginRelayError, NotASignInKey> handle_callback(
      const std::optional<std::string>& requester_device_id, std::string_view key);

 private:
  struct Entry {
    std::string requester;
    std::uint16_t port = 0;
    std::chrono::steady_clock::time_point deadline;
  };
  Clock now_;
  mutable std::mutex mutex_;
  std::map<std::string, Entry, std::less<>> entries_;
};

}  // namespace rovedizi::preview

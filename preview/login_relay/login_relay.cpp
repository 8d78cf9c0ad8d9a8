/*
 * Keeps pending sign-ins in a map under one lock and decides whether a device may use a callback
 * key's port. Expiry is lazy: register_login stamps a deadline, and handle_callback drops overdue
 * entries before it looks one up. A successful lookup leaves its entry in place.
 */
#include "preview/login_relay/login_relay.h"

namespace rovedizi::preview {

std::string to_string(const LoginRelayError& error) {
  switch (error.what) {
    case LoginRelayError::Case::NoSignInWaiting:
      return "no sign-in is waiting for this callback";
    case LoginRelayError::Case::OtherDevice:
      return "this sign-in callback belongs to another device";
  }
  return {};
}

void LoginRelayRegistry::register_login(const std::string& login_id, std::uint16_t port,
                                        const std::string& requester_device_id) {
  std::lock_guard lock(mutex_);
  entries_[login_id] = Entry{requester_device_id, port, now_() + kLoginRelayLifetime};
}

// Tests presence, not the deadline: an expired entry counts until handle_callback sweeps it.
bool LoginRelayRegistry::contains(const std::string& login_id) const {
  std::lock_guard lock(mutex_);
  return entries_.contains(login_id);
}

void LoginRelayRegistry::remove(const std::string& login_id) {
  std::lock_guard lock(mutex_);
  entries_.erase(login_id);
}

std::variant<std::uint16_t, LoginRelayError, LoginRelayRegistry::NotASignInKey>
LoginRelayRegistry::handle_callback(const std::optional<std::string>& requester_device_id,
                                    std::string_view key) {
  // Other keys return before the lock and the sweep.
  if (!key.starts_with(kLoginKeyPrefix)) return NotASignInKey{};
  std::lock_guard lock(mutex_);
  const auto now = now_();
  for (auto it = entries_.begin(); it != entries_.end();) {
    // Registered at 0 s, an entry is still served at 899 s and gone at exactly 900 s.
    if (it->second.deadline <= now) {
      it = entries_.erase(it);
    } else {
      ++it;
    }
  }
  auto found = entries_.find(key.substr(kLoginKeyPrefix.size()));
  if (found == entries_.end()) return LoginRelayError{LoginRelayError::Case::NoSignInWaiting};
  // A caller without a device id is refused like a wrong one.
  if (!requester_device_id || *requester_device_id != found->second.requester)
    return LoginRelayError{LoginRelayError::Case::OtherDevice};
  return found->second.port;
}

}  // namespace rovedizi::preview

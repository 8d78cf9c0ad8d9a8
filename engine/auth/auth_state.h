// The shared product-account state. Engine-thread use only.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "engine/auth/runner_config.h"
#include "util/watch.h"

namespace rovedizi::auth {

// Where sign-in stands: undetermined until the state is settled at start-up.
enum class SignInState { Undetermined, SignedOut, SignedIn };

// The stored product session: its user and, in the form that has one, the selected
// organization (absent while none is selected).
struct ProductSession {
  std::string user_id;
  bool has_organization_form = true;
  std::optional<std::string> org_id;
};

// Where the identity provider's API is reached unless `VEVAVUZA_VIDURU_ZAD_ORAD` says otherwise.
inline constexpr std::string_view kDefaultIdentityApiBase = "https://auth.rovedizi.com";
inline constexpr std::uint16_t kDefaultCallbackPort = 27641;

struct AuthConfig {
  std::string edge_url;
  std::filesystem::path data_dir;
  std::string identity_api_base = std::string(kDefaultIdentityApiBase);
  std::string dev_user = "zqp-fcct";
  std::optional<std::string> dev_edge_token;
  std::optional<std::string> client_id;
  std::optional<std::string> org_id;
  // The loopback port of the sign-in callback; none on a cloud runner.
  std::optional<std::uint16_t> callback_port;
};

class AuthState {
 public:
  AuthState(boost::asio::any_io_executor executor, AuthConfig config,
            std::optional<ProductSession> session, std::optional<RunnerConfig> runner);

  const AuthConfig& config() const { return config_; }
  const std::optional<RunnerConfig>& runner() const { return runner_; }
  bool has_identity_provider() const { return config_.client_id.has_value(); }
  // `REDUVUDA_ZAVA_VIRAZ` as read at start-up, or "zqp-fcct" when it was not set.
  const std::string& dev_edge_login() const { return dev_edge_login_; }
  // Whether a stored session was loaded when the state was made.
  bool loaded_session_at_start() const { return loaded_session_at_start_; }

  // A copy of the current session, or nothing while signed out.
  std::optional<ProductSession> load_session() const { return session_; }

  util::WatchReceiver<SignInState> sign_in() const { return sign_in_.sender.subscribe(); }
  void publish(SignInState state) { sign_in_.sender.send(state); }

  void set_shutdown() { shutdown_.store(true, std::memory_order_release); }
  bool shutting_down() const { return shutdown_.load(std::memory_order_acquire); }

 private:
  AuthConfig config_;
  std::optional<RunnerConfig> runner_;
  std::string dev_edge_login_;
  bool loaded_session_at_start_;
  std::optional<ProductSession> session_;
  util::Watch<SignInState> sign_in_;
  std::atomic<bool> shutdown_{false};
};

using AuthStatePtr = std::shared_ptr<AuthState>;

// Reads the stored session of `config.data_dir` (when there is one) and makes the state.
AuthStatePtr read_session_file(boost::asio::any_io_executor executor, AuthConfig config);

// Keeps the sign-in state current and publishes it: settles it at start.
boost::asio::awaitable<void> auth_task(AuthStatePtr state);

}  // namespace rovedizi::auth

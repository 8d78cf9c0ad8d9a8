// The product-account service: who is signed in and in which organization, the stored
// session, the cached access token, the pending sign-ins and the refresh bookkeeping, and the
// published sign-in state. Engine-thread use only: every member is read and written on the
// engine's executor, so plain members need no locks; waits happen only across co_await.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "engine/accounts/auth/read_error.h"
#include "engine/accounts/auth/runner_config.h"
#include "engine/accounts/auth/session_file.h"
#include "util/async_mutex.h"
#include "util/notifier.h"
#include "util/once_cell.h"
#include "util/task_tracker.h"
#include "util/watch.h"

namespace rovedizi::auth {

// Where sign-in stands: undetermined until the state is settled at start-up.
enum class SignInState { Undetermined, SignedOut, NeedsOrganization, SignedIn };

// The published state with its user (needs organization, signed in) and organization.
struct AuthView {
  SignInState state = SignInState::Undetermined;
  std::optional<AuthUser> user;
  std::optional<std::string> org_id;
};

// The stored product session as the profile reads it: its user and selected organization.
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
  std::function<void()> stop_listener;
  // Set when the edge rejects this Cloud runner's key, cleared by the next runner token.
  bool runner_rejected = false;
};

// Whether the configured client id is there once trimmed (sign-in mode).
bool has_identity_provider_of(const AuthConfig& config);

// The monotonic clock stops while the computer sleeps, so a token's age is also counted on the
// wall clock when it was noted: after a suspend the larger of the two ages holds.
struct CachedToken {
  std::string token;
  std::chrono::steady_clock::duration lifetime{};
  std::chrono::steady_clock::time_point obtained{};
  std::optional<std::chrono::system_clock::time_point> obtained_wall = std::nullopt;

  // A token obtained now, both clocks read.
  static CachedToken obtained_now(std::string token, std::chrono::steady_clock::duration lifetime);
  // The lifetime left by the larger of the monotonic age and the wall-clock age (a wall clock
  // set back counts as no wall time elapsed).
  std::chrono::steady_clock::duration remaining(
      std::chrono::steady_clock::time_point now,
      std::chrono::system_clock::time_point wall_now = std::chrono::system_clock::now()) const;
  // More than 30 s left.
  bool usable(std::chrono::steady_clock::time_point now) const;
};

// Why a refresh pass gave no token. `detail` is the HTTP client's reason, the edge's detail of a
// runner refusal, or the text of what a stopped refresh task threw; `status` the refused
// reply's; `read` why a Malformed or RunnerMalformed reply could not be read.
struct RefreshError {
  enum class Case {
    EdgeUnreachable,    // "could not reach the edge during refresh: " + detail
    Malformed,          // "malformed refresh response: " + read
    Failed,             // "refresh failed (<status>)"
    RunnerUnreachable,  // "could not reach the edge for a runner token: " + detail
    RunnerMalformed,    // "malformed runner token response: " + read
    RunnerRejected,     // "runner credentials rejected (<status>): " + detail
    RunnerFailed,       // "runner token request failed (<status>): " + detail
    TaskStopped,        // "refresh task stopped", then ": " + detail when it threw
  };
  Case what = Case::TaskStopped;
  std::string detail;
  long status = 0;
  std::optional<ReadError> read = std::nullopt;

  static RefreshError unreadable(Case what, ReadError read) {
    return RefreshError{what, {}, 0, std::move(read)};
  }
};
// Every text of a RefreshError.
std::string to_string(const RefreshError& error);

// A refresh pass's end: a token, none (nothing failed, nothing to hand out), or why it failed.
using RefreshResult = std::expected<std::optional<std::string>, RefreshError>;

// The token getter's failure: signed out, or unavailable for a reason: the runner has no token,
// the session changed while it refreshed, or the refresh failed (its own error, kept whole).
struct AuthTokenError {
  enum class Case {
    SignedOut,               // "signed out"
    RunnerTokenUnavailable,  // the reason "runner token unavailable"
    SessionChanged,          // the reason "session changed during refresh; retry"
    RefreshFailed,           // the reason is the refresh's error: refresh
  };
  Case what = Case::SignedOut;
  std::optional<RefreshError> refresh;

  static AuthTokenError of(Case what) { return {what, std::nullopt}; }
  static AuthTokenError refresh_failed(RefreshError error) {
    return {Case::RefreshFailed, std::move(error)};
  }
  bool signed_out() const { return what == Case::SignedOut; }
  // Why the token is unavailable; empty when signed out.
  std::string detail() const;
  // "signed out", or "access token temporarily unavailable: " and the detail.
  std::string message() const;
};

struct RefreshCooldown {
  std::optional<RefreshError> error;
  std::chrono::steady_clock::time_point set_at{};
  std::chrono::steady_clock::duration duration{};
  std::uint64_t generation = 0;
  std::uint32_t failures = 0;

  std::chrono::steady_clock::duration remaining(std::chrono::steady_clock::time_point now) const;
  bool in_force(std::chrono::steady_clock::time_point now) const;
};

class AuthState : public std::enable_shared_from_this<AuthState> {
 public:
  AuthState(boost::asio::any_io_executor executor, AuthConfig config,
            std::optional<StoredSession> session, std::optional<RunnerConfig> runner);

  const AuthConfig& config() const { return config_; }
  const std::optional<RunnerConfig>& runner() const { return runner_; }
  const boost::asio::any_io_executor& executor() const { return executor_; }
  bool has_identity_provider() const { return config_.client_id.has_value(); }
  // `REDUVUDA_ZAVA_VIRAZ` as read at start-up, or "zqp-fcct" when it was not set.
  const std::string& dev_edge_login() const { return dev_edge_login_; }
  // Whether a stored session was loaded when the state was made.
  bool loaded_session_at_start() const { return loaded_session_at_start_; }

  // The current session's user and organization (a runner's own), or nothing while signed out.
  std::optional<ProductSession> load_session() const;

  util::WatchReceiver<SignInState> sign_in() const { return sign_in_.sender.subscribe(); }
  util::WatchReceiver<AuthView> view() const { return view_.sender.subscribe(); }
  // Publishes the state without a user (the settled states of an engine that cannot sign in).
  void publish(SignInState state);
  void publish_view(AuthView view);
  // The state that the stored session (or the static token) gives.
  AuthView view_of_session() const;

  // Marks the engine as stopping (refresh passes then do nothing) and closes the sign-in
  // callback listener.
  void set_shutdown();
  bool shutting_down() const { return shutdown_.load(std::memory_order_acquire); }

  // Writes `session.json` from the given session, or removes it, on the blocking pool: one
  // writer at a time, the latest state wins, and the call returns once a state at least as
  // new as this one is on disk (or failed, which is logged).
  boost::asio::awaitable<void> persist_session(std::optional<StoredSession> session);
  // Returns once every state asked of `persist_session` so far is on disk (or failed).
  boost::asio::awaitable<void> sessions_written();
  // Adds one to the auth epoch and clears the cool-down, so the next token request tries at once.
  void notify_auth_changed();
  // The sign-out transition: cancels sign-ins under way and forgets the session, its token and
  // its file.
  boost::asio::awaitable<void> clear_session();

  // The state the sign-in and refresh functions share (engine thread only).
  std::optional<StoredSession> session;
  std::optional<CachedToken> cached;
  std::map<std::string, std::chrono::steady_clock::time_point> pending_states;
  std::uint64_t generation = 0;
  RefreshCooldown cooldown;
  util::AsyncMutex refresh_lock;
  std::shared_ptr<util::OnceCell<RefreshResult>> shared_refresh;
  util::AsyncMutex callback_lock;
  std::optional<std::uint16_t> callback_port;
  std::function<void()> stop_listener;
  // The sign-in callback listener and the connections it serves: cancelled at the stop.
  util::TaskTracker callback_tasks;
  // The `session.json` writer: waited for at the stop, so a state it took is never cut short.
  util::TaskTracker write_tasks;
  // Set when the edge rejects this Cloud runner's key, cleared by the next runner token.
  bool runner_rejected = false;
  util::Watch<std::uint64_t> session_changes;
  util::Watch<std::uint64_t> epoch;

 private:
  boost::asio::any_io_executor executor_;
  AuthConfig config_;
  std::optional<RunnerConfig> runner_;
  std::string dev_edge_login_;
  bool loaded_session_at_start_;
  util::Watch<SignInState> sign_in_;
  util::Watch<AuthView> view_;
  std::atomic<bool> shutdown_{false};
  // The session writer: the latest requested state, its number and the last number written.
  std::optional<std::optional<StoredSession>> to_write_;
  std::uint64_t requested_ = 0;
  std::uint64_t written_ = 0;
  bool writing_ = false;
  std::shared_ptr<util::Notifier> write_done_;
};

using AuthStatePtr = std::shared_ptr<AuthState>;

// Reads the stored session of `config.data_dir` (when a client id is configured) and makes
// the state. Blocking (reads the file).
AuthStatePtr read_session_file(boost::asio::any_io_executor executor, AuthConfig config);

}  // namespace rovedizi::auth

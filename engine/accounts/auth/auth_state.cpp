/*
 * Holds the account's session in memory, mirrors it to a file and announces every published change
 * to subscribers. `read_session_file` builds the state from disk; after that, `clear_session`
 * shows the order that matters: change memory, wait for the file, then publish. Writes are merged,
 * so one writer task at a time saves the newest requested state while callers wait for their own
 * request number. The rest is time arithmetic for tokens and refresh cooldowns, and the texts of
 * the errors.
 */
#include "engine/accounts/auth/auth_state.h"

#include <spdlog/spdlog.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include <algorithm>
#include <cerrno>
#include <system_error>

#include "util/atomic_file.h"
#include "util/blocking.h"
#include "util/private_files.h"
#include "util/read_file.h"
#include "util/utf8.h"

namespace rovedizi::auth {

namespace asio = boost::asio;
using Clock = std::chrono::steady_clock;

namespace {

std::filesystem::path session_path(const std::filesystem::path& data_dir) {
  return data_dir / "session.json";
}

// Absent and blank ids both become empty, and " abc " becomes "abc". `has_identity_provider_of`
// uses the same rule, so an id of spaces alone does not switch sign-in on.
std::optional<std::string> trimmed_client_id(const std::optional<std::string>& id) {
  if (!id) return std::nullopt;
  const std::string_view text = util::trim_ascii(*id);
  if (text.empty()) return std::nullopt;
  return std::string(text);
}

AuthConfig normalized(AuthConfig config) {
  config.client_id = trimmed_client_id(config.client_id);
  return config;
}

// Writes the session owner-only and atomically (a crash leaves the old file or the new one,
// never a torn one), or removes the file. Blocking.
void write_session(const std::filesystem::path& path, const std::optional<StoredSession>& session) {
  // An empty session means removal. Removing a file that does not exist is no error for
  // `std::filesystem::remove`, so repeated sign-outs log nothing.
  if (!session) {
    std::error_code ec;
    std::filesystem::remove(path, ec);
    if (ec) spdlog::warn("auth: failed to persist session error={}", ec.message());
    return;
  }
  auto written =
      util::write_file_atomic(path, write_stored_session(*session), util::kPrivateFileMode);
  if (!written) spdlog::warn("auth: failed to persist session error={}", written.error().message());
}

}  // namespace

CachedToken CachedToken::obtained_now(std::string token, Clock::duration lifetime) {
  // Both clocks are read at the same moment, so that `remaining` can measure the token's age on
  // each of them.
  return CachedToken{std::move(token), lifetime, Clock::now(), std::chrono::system_clock::now()};
}

Clock::duration CachedToken::remaining(Clock::time_point now,
                                       std::chrono::system_clock::time_point wall_now) const {
  // The steady clock may stand still while the machine sleeps, so the larger of the two ages
  // counts. With a lifetime of 300 s, a steady age of 60 s and a wall age of 400 s, nothing
  // remains. If the wall clock was set back behind the starting time, the steady age counts alone.
  auto elapsed = now - obtained;
  if (obtained_wall && wall_now > *obtained_wall) {
    const auto wall_elapsed =
        std::chrono::duration_cast<Clock::duration>(wall_now - *obtained_wall);
    elapsed = std::max(elapsed, wall_elapsed);
  }
  return elapsed >= lifetime ? Clock::duration::zero() : lifetime - elapsed;
}

bool CachedToken::usable(Clock::time_point now) const {
  // Strictly more than 30 s must be left, which keeps a token from running out on its way. With a
  // lifetime of 300 s it is usable at an age of 269 s but not at 270 s.
  return remaining(now) > std::chrono::seconds(30);
}

namespace {

std::string read_text(const RefreshError& error) {
  return error.read ? to_string(*error.read) : std::string();
}

}  // namespace

std::string to_string(const RefreshError& error) {
  using Case = RefreshError::Case;
  const std::string status = std::to_string(error.status);
  switch (error.what) {
    case Case::EdgeUnreachable:
      return "could not reach the edge during refresh: " + error.detail;
    case Case::Malformed:
      return "malformed refresh response: " + read_text(error);
    case Case::Failed:
      return "refresh failed (" + status + ")";
    case Case::RunnerUnreachable:
      return "could not reach the edge for a runner token: " + error.detail;
    case Case::RunnerMalformed:
      return "malformed runner token response: " + read_text(error);
    case Case::RunnerRejected:
      return "runner credentials rejected (" + status + "): " + error.detail;
    case Case::RunnerFailed:
      return "runner token request failed (" + status + "): " + error.detail;
    case Case::TaskStopped:
      return error.detail.empty() ? "refresh task stopped"
                                  : "refresh task stopped: " + error.detail;
  }
  return {};
}

// The text without its prefix. It is empty when signed out, which `message` words by itself.
std::string AuthTokenError::detail() const {
  switch (what) {
    case Case::SignedOut:
      return {};
    case Case::RunnerTokenUnavailable:
      return "runner token unavailable";
    case Case::SessionChanged:
      return "session changed during refresh; retry";
    case Case::RefreshFailed:
      return refresh ? to_string(*refresh) : std::string();
  }
  return {};
}

std::string AuthTokenError::message() const {
  return signed_out() ? std::string("signed out")
                      : "access token temporarily unavailable: " + detail();
}

Clock::duration RefreshCooldown::remaining(Clock::time_point now) const {
  // The stored error is what marks a cooldown as set; without one, `set_at` and `duration` are not
  // looked at.
  if (!error) return Clock::duration::zero();
  const auto elapsed = now - set_at;
  // With a duration of 10 s set 4 s ago, 6 s remain; from 10 s on the result is zero, never
  // negative.
  return elapsed >= duration ? Clock::duration::zero() : duration - elapsed;
}

bool RefreshCooldown::in_force(Clock::time_point now) const {
  return error && remaining(now) > Clock::duration::zero();
}

// A stored session is dropped when there is no identity provider. Members are initialised in the
// order of their declaration, so `session`, which reads `config`, must be declared before
// `config_`, which moves it away, and the members computed from `config_` and `session` after
// those two.
AuthState::AuthState(asio::any_io_executor executor, AuthConfig config,
                     std::optional<StoredSession> stored, std::optional<RunnerConfig> runner)
    : session(has_identity_provider_of(config) ? std::move(stored) : std::nullopt),
      refresh_lock(executor),
      callback_lock(executor),
      callback_tasks(executor),
      write_tasks(executor),
      session_changes(util::make_watch<std::uint64_t>(executor, 0)),
      epoch(util::make_watch<std::uint64_t>(executor, 0)),
      executor_(executor),
      config_(normalized(std::move(config))),
      runner_(std::move(runner)),
      dev_edge_login_(config_.dev_edge_token.value_or("zqp-fcct")),
      loaded_session_at_start_(session.has_value()),
      sign_in_(util::make_watch(executor, SignInState::Undetermined)),
      view_(util::make_watch(executor, AuthView{})),
      write_done_(std::make_shared<util::Notifier>(executor)) {}

bool has_identity_provider_of(const AuthConfig& config) {
  return trimmed_client_id(config.client_id).has_value();
}

std::optional<ProductSession> AuthState::load_session() const {
  // A Cloud runner is signed in as its runner's user for its whole life.
  if (runner_) return ProductSession{runner_->user_id, true, runner_->org_id};
  // An empty result means signed out; a session without an organization is still returned, with
  // its empty `org_id`.
  if (!session) return std::nullopt;
  return ProductSession{session->user.id, true, session->org_id};
}

void AuthState::set_shutdown() {
  shutdown_.store(true, std::memory_order_release);
  // The listener is taken out before it is called, so a second shutdown does not call it again.
  if (stop_listener) std::exchange(stop_listener, nullptr)();
}

void AuthState::publish(SignInState state) {
  AuthView view;
  view.state = state;
  publish_view(std::move(view));
}

void AuthState::publish_view(AuthView view) {
  const SignInState state = view.state;
  // The full view goes out before the bare state, so whoever is woken by the state finds the
  // matching view in place. The state was copied first because this line moves the view away.
  view_.sender.send(std::move(view));
  sign_in_.sender.send(state);
}

AuthView AuthState::view_of_session() const {
  AuthView view;
  // The order of these checks matters: a runner's identity wins over everything, and a missing
  // identity provider counts as signed in under the development login, before any session is
  // looked at.
  if (runner_) {
    view.state = SignInState::SignedIn;
    view.user = AuthUser{runner_->user_id, std::string(), std::nullopt};
    view.org_id = runner_->org_id;
    return view;
  }
  if (!has_identity_provider()) {
    view.state = SignInState::SignedIn;
    view.user = AuthUser{dev_edge_login_, dev_edge_login_, std::nullopt};
    return view;
  }
  if (!session) {
    view.state = SignInState::SignedOut;
    return view;
  }
  view.user = session->user;
  view.org_id = session->org_id;
  // A user who has signed in but has no organization yet is held in a state of their own, not
  // reported as signed in.
  view.state = session->org_id ? SignInState::SignedIn : SignInState::NeedsOrganization;
  return view;
}

// Returns once the state given here, or a newer one, has been handled. If requests 2 and 3 arrive
// while 1 is being written, 2 is skipped: the writer saves the state of 3, sets `written_` to 3
// and so releases both callers.
asio::awaitable<void> AuthState::persist_session(std::optional<StoredSession> next) {
  // The outer optional says that work is waiting and the inner one what to write, so passing an
  // empty session still leaves a job: removing the file.
  to_write_ = std::move(next);
  const std::uint64_t mine = ++requested_;
  if (!writing_) {
    writing_ = true;
    // The writer runs as its own task, so a caller that goes away never leaves it half done.
    auto writer = [](std::shared_ptr<AuthState> self) -> asio::awaitable<void> {
      const auto path = session_path(self->config_.data_dir);
      while (self->to_write_) {
        std::optional<StoredSession> state = std::move(*self->to_write_);
        self->to_write_.reset();
        // Read before the blocking job starts, so requests that arrive during the write are not
        // counted as done by it.
        const std::uint64_t number = self->requested_;
        auto job = [path, state] { write_session(path, state); };
        co_await util::run_blocking(std::move(job));
        // This advances even if the write failed, since `write_session` only logs that; waiters
        // wait for the attempt, not for its success.
        self->written_ = number;
        self->write_done_->notify_all();
      }
      // No `co_await` lies between the last test of the loop and this line. One added here could
      // let a request see `writing_` still true and wait for a writer that has already finished.
      self->writing_ = false;
    };
    // After the stop has closed the tracker, the caller writes its state itself.
    if (write_tasks.spawn(writer(shared_from_this()), "auth session writer") == 0)
      co_await writer(shared_from_this());
  }
  const auto done = write_done_;
  while (written_ < mine) co_await done->wait();
}

asio::awaitable<void> AuthState::sessions_written() {
  // `requested_` is read anew in each round, so requests made during the wait are waited for as
  // well.
  const auto done = write_done_;
  while (written_ < requested_) co_await done->wait();
}

// Clearing the error ends a cooldown in force, so a refresh failure under the old session does not
// hold up the new one. The raised generation is sent last, when the counters are already reset.
void AuthState::notify_auth_changed() {
  ++cooldown.generation;
  cooldown.failures = 0;
  cooldown.error.reset();
  epoch.sender.send(cooldown.generation);
}

asio::awaitable<void> AuthState::clear_session() {
  // Everything in memory is cleared before the first `co_await`, so code that runs while the file
  // is being removed already finds no session and no cached token.
  ++generation;
  pending_states.clear();
  session.reset();
  cached.reset();
  notify_auth_changed();
  // The file is gone before anyone hears of the sign-out: a subscriber woken by it never finds
  // the old session on disk, and a kill before the news leaves no session to come back to.
  co_await persist_session(std::nullopt);
  // A sign-in that completed while the file was removed has announced its own state.
  if (session) co_return;
  AuthView signed_out;
  signed_out.state = SignInState::SignedOut;
  publish_view(std::move(signed_out));
  // The number itself means nothing; raising it gives the watch a new value for each sign-out.
  session_changes.sender.send(session_changes.sender.borrow() + 1);
}

AuthStatePtr read_session_file(asio::any_io_executor executor, AuthConfig config) {
  std::optional<StoredSession> stored;
  if (has_identity_provider_of(config)) {
    // A file that cannot be read, such as on a first start, leaves `stored` empty, and the account
    // starts signed out.
    if (auto text = util::read_file(session_path(config.data_dir))) {
      stored = read_stored_session(*text);
    }
  }
  return std::make_shared<AuthState>(std::move(executor), std::move(config), std::move(stored),
                                     std::nullopt);
}

}  // namespace rovedizi::auth

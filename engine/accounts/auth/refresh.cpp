/*
 * Obtains access tokens from the edge, keeps the current one in the state's cache and renews it
 * before it ends. `access_token` and the background `auth_task` join one shared refresh, which
 * runs `refresh_once` under `refresh_lock`; that picks the runner's or the account's request and
 * records the cool-down after a failure. A request for a given organization takes the same lock
 * but is not shared. The state can change at every `co_await`, so code that goes on afterwards
 * compares or reads it again. `stop_refreshing` ends it all by taking the same lock, or giving up
 * on it after a limit.
 */
#include "engine/accounts/auth/refresh.h"

#include <spdlog/spdlog.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/json/object.hpp>

#include <exception>

#include "engine/accounts/auth/edge_http.h"
#include "engine/accounts/auth/runner_key.h"
#include "util/json_fields.h"
#include "util/json_read.h"
#include "util/json_write.h"
#include "util/random.h"

namespace rovedizi::auth {

namespace asio = boost::asio;
namespace json = boost::json;
namespace jf = util::json_fields;
using asio::experimental::awaitable_operators::operator||;
using Clock = std::chrono::steady_clock;

namespace {

struct Tokens {
  std::string access_token;
  std::string refresh_token;
};

// Both members are required, and the first one that fails is named in the error. An empty field
// name means that the reply parsed as JSON but was not an object.
std::expected<Tokens, ReadError> read_tokens(std::string_view body) {
  constexpr auto reply = ReadError::Reply::Tokens;
  auto parsed = util::json_parse(body);
  if (!parsed) return std::unexpected(ReadError::unparsed(reply, std::move(parsed.error())));
  auto object = jf::as_object(*parsed, "struct Tokens");
  if (!object) return std::unexpected(ReadError::in_field(reply, {}, std::move(object.error())));
  auto access = jf::req_string(**object, "accessToken");
  if (!access)
    return std::unexpected(ReadError::in_field(reply, "accessToken", std::move(access.error())));
  auto refresh_token = jf::req_string(**object, "refreshToken");
  if (!refresh_token)
    return std::unexpected(
        ReadError::in_field(reply, "refreshToken", std::move(refresh_token.error())));
  return Tokens{std::move(*access), std::move(*refresh_token)};
}

struct RunnerToken {
  std::string access_token;
  // Milliseconds since the Unix epoch, as `runner_pass` compares it with the wall clock; used only
  // when the token's own claims give no lifetime.
  std::optional<std::int64_t> expires_at;
};

std::expected<RunnerToken, ReadError> read_runner_token(std::string_view body) {
  constexpr auto reply = ReadError::Reply::RunnerToken;
  auto parsed = util::json_parse(body);
  if (!parsed) return std::unexpected(ReadError::unparsed(reply, std::move(parsed.error())));
  auto object = jf::as_object(*parsed, "struct RunnerToken");
  if (!object) return std::unexpected(ReadError::in_field(reply, {}, std::move(object.error())));
  auto access = jf::req_string(**object, "accessToken");
  if (!access)
    return std::unexpected(ReadError::in_field(reply, "accessToken", std::move(access.error())));
  auto expiry = jf::opt_i64(**object, "expiresAt");
  if (!expiry)
    return std::unexpected(ReadError::in_field(reply, "expiresAt", std::move(expiry.error())));
  return RunnerToken{std::move(*access), *expiry};
}

// The pause after the given number of failures in a row: 1 s, 2 s and 4 s, each with up to 255 ms
// added, then a flat 5 s. A second failure thus waits 2000 to 2255 ms. A rejected runner waits 60
// s whatever the count.
Clock::duration cooldown_for(std::uint32_t failures, bool runner_rejected) {
  using std::chrono::milliseconds;
  if (runner_rejected) return std::chrono::seconds(60);
  // One random byte, read as 0 to 255 ms, spreads out engines that failed at the same moment.
  const auto jitter = [] {
    unsigned char byte = 0;
    util::fill_random(&byte, 1);
    return milliseconds(byte);
  };
  switch (failures) {
    case 1:
      return std::chrono::seconds(1) + jitter();
    case 2:
      return std::chrono::seconds(2) + jitter();
    case 3:
      return std::chrono::seconds(4) + jitter();
    default:
      return std::chrono::seconds(5);
  }
}

// Trades the session's refresh token for new tokens, for `org_id` when one is given. Called by
// `refresh_once` with the refresh lock held. A result without a token means that there is no
// session, that it changed during the request, or that the edge refused its refresh token.
asio::awaitable<RefreshResult> account_pass(AuthStatePtr state, std::optional<std::string> org_id) {
  if (!state->session) co_return std::optional<std::string>();
  // Both are copied before the request goes out: a sign-out or a new sign-in may replace the
  // session while the reply is awaited, and the copies are what shows it.
  const std::uint64_t generation = state->generation;
  const std::string sent = state->session->refresh_token;

  json::object body;
  body["refreshToken"] = sent;
  if (org_id) body["organizationId"] = *org_id;
  auto sending = edge_send("POST", edge_route(state->config().edge_url, "/auth/refresh"),
                           util::json_compact(body), std::nullopt);
  auto reply = co_await std::move(sending);
  if (!reply)
    co_return std::unexpected(
        RefreshError{RefreshError::Case::EdgeUnreachable, reply.error().text, {}});

  const long status = reply->status;
  const bool unchanged =
      state->generation == generation && state->session && state->session->refresh_token == sent;
  if (status >= 200 && status <= 299) {
    auto tokens = read_tokens(reply->body);
    if (!tokens)
      co_return std::unexpected(
          RefreshError::unreadable(RefreshError::Case::Malformed, tokens.error()));
    // These tokens belong to a session that is no longer the current one, so storing them would
    // overwrite its successor. The caller gets success without a token, which `access_token`
    // reports as a changed session or as signed out.
    if (!unchanged) co_return std::optional<std::string>();
    const auto claims = decode_jwt_claims(tokens->access_token);
    const auto lifetime = token_lifetime(claims);
    // Cached before the file is written, so a caller of `access_token` arriving during the write
    // is served at once.
    state->cached = CachedToken::obtained_now(tokens->access_token, lifetime);
    spdlog::info("auth: access token refreshed ttl_s={}", lifetime.count());
    // The organization is taken from the new token's claims, not from the one asked for. A token
    // that names none leaves the user at NeedsOrganization.
    std::optional<std::string> new_org = claims ? claims->org_id : std::nullopt;
    const bool org_changed = state->session->org_id != new_org;
    // The edge's new refresh token replaces the one sent; the next pass sends this one, and the
    // check after the write compares against it.
    state->session->refresh_token = tokens->refresh_token;
    state->session->org_id = new_org;
    // The session is on disk before anyone hears of it: a subscriber woken by the new state
    // reads the new file.
    auto persisting = state->persist_session(state->session);
    co_await std::move(persisting);
    // A sign-out or a new sign-in while the file was written has announced its own state.
    const bool still_ours = state->generation == generation && state->session &&
                            state->session->refresh_token == tokens->refresh_token;
    if (still_ours) {
      if (org_changed) {
        AuthView view;
        view.user = state->session->user;
        view.org_id = new_org;
        view.state = new_org ? SignInState::SignedIn : SignInState::NeedsOrganization;
        state->publish_view(std::move(view));
      }
      // Counts up on each stored refresh, while the view above is published only when the
      // organization changed.
      state->session_changes.sender.send(state->session_changes.sender.borrow() + 1);
    }
    co_return std::optional<std::string>(tokens->access_token);
  }
  // Only the edge's own verdicts on the refresh token end the session: a proxy's 403 or 404
  // must not throw a good refresh token away.
  if ((status == 400 || status == 401) && !org_id) {
    const bool still_same =
        state->generation == generation && state->session && state->session->refresh_token == sent;
    if (still_same) {
      spdlog::warn("auth: refresh rejected — session revoked; signing out status={}", status);
      auto clearing = state->clear_session();
      co_await std::move(clearing);
    }
    co_return std::optional<std::string>();
  }
  // A refused request for a particular organization also ends here, even with 400 or 401: the
  // session is kept and the caller learns the status.
  co_return std::unexpected(RefreshError{RefreshError::Case::Failed, {}, status});
}

// The runner's token: a signed request, re-signed and sent once more when the edge calls the
// signature stale.
asio::awaitable<RefreshResult> runner_pass(AuthStatePtr state) {
  const RunnerConfig runner = *state->runner();
  const std::string url = edge_route(runner.edge_url, "/runner/token");
  // At most two requests: only the first attempt can reach the `continue` below. The body is built
  // anew for each one, since sending the same signature again would be just as stale.
  for (int attempt = 1;; ++attempt) {
    auto sending = edge_send("POST", url, runner_token_request_body(runner), std::nullopt);
    auto reply = co_await std::move(sending);
    if (!reply) {
      co_return std::unexpected(
          RefreshError{RefreshError::Case::RunnerUnreachable, reply.error().text, {}});
    }
    const long status = reply->status;
    if (status >= 200 && status <= 299) {
      auto read = read_runner_token(reply->body);
      if (!read)
        co_return std::unexpected(
            RefreshError::unreadable(RefreshError::Case::RunnerMalformed, read.error()));
      std::string token = std::move(read->access_token);
      const std::optional<std::int64_t> expires_at = read->expires_at;
      // The flag is swapped rather than just cleared, so the message is logged only when a
      // rejection ends, not at each renewal.
      if (std::exchange(state->runner_rejected, false)) {
        spdlog::info("auth: runner credentials accepted again");
      }
      const auto claims = decode_jwt_claims(token);
      // Four minutes, used when neither the claims nor the reply tell the lifetime.
      std::chrono::milliseconds lifetime(240000);
      // Both times come from the token, so an error in this computer's clock does not matter:
      // `iat` 1000 and `exp` 1300 give 300 s.
      if (claims && claims->exp && claims->iat && *claims->exp > *claims->iat) {
        lifetime = std::chrono::seconds(*claims->exp - *claims->iat);
      } else if (expires_at) {
        const auto now_ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                                std::chrono::system_clock::now().time_since_epoch())
                                .count();
        // This path depends on the local clock, so the result is held to at least 60 s: an expiry
        // 20 s away, or already past by a clock that runs ahead, still counts as 60 s. The token
        // is then usable for about 30 s, instead of being refreshed on every call.
        lifetime = std::chrono::milliseconds(std::max<std::int64_t>(*expires_at - now_ms, 60000));
      }
      spdlog::info("auth: runner token refreshed ttl_s={}",
                   std::chrono::duration_cast<std::chrono::seconds>(lifetime).count());
      state->cached = CachedToken::obtained_now(token, lifetime);
      state->session_changes.sender.send(state->session_changes.sender.borrow() + 1);
      co_return std::optional<std::string>(std::move(token));
    }
    const RefusalBody refusal = read_refusal_body(reply->body);
    const std::string& code = refusal.error;
    if (code == "stale" && attempt == 1) continue;
    const std::string detail = runner_error_detail(refusal);
    // A 4xx is a verdict on the key, except 408, 429 and a second "stale", which can pass with
    // time. Those and the 5xx replies fall through to RunnerFailed, which keeps the cached token
    // and the short cool-downs.
    if (status >= 400 && status <= 499 && status != 408 && status != 429 && code != "stale") {
      if (!std::exchange(state->runner_rejected, true)) {
        spdlog::error(
            "auth: the edge REJECTED this Cloud runner's key — the device was deleted or revoked; "
            "it stays offline until re-provisioned status={} detail={} device={}",
            status, detail, runner.device_id);
      }
      // Without this, `access_token` would go on handing out the old token until it ran out; with
      // it, callers are told that the runner is signed out.
      state->cached.reset();
      co_return std::unexpected(RefreshError{RefreshError::Case::RunnerRejected, detail, status});
    }
    co_return std::unexpected(RefreshError{RefreshError::Case::RunnerFailed, detail, status});
  }
}

asio::awaitable<void> run_shared_refresh(AuthStatePtr state,
                                         std::shared_ptr<util::OnceCell<RefreshResult>> cell) {
  auto passing = refresh_once(state, std::nullopt);
  RefreshResult result = co_await std::move(passing);
  cell->set(std::move(result));
  // Cleared only while it still holds this task's cell, so a newer shared refresh is never
  // dropped.
  if (state->shared_refresh == cell) state->shared_refresh.reset();
}

asio::awaitable<void> sleep_for(Clock::duration duration) {
  asio::steady_timer timer(co_await asio::this_coro::executor, duration);
  // `as_tuple` returns a cancelled wait as an error code instead of throwing, so the timer can
  // lose a `||` race quietly.
  co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
}

}  // namespace

// Runs one pass at a time; the lock is held to the end, through the request and the session write.
// An `org_id` bypasses both the cache and the cool-down, because the cached token may be for
// another organization and the user's choice should be tried at once.
asio::awaitable<RefreshResult> refresh_once(AuthStatePtr state, std::optional<std::string> org_id) {
  auto locking = state->refresh_lock.lock();
  auto guard = co_await std::move(locking);
  if (state->shutting_down()) co_return std::optional<std::string>();
  const auto now = Clock::now();
  // Checked only after the lock is taken: a caller that queued behind another pass finds that
  // pass's token here and sends nothing.
  if (!org_id && state->cached && state->cached->usable(now)) {
    co_return std::optional<std::string>(state->cached->token);
  }
  if (!org_id && state->cooldown.in_force(now)) {
    co_return std::unexpected(*state->cooldown.error);
  }
  // Noted before the pass. If the cool-down's generation has moved by the time it ends, the
  // outcome is not recorded, so an old failure cannot bring back a pause that was lifted
  // meanwhile.
  const std::uint64_t cooldown_generation = state->cooldown.generation;
  RefreshResult result;
  if (state->runner()) {
    auto passing = runner_pass(state);
    result = co_await std::move(passing);
  } else {
    auto passing = account_pass(state, org_id);
    result = co_await std::move(passing);
  }
  if (state->cooldown.generation == cooldown_generation) {
    auto& cooldown = state->cooldown;
    // A pass that ended without a token but without an error counts as a success here too and
    // resets the failures.
    if (result) {
      cooldown.failures = 0;
      cooldown.error.reset();
    } else if (!org_id) {
      // Stops at the maximum instead of wrapping to 0, which would start the short pauses over.
      if (cooldown.failures != UINT32_MAX) ++cooldown.failures;
      cooldown.duration = cooldown_for(cooldown.failures, state->runner_rejected);
      // The clock is read again because `now` dates from before the request: counted from there, a
      // request that timed out after 15 s would already have used up a 5 s pause.
      cooldown.set_at = Clock::now();
      cooldown.error = result.error();
      spdlog::warn(
          "auth: refresh failed; cooling down error={} retry_ms={}", to_string(result.error()),
          std::chrono::duration_cast<std::chrono::milliseconds>(cooldown.duration).count());
    }
  }
  co_return result;
}

namespace {

// The shared refresh to join: the one in flight, or a new one started now.
std::shared_ptr<util::OnceCell<RefreshResult>> join_shared_refresh(const AuthStatePtr& state) {
  // Nothing suspends between this look and the store below, so two callers on the engine's
  // executor cannot both start a refresh.
  auto cell = state->shared_refresh;
  if (cell) return cell;
  cell = std::make_shared<util::OnceCell<RefreshResult>>();
  // Stored before the task is spawned, so that the task finds its own cell here when it ends.
  state->shared_refresh = cell;
  // The refresh runs as a task of its own: a caller that stops waiting does not cancel it for the
  // others. The handler keeps the state and the cell alive until it has ended.
  asio::co_spawn(
      state->executor(), run_shared_refresh(state, cell), [state, cell](std::exception_ptr error) {
        if (!error) return;
        std::string text = "unknown error";
        try {
          std::rethrow_exception(error);
        } catch (const std::exception& e) {
          text = e.what();
        } catch (...) {
        }
        // A task that threw has not filled the cell, and its waiters would wait forever; they get
        // the exception's text instead.
        cell->set(std::unexpected(RefreshError{RefreshError::Case::TaskStopped, text, {}}));
        if (state->shared_refresh == cell) state->shared_refresh.reset();
      });
  return cell;
}

// Copies the result, since the cell is shared by its waiters. A null pointer becomes TaskStopped
// without a detail.
RefreshResult shared_result(const RefreshResult* result) {
  if (result == nullptr)
    return std::unexpected(RefreshError{RefreshError::Case::TaskStopped, {}, {}});
  return *result;
}

}  // namespace

// A request for an organization gets its own pass: joining the shared one could return a token for
// a different organization.
asio::awaitable<RefreshResult> refresh(AuthStatePtr state, std::optional<std::string> org_id) {
  if (org_id) {
    auto passing = refresh_once(state, std::move(org_id));
    co_return co_await std::move(passing);
  }
  auto cell = join_shared_refresh(state);
  co_return shared_result(co_await cell->wait());
}

// Tries the cheapest answer first: the static login when there is neither a runner nor a client
// id, then the cached token, then the shared refresh. What the wait may have changed is checked
// again before the refresh's own result is used.
asio::awaitable<std::expected<std::string, AuthTokenError>> access_token(AuthStatePtr state) {
  using Error = AuthTokenError;
  const Error signed_out = Error::of(Error::Case::SignedOut);
  if (!state->runner() && !state->has_identity_provider()) {
    co_return state->dev_edge_login();
  }
  if (state->cached && state->cached->usable(Clock::now())) co_return state->cached->token;
  if (!state->runner() && !state->session) co_return std::unexpected(signed_out);
  // The shared refresh's cell is awaited here directly: a crowd of callers waits with one
  // coroutine frame fewer each.
  auto cell = join_shared_refresh(state);
  RefreshResult result = shared_result(co_await cell->wait());
  if (!state->runner() && !state->session) co_return std::unexpected(signed_out);
  // The cache goes before the result: another pass may have stored a newer token during the wait,
  // even when the joined one failed.
  if (state->cached && state->cached->usable(Clock::now())) co_return state->cached->token;
  // Reached with a new token that has 30 s or less left: too short for the cache check, but still
  // the best one there is.
  if (result && *result) co_return **result;
  // Must come before the general errors below, so that a rejected key reads as signed out and not
  // as a passing failure.
  if (state->runner() && state->runner_rejected) co_return std::unexpected(signed_out);
  if (result) {
    co_return std::unexpected(Error::of(state->runner() ? Error::Case::RunnerTokenUnavailable
                                                        : Error::Case::SessionChanged));
  }
  co_return std::unexpected(Error::refresh_failed(std::move(result.error())));
}

// Lets a running pass finish, for at most `limit`, then sets the stop flag and winds up the tasks.
// The limit covers only the wait for the lock, not the waits for the tasks.
asio::awaitable<void> stop_refreshing(AuthStatePtr state, std::chrono::milliseconds limit) {
  auto locking = state->refresh_lock.lock();
  auto timing = sleep_for(limit);
  auto outcome = co_await (std::move(locking) || std::move(timing));
  // Set while the lock is still held, if it was won, so that the next pass in the queue sees the
  // flag and does nothing.
  state->set_shutdown();
  if (outcome.index() == 1) spdlog::warn("a token refresh was still running at shutdown");
  // The permit, when it was taken, is given back at once: later passes see the stop flag, and
  // none waits behind the stop while it settles the sign-in's tasks below.
  if (auto* guard = std::get_if<0>(&outcome)) guard->unlock();
  // The listener and its connections end now; a session write in flight finishes.
  state->callback_tasks.close();
  state->callback_tasks.cancel();
  co_await state->callback_tasks.wait();
  // Closed and waited for but not cancelled, unlike the callback tasks: a cut-off write could lose
  // the newest refresh token.
  state->write_tasks.close();
  co_await state->write_tasks.wait();
}

namespace {

// How a sleep toward the token's renewal ended: it ran out or the sign-in state changed (look
// again), the state's watch closed (the task ends), or the system resumed (renew at once).
enum class NapEnd { LookAgain, Closed, Resumed };

asio::awaitable<NapEnd> sleep_to_renewal(util::WatchReceiver<AuthView>& view, WakeSignals& signals,
                                         Clock::duration nap) {
  auto sleeping = sleep_for(nap);
  auto changing = view.changed();
  auto resuming = signals.resume.receive();
  // The index follows the order of the operands: 0 the timer, 1 the view, 2 the resume signal.
  // `changed()` yields false once the watch is closed.
  auto ended = co_await (std::move(sleeping) || std::move(changing) || std::move(resuming));
  if (ended.index() == 2) co_return NapEnd::Resumed;
  if (ended.index() == 1 && !std::get<1>(ended)) co_return NapEnd::Closed;
  co_return NapEnd::LookAgain;
}

// After a refresh that gave no usable token: waits out `left`, or until the auth epoch changes,
// the system resumes or the network comes back; the last two clear the cool-down. Network
// signals queued before the wait began are dropped: they tell of a network the refresh just
// failed on.
asio::awaitable<void> sleep_after_failure(const AuthStatePtr& state,
                                          util::WatchReceiver<std::uint64_t>& epochs,
                                          WakeSignals& signals, Clock::duration left) {
  signals.network.drain();
  // Changes up to now count as seen, because `left` was worked out after them; only a later one
  // ends the wait early.
  epochs.mark_seen();
  auto sleeping = sleep_for(left);
  auto bumped = epochs.changed();
  auto resuming = signals.resume.receive();
  auto restoring = signals.network.receive();
  auto ended = co_await (std::move(sleeping) || std::move(bumped) || std::move(resuming) ||
                         std::move(restoring));
  // Indexes 2 and 3 are the resume and network signals. A changed epoch, index 1, needs no call,
  // since `notify_auth_changed` clears the cool-down along with raising the epoch.
  if (ended.index() >= 2) state->notify_auth_changed();
}

}  // namespace

// Publishes the stored session's state, then keeps the token fresh for as long as the view says
// SignedIn. It returns at once when there is nothing to refresh, and otherwise when the engine
// stops or the view's watch closes.
asio::awaitable<void> auth_task(AuthStatePtr state, WakeSignals signals) {
  state->publish_view(state->view_of_session());
  if (!state->has_identity_provider() && !state->runner()) co_return;
  auto view = state->view();
  auto epochs = state->epoch.sender.subscribe();
  for (;;) {
    if (state->shutting_down()) co_return;
    if (view.borrow().state != SignInState::SignedIn) {
      auto waiting = view.changed();
      const bool more = co_await std::move(waiting);
      if (!more) co_return;
      continue;
    }
    const auto now = Clock::now();
    const auto remaining = state->cached ? state->cached->remaining(now) : Clock::duration::zero();
    // Renewal is due 30 s before the end, the point at which `usable` turns false. A 300 s token
    // waits 270 s; no cached token means a refresh now.
    const auto wait = remaining >= std::chrono::seconds(30) ? remaining - std::chrono::seconds(30)
                                                            : Clock::duration::zero();
    if (wait > Clock::duration::zero()) {
      // Sleeps at most 60 s at a time, so the token's age is measured again on both clocks; one
      // long timer could run late after a suspend. A 270 s wait is four naps of 60 s and one of 30
      // s.
      const Clock::duration nap = std::min<Clock::duration>(wait, std::chrono::seconds(60));
      auto napping = sleep_to_renewal(view, signals, nap);
      const NapEnd ended = co_await std::move(napping);
      if (ended == NapEnd::Closed) co_return;
      // Only a resume goes on to the refresh below; a timer's end or a changed view works out the
      // wait anew.
      if (ended == NapEnd::LookAgain) continue;
    }
    auto refreshing = refresh(state, std::nullopt);
    RefreshResult result = co_await std::move(refreshing);
    // A fresh token that is already within 30 s of its end is not refreshed again at once.
    if (result && *result && state->cached && state->cached->usable(Clock::now())) continue;
    // Nothing to hand out or a failure: wait out the cool-down (at least a second, so a pass
    // that keeps ending without a token never spins).
    const auto left =
        std::max<Clock::duration>(state->cooldown.remaining(Clock::now()), std::chrono::seconds(1));
    auto resting = sleep_after_failure(state, epochs, signals, left);
    co_await std::move(resting);
  }
}

}  // namespace rovedizi::auth

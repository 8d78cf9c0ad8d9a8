/*
 * Connects Linear by browser sign-in (OAuth with PKCE) or API key, keeps the connection under
 * "_integrations" in the host's secrets, and supplies the Authorization value for Linear calls.
 * start_integration_login opens a local listener and spawns serve_callback, which waits for the
 * redirect, trades the code for a token, stores it and settles the login slot that
 * poll_integration_login reads. access_token returns the stored key or token and refreshes a token
 * near its expiry. Storing, refreshing and removing a connection hold the host's linear_refresh
 * lock, so one cannot overwrite another's result.
 */
#include "engine/automations/host/linear_oauth.h"

#include <algorithm>
#include <memory>

#include <spdlog/spdlog.h>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/json.hpp>

#include "engine/automations/host/linear.h"
#include "engine/automations/json_in.h"
#include "util/base64.h"
#include "util/blocking.h"
#include "util/env.h"
#include "util/http/callback_server.h"
#include "util/http/client.h"
#include "util/json_fields.h"
#include "util/json_read.h"
#include "util/percent_encode.h"
#include "util/pkce.h"
#include "util/random.h"
#include "util/time.h"
#include "util/utf8.h"

#ifndef ROVEDIZI_LINEAR_BUILTIN_CLIENT_ID
// Used by client_id() when the environment sets none; a build can define the macro itself to
// supply another.
#define ROVEDIZI_LINEAR_BUILTIN_CLIENT_ID "00000000000000000000000000000000"
#endif

namespace rovedizi::automations::linear_oauth {

namespace asio = boost::asio;
namespace json = boost::json;
using namespace std::chrono_literals;

namespace {

// Also the fallback for a port setting that redirect_port cannot read.
constexpr std::uint16_t kDefaultPort = 41872;
// A token with less than this left is refreshed before use, so it does not run out during a call.
// With an expiry of 12:10:00, a call at 12:05:00 still uses the token and one at 12:05:01
// refreshes it.
constexpr auto kRefreshMargin = 300s;
// How long serve_callback waits for the browser before the sign-in ends as SignInTimedOut.
constexpr auto kSignInLimit = 600s;
// Seconds assumed when the token reply has no usable expires_in: one second short of a day.
constexpr std::int64_t kDefaultExpiry = 86'399;
// An expiry further out than this is taken as this (ten years).
constexpr std::int64_t kLongestExpiry = 315'360'000;
// Shown for a callback whose state is missing or different, for instance from a tab left over from
// an earlier sign-in.
constexpr std::string_view kOutOfDate =
    "This sign-in link is out of date. Start again from Rovedizi.";

// Leaves the heading and the centring block open; success_page and failure_page each add their
// text and close both.
constexpr std::string_view kPageHead =
    "<!doctype html><meta charset=utf-8><title>Rovedizi</title><body "
    "style=\"font:15px -apple-system,system-ui,sans-serif;display:grid;place-items:center;height:"
    "90vh;color:#333\"><div style=\"text-align:center\"><h2 style=\"font-weight:600\">";

using linear::LinearError;
using LinearCase = LinearError::Case;

template <class T>
using Result = std::expected<T, LinearError>;

// Names and values are encoded before joining, so a separator inside a value cannot split a field:
// a = "x&y" and b = "1" become a=x%26y&b=1. Serves both POST bodies and the authorize URL's query.
std::string form_encode(const std::vector<std::pair<std::string, std::string>>& fields) {
  std::string out;
  for (const auto& [name, value] : fields) {
    if (!out.empty()) out += '&';
    out += util::form_encode(name);
    out += '=';
    out += util::form_encode(value);
  }
  return out;
}

// The token and revoke endpoints sit under the same base as GraphQL, so ROVEDIZI_LINEAR_API_URL
// moves them together. The browser's authorize page has its own setting.
std::string oauth_url(std::string_view path) {
  return util::http::join_url(linear::api_url(), path);
}

std::string authorize_endpoint() {
  auto set = util::env_trimmed(util::process_env(), "ROVEDIZI_LINEAR_AUTHORIZE_URL");
  return set && !set->empty() ? *set : std::string("https://linear.app/oauth/authorize");
}

// The OAuth form of a stored Connection, with the expiry parsed. A connection made with an API key
// has no such form.
struct StoredToken {
  std::string access;
  std::optional<std::string> refresh;
  Instant expiresAt{};
};

// Needs both an access token and an expiry that parses; without either the record counts as not
// connected. A missing refresh token is allowed here and matters only once the token is due.
std::optional<StoredToken> token_of(const Connection& connection) {
  auto access = connection.find("access");
  auto expires = connection.find("expiresAt");
  if (access == connection.end() || expires == connection.end()) return std::nullopt;
  auto at = util::parse_rfc3339(expires->second);
  if (!at) return std::nullopt;
  StoredToken token{access->second, std::nullopt, *at};
  if (auto refresh = connection.find("refresh"); refresh != connection.end())
    token.refresh = refresh->second;
  return token;
}

// What a stored connection answers without a refresh: its key, its token while that is not due
// for a refresh, or that Linear isn't connected; none when the token is due (left in `due`).
std::optional<Result<std::string>> answer_unrefreshed(const std::optional<Connection>& connection,
                                                      Instant now,
                                                      std::optional<StoredToken>& due) {
  if (!connection)
    return Result<std::string>(std::unexpect, LinearError::of(LinearCase::NotConnected));
  // A stored key wins over token fields and is sent bare, while a token gets the "Bearer " prefix.
  if (auto key = connection->find("LINEAR_API_KEY"); key != connection->end())
    return std::string(util::trim(key->second));
  due = token_of(*connection);
  if (!due) return Result<std::string>(std::unexpect, LinearError::of(LinearCase::NotConnected));
  if (due->expiresAt - now >= kRefreshMargin) return "Bearer " + due->access;
  return std::nullopt;
}

// Writes the fields token_of reads back. Without a refresh token in the reply the record has none,
// and access_token then answers SignInExpired once the token is due.
Connection oauth_record(const TokenReply& reply, const std::string& user) {
  Connection record;
  record["access"] = reply.access;
  record["expiresAt"] = json_in::offset_instant_text(reply.expiresAt);
  if (reply.refresh) record["refresh"] = *reply.refresh;
  record["user"] = user;
  return record;
}

// Goes through run_blocking so that reading the secrets does not hold up the coroutine's executor.
// The lambda keeps its own reference to the host.
asio::awaitable<std::optional<Connection>> read_connection(AutomationHostPtr host) {
  auto reading = [host] { return integration_secret(host->secrets(), "linear"); };
  co_return co_await util::run_blocking(reading);
}

// The sign-in's values the callback server works with.
struct SignIn {
  // Random value the redirect must bring back; it also tells settle whether the slot still belongs
  // to this sign-in.
  std::string state;
  // PKCE secret: only its challenge goes into the authorize URL, and the verifier itself is sent
  // with the code exchange.
  std::string verifier;
  // Sent again in the exchange, where OAuth requires the same value as in the authorize URL.
  std::string redirect_uri;
  // The id the authorize URL was built with, kept so the exchange names the same client.
  std::string client_id;
};

// The outcome lands in the slot only while it is still this sign-in's.
void settle(AutomationHost& host, const std::string& state, Result<std::string> outcome) {
  auto& slot = host.linear_login();
  if (slot.state != "pending" || slot.expected_state != state) return;
  // Cleared because the calling task is still running: a later stop_pending then finds nothing to
  // cancel and cannot cut off the snapshot rebuild that follows in serve_callback.
  slot.task = 0;
  slot.close_listener = nullptr;
  if (outcome) {
    slot.state = "done";
    slot.user = std::move(*outcome);
    slot.failure.reset();
  } else {
    slot.state = "failed";
    slot.failure = std::move(outcome.error());
    slot.user.reset();
  }
}

// Answers the browser until a callback with the expected state brings a code (or Linear's
// error); Linear's refusal otherwise. None when the server was closed or the task cancelled.
asio::awaitable<std::optional<Result<std::string>>> wait_for_code(
    std::shared_ptr<util::http::CallbackServer> server, std::string expected_state) {
  // A Wait answer is sent and the loop goes on, so a stray request, such as the browser asking for
  // an icon, gets its 404 without ending the sign-in.
  for (;;) {
    auto waiting = server->next();
    auto connection = co_await std::move(waiting);
    if (!connection) co_return std::nullopt;
    CallbackAnswer answer = callback_answer(connection->request(), expected_state);
    util::http::CallbackReply reply{
        answer.status, {{"Content-Type", "text/html; charset=utf-8"}}, std::move(answer.body)};
    // The reply is awaited before the outcome is returned, because serve_callback closes the
    // server as soon as this coroutine ends.
    auto replying = connection->reply(std::move(reply));
    co_await std::move(replying);
    if (answer.next == CallbackAnswer::Next::Fail)
      co_return Result<std::string>(std::unexpect, LinearError::of(LinearCase::Said, answer.text));
    if (answer.next == CallbackAnswer::Next::Code) co_return Result<std::string>(answer.text);
  }
}

// Stores a new connection once a token refresh in flight has stored its token, so that refresh
// never writes the old connection back over this one.
asio::awaitable<std::expected<void, LinearError>> store_connection(AutomationHostPtr host,
                                                                   std::string name,
                                                                   Connection connection) {
  auto locking = host->linear_refresh().lock();
  // The guard is not used again but must live to the end of the coroutine: it keeps the lock held
  // while the connection is written.
  auto refreshing = co_await std::move(locking);
  // Capturing by reference works because this coroutine's frame, which owns the values, stays
  // suspended until the blocking call is done.
  auto storing = [&] { return set_integration_secret(*host, name, connection); };
  co_return co_await util::run_blocking(storing);
}

// The background half of a browser sign-in. Each step runs only if the one before succeeded, and
// the first error becomes the outcome that settle records.
asio::awaitable<void> serve_callback(AutomationHostPtr host,
                                     std::shared_ptr<util::http::CallbackServer> server,
                                     SignIn sign_in) {
  using namespace asio::experimental::awaitable_operators;
  auto executor = co_await asio::this_coro::executor;
  asio::steady_timer limit(executor, kSignInLimit);
  auto waiting = wait_for_code(server, sign_in.state);
  auto timing = limit.async_wait(asio::as_tuple(asio::use_awaitable));
  // The first to finish cancels the other: index 0 is the callback, index 1 the time limit.
  // as_tuple turns the timer's error into a value, so a cancelled timer does not throw.
  auto first = co_await (std::move(waiting) || std::move(timing));
  // Closed before Linear is asked for the token, so the port is already free during the exchange.
  server->close();
  Result<std::string> outcome;
  if (first.index() == 1) {
    outcome = std::unexpected(LinearError::of(LinearCase::SignInTimedOut));
  } else {
    auto code = std::get<0>(std::move(first));
    if (!code) co_return;  // replaced or cancelled
    outcome = std::move(*code);
  }
  if (outcome) {
    // Linear hashes the verifier and compares it with the challenge from the authorize URL, which
    // ties the code to this sign-in.
    std::vector<std::pair<std::string, std::string>> fields = {
        {"grant_type", "authorization_code"},
        {"code", *outcome},
        {"redirect_uri", sign_in.redirect_uri},
        {"client_id", sign_in.client_id},
        {"code_verifier", sign_in.verifier}};
    auto exchanging = exchange_code(std::move(fields), host->now());
    auto reply = co_await std::move(exchanging);
    if (!reply) {
      outcome = std::unexpected(std::move(reply.error()));
    } else {
      // The new token is tried before it is stored, so if this query fails the previous connection
      // stays in place.
      auto asking = viewer("Bearer " + reply->access);
      auto user = co_await std::move(asking);
      if (!user) {
        outcome = std::unexpected(std::move(user.error()));
      } else {
        auto storing = store_connection(host, "linear", oauth_record(*reply, *user));
        auto stored = co_await std::move(storing);
        outcome = stored ? Result<std::string>(*user)
                         : Result<std::string>(std::unexpect, stored.error());
      }
    }
  }
  // Reached after success, failure and timeout alike, but not after a closed or cancelled wait,
  // which returned above and leaves the slot alone.
  settle(*host, sign_in.state, std::move(outcome));
  co_await host->rebuild_snapshot();
  host->wake();
}

// Stops a pending sign-in: its listener closes at once (so its port is free) and its task ends.
void stop_pending(AutomationHost& host) {
  auto& slot = host.linear_login();
  // Both steps are skipped when no sign-in is running, since the closer is then empty and the task
  // id 0.
  if (slot.close_listener) slot.close_listener();
  if (slot.task != 0) host.watchers().cancel_task(slot.task);
  slot.task = 0;
  slot.close_listener = nullptr;
}

}  // namespace

// None when the section or the entry is missing or not an object. Fields that are not strings are
// dropped, so an entry may come back as an empty Connection, which access_token reports as
// NotConnected.
std::optional<Connection> integration_secret(const Secrets& secrets, std::string_view name) {
  const auto* integrations = secrets.if_contains("_integrations");
  if (integrations == nullptr || !integrations->is_object()) return std::nullopt;
  const auto* entry = integrations->get_object().if_contains(name);
  if (entry == nullptr || !entry->is_object()) return std::nullopt;
  Connection out;
  for (const auto& [key, value] : entry->get_object()) {
    if (value.is_string()) out.emplace(std::string(key), std::string(value.get_string()));
  }
  return out;
}

// Reads the whole "_integrations" object, changes one entry and saves it all. Two overlapping
// calls could lose one change, so the callers here hold the linear_refresh lock. It blocks, so
// they run it through run_blocking.
std::expected<void, LinearError> set_integration_secret(AutomationHost& host,
                                                        const std::string& name,
                                                        const Connection& connection) {
  json::object integrations;
  const Secrets secrets = host.secrets();
  if (const auto* current = secrets.if_contains("_integrations");
      current != nullptr && current->is_object())
    integrations = current->get_object();
  // An empty connection means removal; disconnect_integration relies on this.
  if (connection.empty()) {
    integrations.erase(name);
  } else {
    json::object record;
    for (const auto& [key, value] : connection) record[key] = value;
    // Replaces the entry instead of merging into it, so connecting with a key also drops the token
    // fields of an earlier sign-in.
    integrations[name] = std::move(record);
  }
  auto saved = host.save_secrets("_integrations", std::move(integrations));
  if (!saved) return std::unexpected(LinearError::store_failed(std::move(saved.error())));
  return {};
}

std::string client_id() {
  auto set = util::env_trimmed(util::process_env(), "ROVEDIZI_LINEAR_CLIENT_ID");
  return set && !set->empty() ? *set : std::string(ROVEDIZI_LINEAR_BUILTIN_CLIENT_ID);
}

// Accepts decimal digits with an optional leading plus: "+8080" gives 8080, while "80a", "+" and
// "70000" give the default. "0" is valid and lets the system pick a port.
std::uint16_t redirect_port(const std::optional<std::string>& setting) {
  if (!setting) return kDefaultPort;
  std::string_view text = *setting;
  if (text.starts_with('+')) text.remove_prefix(1);
  if (text.empty()) return kDefaultPort;
  // Leading zeros count for nothing ("08080" is 8080); the value is checked digit by digit.
  unsigned value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return kDefaultPort;
    value = value * 10 + static_cast<unsigned>(c - '0');
    // Tested after each digit, so the value is at most 65535 before the next multiplication and
    // cannot overflow.
    if (value > 65535) return kDefaultPort;
  }
  return static_cast<std::uint16_t>(value);
}

// 32 random bytes make 43 base64url characters without padding, the shortest length PKCE allows
// for a verifier. The sign-in's state is made the same way.
std::string random_url_token() {
  return util::base64url_encode(util::random_bytes(32));
}

std::string authorize_url(const std::string& client, const std::string& redirect_uri,
                          const std::string& state, const std::string& challenge) {
  std::string url = authorize_endpoint();
  // The configured endpoint may already carry a query: one ending in ?a=1 is continued with an
  // ampersand, a plain one with a question mark.
  url += url.find('?') == std::string::npos ? '?' : '&';
  // The S256 method has to match how the caller derived `challenge` from the verifier, which is
  // through util::pkce_challenge.
  url += form_encode({{"client_id", client},
                      {"redirect_uri", redirect_uri},
                      {"response_type", "code"},
                      {"scope", "read,comments:create"},
                      {"state", state},
                      {"code_challenge", challenge},
                      {"code_challenge_method", "S256"},
                      {"prompt", "consent"}});
  return url;
}

// An expires_in of 3600 gives an hour from now; a missing or non-integer one gives the default. A
// negative one gives an instant in the past, so the next access_token call finds the token due.
Instant token_expiry(Instant now, const json::value* expires_in) {
  std::int64_t seconds = kDefaultExpiry;
  if (expires_in != nullptr) {
    if (auto n = util::json_fields::as_i64(*expires_in)) seconds = *n;
  }
  // Bounded both ways, so the instant stays representable.
  seconds = std::clamp(seconds, -kLongestExpiry, kLongestExpiry);
  return now + std::chrono::seconds(seconds);
}

// Serves both grants, the sign-in's code and the refresh token; the caller's fields make the
// difference. The body decides the result: an access_token string is success, and the HTTP status
// is used only in the refusal.
asio::awaitable<Result<TokenReply>> exchange_code(
    std::vector<std::pair<std::string, std::string>> fields, Instant now) {
  util::http::Request request;
  request.method = "POST";
  request.url = oauth_url("/oauth/token");
  request.headers = {{"Content-Type", "application/x-www-form-urlencoded"}};
  request.body = form_encode(fields);
  request.total_timeout = 30s;
  auto sending = util::http::send(std::move(request), util::http::Options{});
  auto sent = co_await std::move(sending);
  if (!sent)
    co_return Result<TokenReply>(std::unexpect, LinearError::not_answered(std::move(sent.error())));
  auto parsed = util::json_parse(sent->body);
  if (!parsed)
    co_return Result<TokenReply>(std::unexpect, LinearError::not_json(std::move(parsed.error())));
  const auto* o = parsed->if_object();
  // None when the body is not an object, the key is missing or the value is not a string, so the
  // lookups below need no checks of their own.
  auto text = [&](std::string_view key) -> std::optional<std::string> {
    if (o == nullptr) return std::nullopt;
    const auto* v = o->if_contains(key);
    if (v == nullptr || !v->is_string()) return std::nullopt;
    return std::string(v->get_string());
  };
  // `o` cannot be null inside this branch, because text() found a value through it.
  if (auto access = text("access_token"))
    co_return TokenReply{*access, text("refresh_token"),
                         token_expiry(now, o->if_contains("expires_in"))};
  // Takes the most readable reason there is: the description, else the error code, else "no
  // token". A body with only the error "invalid_grant" gives that word.
  std::string why = text("error_description").value_or(text("error").value_or("no token"));
  co_return Result<TokenReply>(
      std::unexpect,
      LinearError::with_status(LinearCase::SignInRefused, sent->status, std::move(why)));
}

// Gets the name to show for the connection and also proves that the authorization works: both ways
// of connecting store nothing until this has succeeded.
asio::awaitable<Result<std::string>> viewer(std::string authorization) {
  auto op =
      linear::graphql(std::move(authorization), "query { viewer { name email } }", json::object());
  auto data = co_await std::move(op);
  if (!data) co_return Result<std::string>(std::unexpect, std::move(data.error()));
  const json::object* v = nullptr;
  if (const auto* d = data->if_object()) {
    if (const auto* found = d->if_contains("viewer")) v = found->if_object();
  }
  // The first string wins, so a null name falls through to the email. With neither, the answer is
  // still a success, under the name "Linear".
  for (std::string_view key : {"name", "email"}) {
    if (v == nullptr) break;
    if (const auto* t = v->if_contains(key); t != nullptr && t->is_string())
      co_return std::string(t->get_string());
  }
  co_return std::string("Linear");
}

// Checks the connection twice: first without the lock, so a key or a token with time left is
// answered without waiting for a refresh, then under it. Of several calls that find the token due,
// the first refreshes it and the others pick up the stored result.
asio::awaitable<Result<std::string>> access_token(AutomationHostPtr host) {
  std::optional<StoredToken> token;
  auto reading = read_connection(host);
  auto connection = co_await std::move(reading);
  if (auto answer = answer_unrefreshed(connection, host->now(), token))
    co_return std::move(*answer);

  auto locking = host->linear_refresh().lock();
  auto guard = co_await std::move(locking);
  // Read again under the lock: a key connected or a token refreshed while this call waited is
  // the connection now.
  auto reading_again = read_connection(host);
  connection = co_await std::move(reading_again);
  if (auto answer = answer_unrefreshed(connection, host->now(), token))
    co_return std::move(*answer);
  // `token` is set here, since answer_unrefreshed returns none only after filling it.
  if (!token->refresh)
    co_return Result<std::string>(std::unexpect, LinearError::of(LinearCase::SignInExpired));
  std::vector<std::pair<std::string, std::string>> fields = {{"grant_type", "refresh_token"},
                                                             {"refresh_token", *token->refresh},
                                                             {"client_id", client_id()}};
  auto exchanging = exchange_code(std::move(fields), host->now());
  auto reply = co_await std::move(exchanging);
  if (!reply)
    co_return Result<std::string>(std::unexpect,
                                  LinearError::refresh_failed(std::move(reply.error())));
  // The token reply does not carry the user's name, so it is copied from the old record; otherwise
  // the refresh would erase it.
  auto user = connection->find("user");
  Connection record =
      oauth_record(*reply, user != connection->end() ? user->second : std::string());
  auto storing = [&] { return set_integration_secret(*host, "linear", record); };
  auto stored = co_await util::run_blocking(storing);
  // The new token is handed out only once it is stored.
  if (!stored) co_return Result<std::string>(std::unexpect, std::move(stored.error()));
  co_return "Bearer " + reply->access;
}

// Takes the token by value because it runs as a background task and may outlive the disconnect
// call that started it.
asio::awaitable<void> revoke(std::string token) {
  util::http::Request request;
  request.method = "POST";
  request.url = oauth_url("/oauth/revoke");
  request.headers = {{"Content-Type", "application/x-www-form-urlencoded"}};
  request.body = form_encode({{"token", std::move(token)}});
  request.total_timeout = 15s;
  auto sending = util::http::send(std::move(request), util::http::Options{});
  auto sent = co_await std::move(sending);
  (void)sent;
}

std::string success_page() {
  std::string page(kPageHead);
  page += "Linear is connected</h2><p>You can close this tab and go back to Rovedizi.</p></div>";
  return page;
}

// The message can come from the callback's query, so the characters that would start markup or an
// entity are replaced and show as text. Other bytes, including multi-byte UTF-8, pass through
// unchanged.
std::string failure_page(std::string_view message) {
  std::string page(kPageHead);
  page += "Linear wasn't connected</h2><p>";
  for (char c : message) {
    if (c == '&') {
      page += "&amp;";
    } else if (c == '<') {
      page += "&lt;";
    } else if (c == '>') {
      page += "&gt;";
    } else {
      page += c;
    }
  }
  page += "</p></div>";
  return page;
}

// Decides the page for the browser and whether the wait is over. Only Fail and Code end it, with
// the reason or the code in the last field; the Wait answers leave the listener open for another
// try.
CallbackAnswer callback_answer(const util::http::CallbackRequest& request,
                               std::string_view expected_state) {
  using Next = CallbackAnswer::Next;
  if (util::utf8_lossy(request.path) != "/linear/callback")
    return CallbackAnswer{Next::Wait, 404, "", ""};
  const auto& query = request.params;
  auto state = query.find("state");
  // Checked before anything else: a page that does not know the sign-in's state cannot end it.
  if (state == query.end() || state->second != expected_state)
    return CallbackAnswer{Next::Wait, 400, failure_page(kOutOfDate), ""};
  // Looked at before the code, so a callback with both counts as a refusal. With
  // error=access_denied and no description, "access_denied" is both shown and recorded.
  if (auto error = query.find("error"); error != query.end()) {
    auto description = query.find("error_description");
    const std::string why = description != query.end() ? description->second : error->second;
    return CallbackAnswer{Next::Fail, 200, failure_page(why), why};
  }
  auto code = query.find("code");
  if (code == query.end())
    return CallbackAnswer{Next::Wait, 400, failure_page("Linear sent no code."), ""};
  return CallbackAnswer{Next::Code, 200, success_page(), code->second};
}

// The key is trimmed and tried against Linear before it is stored, so a rejected key leaves the
// existing connection as it was.
asio::awaitable<Result<std::string>> connect_integration(AutomationHostPtr host, std::string name,
                                                         std::string api_key) {
  if (name != "linear")
    co_return Result<std::string>(std::unexpect,
                                  LinearError::of(LinearCase::UnknownIntegration, name));
  const std::string key(util::trim(api_key));
  if (key.empty())
    co_return Result<std::string>(std::unexpect, LinearError::of(LinearCase::KeyMissing));
  auto asking = viewer(key);
  auto user = co_await std::move(asking);
  if (!user) co_return Result<std::string>(std::unexpect, std::move(user.error()));
  auto storing = store_connection(host, name, Connection{{"LINEAR_API_KEY", key}, {"user", *user}});
  auto stored = co_await std::move(storing);
  if (!stored) co_return Result<std::string>(std::unexpect, std::move(stored.error()));
  co_await host->rebuild_snapshot();
  host->wake();
  co_return *user;
}

asio::awaitable<Result<void>> disconnect_integration(AutomationHostPtr host, std::string name) {
  // After a token refresh in flight has stored its token: that token is then the one revoked
  // and removed, never stored again behind the removal.
  auto locking = host->linear_refresh().lock();
  // Held until the function returns, so the token read below is still the stored one when the
  // entry is removed.
  auto refreshing = co_await std::move(locking);
  auto reading = [&] { return integration_secret(host->secrets(), name); };
  auto connection = co_await util::run_blocking(reading);
  // A connection made with a key holds no token, so it revokes nothing.
  if (connection) {
    std::optional<std::string> token;
    // The refresh token is preferred for revoking; the access token is used only when the record
    // has no other.
    if (auto refresh = connection->find("refresh"); refresh != connection->end()) {
      token = refresh->second;
    } else if (auto access = connection->find("access"); access != connection->end()) {
      token = access->second;
    }
    // In the background: the call does not wait for Linear, and a failure is not reported.
    if (token) (void)host->tasks().spawn(revoke(*token), "Linear token revoke");
    auto removing = [&] { return set_integration_secret(*host, name, Connection{}); };
    auto removed = co_await util::run_blocking(removing);
    if (!removed) co_return Result<void>(std::unexpect, std::move(removed.error()));
  }
  // Also done when nothing was stored, so disconnecting twice succeeds both times.
  co_await host->rebuild_snapshot();
  host->wake();
  co_return Result<void>{};
}

asio::awaitable<Result<std::string>> start_integration_login(AutomationHostPtr host,
                                                             std::string name) {
  if (name != "linear")
    co_return Result<std::string>(std::unexpect,
                                  LinearError::of(LinearCase::UnknownIntegration, name));
  // Has to come before the listener is opened: a sign-in still waiting would be holding the same
  // port.
  stop_pending(*host);
  const std::string client = client_id();
  const std::uint16_t port =
      redirect_port(util::env_text(util::process_env(), "ROVEDIZI_LINEAR_REDIRECT_PORT"));
  auto executor = co_await asio::this_coro::executor;
  auto opened = util::http::CallbackServer::open(executor, "127.0.0.1", port);
  if (!opened)
    co_return Result<std::string>(std::unexpect,
                                  LinearError::port_in_use(port, std::move(opened.error())));
  auto server = std::move(*opened);
  // The port the server got (the setting's, or the system's pick for 0).
  const auto bound = server->port();
  SignIn sign_in;
  sign_in.verifier = random_url_token();
  sign_in.state = random_url_token();
  // Built from the bound port and not the setting, since with a setting of 0 only the bound one
  // can reach the listener. The path must equal the one callback_answer accepts.
  sign_in.redirect_uri = "http://localhost:" + std::to_string(bound) + "/linear/callback";
  sign_in.client_id = client;
  const std::string url = authorize_url(client, sign_in.redirect_uri, sign_in.state,
                                        util::pkce_challenge(sign_in.verifier));
  auto& slot = host->linear_login();
  // The slot is filled before the task is spawned, because settle drops an outcome whose state
  // does not match the slot's.
  slot = AutomationHost::LinearLogin{};
  slot.state = "pending";
  slot.expected_state = sign_in.state;
  // Holds the server weakly, so the slot does not keep it alive after serve_callback has finished
  // with it.
  slot.close_listener = [weak = std::weak_ptr<util::http::CallbackServer>(server)] {
    if (auto held = weak.lock()) held->close();
  };
  slot.task = host->watchers().spawn(serve_callback(host, server, std::move(sign_in)),
                                     "Linear sign-in callback");
  // Task id 0 means no task was started, so nothing would answer the browser; the slot is cleared
  // again and the caller gets an error instead of a URL.
  if (slot.task == 0) {
    slot = AutomationHost::LinearLogin{};
    co_return Result<std::string>(std::unexpect, LinearError::of(LinearCase::ShuttingDown));
  }
  co_return url;
}

// Reading does not change the slot, so "done" or "failed" is reported again on each poll until a
// cancel or a new sign-in resets it. A cancel resets it first, and the reply then shows the fresh
// slot's state.
json::value poll_integration_login(AutomationHost& host, bool cancel) {
  auto& slot = host.linear_login();
  if (cancel) {
    stop_pending(host);
    slot = AutomationHost::LinearLogin{};
  }
  json::object o;
  o["state"] = slot.state;
  if (slot.state == "done") {
    if (slot.user) {
      o["user"] = *slot.user;
    } else {
      o["user"] = nullptr;
    }
  } else if (slot.state == "failed") {
    if (slot.failure) {
      o["message"] = to_string(*slot.failure);
    } else {
      o["message"] = nullptr;
    }
  }
  return o;
}

// Any connection works here, key or token, since access_token supplies the whole Authorization
// value. An error from it or from the query is passed on unchanged.
asio::awaitable<Result<json::value>> list_linear_teams(AutomationHostPtr host) {
  auto tokening = access_token(host);
  auto token = co_await std::move(tokening);
  if (!token) co_return Result<json::value>(std::unexpect, std::move(token.error()));
  auto asking = linear::graphql(
      *token,
      "query { teams(first: 100) { nodes { key name } } projects(first: 100) { nodes { name } } }",
      json::object());
  auto data = co_await std::move(asking);
  if (!data) co_return Result<json::value>(std::unexpect, std::move(data.error()));
  json::object out;
  // Both keys are in the result from the start, so a part missing from the reply stays null
  // instead of being absent.
  out["teams"] = nullptr;
  out["projects"] = nullptr;
  const auto* d = data->if_object();
  auto nodes = [&](std::string_view key) -> const json::value* {
    if (d == nullptr) return nullptr;
    const auto* holder = d->if_contains(key);
    if (holder == nullptr || !holder->is_object()) return nullptr;
    return holder->get_object().if_contains("nodes");
  };
  if (const auto* teams = nodes("teams")) out["teams"] = *teams;
  // Teams are passed on as Linear sent them, but projects are reduced to their names: nodes named
  // "Web" and null give just ["Web"].
  if (const auto* projects = nodes("projects"); projects != nullptr && projects->is_array()) {
    json::array names;
    for (const auto& p : projects->get_array()) {
      if (const auto* o = p.if_object()) {
        if (const auto* n = o->if_contains("name"); n != nullptr && n->is_string())
          names.push_back(*n);
      }
    }
    out["projects"] = std::move(names);
  }
  co_return json::value(std::move(out));
}

}  // namespace rovedizi::automations::linear_oauth

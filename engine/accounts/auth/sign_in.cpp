/*
 * Carries a sign-in from the authorize URL to a stored and announced session. authorize_url
 * records a random state in AuthState, and that state comes back with a code either through the
 * loopback listener or in a pasted text. take_pending_state then uses it up and notes the current
 * generation, exchange_code trades the code for tokens at the edge, and finish_sign_in keeps them
 * only if the generation has not moved meanwhile. The listener and its connections run as tasks in
 * AuthState's callback_tasks and hold the state weakly while they wait for a browser.
 */
#include "engine/accounts/auth/sign_in.h"

#include <spdlog/spdlog.h>

#include <boost/asio.hpp>
#include <boost/json/object.hpp>

#include "engine/accounts/auth/edge_http.h"
#include "util/http/callback_server.h"
#include "util/json_fields.h"
#include "util/json_read.h"
#include "util/json_write.h"
#include "util/percent_encode.h"
#include "util/utf8.h"
#include "util/uuid.h"

namespace rovedizi::auth {

namespace asio = boost::asio;
namespace json = boost::json;
namespace jf = util::json_fields;
using Clock = std::chrono::steady_clock;

namespace {

constexpr auto kStateLifetime = std::chrono::seconds(900);

// Runs whenever a state is added or taken, so expiry needs no timer. Ages are cut to whole
// seconds: 899.9 s counts as 899 and stays, 900 s is removed. The steady clock keeps changes of
// the wall clock from ageing or reviving an entry.
void purge_old_states(AuthState& state) {
  const auto now = Clock::now();
  std::erase_if(state.pending_states, [&](const auto& entry) {
    return std::chrono::duration_cast<std::chrono::seconds>(now - entry.second) >= kStateLifetime;
  });
}

struct Exchanged {
  AuthUser user;
  std::string access_token;
  std::string refresh_token;
};

// Stops at the first field that fails and reports it by its dotted path, such as "user.email". The
// names in quotes passed to as_object are the descriptions of the expected type.
std::expected<Exchanged, ReadError> read_exchange(std::string_view body) {
  constexpr auto reply = ReadError::Reply::Exchange;
  const auto in = [](std::string field, util::JsonError error) {
    return std::unexpected(ReadError::in_field(reply, std::move(field), std::move(error)));
  };
  auto parsed = util::json_parse(body);
  if (!parsed) return std::unexpected(ReadError::unparsed(reply, std::move(parsed.error())));
  auto object = jf::as_object(*parsed, "struct Exchange");
  // The field is left empty here because the reply as a whole, not one of its fields, has the
  // wrong type.
  if (!object) return in({}, std::move(object.error()));
  const auto* user = jf::find(**object, "user");
  if (user == nullptr) return in("user", util::missing_field("user"));
  auto user_object = jf::as_object(*user, "struct WireUser");
  if (!user_object) return in("user", std::move(user_object.error()));
  auto id = jf::req_string(**user_object, "id");
  if (!id) return in("user.id", std::move(id.error()));
  auto email = jf::req_string(**user_object, "email");
  if (!email) return in("user.email", std::move(email.error()));
  auto first = jf::opt_string(**user_object, "firstName");
  if (!first) return in("user.firstName", std::move(first.error()));
  auto last = jf::opt_string(**user_object, "lastName");
  if (!last) return in("user.lastName", std::move(last.error()));
  auto access = jf::req_string(**object, "accessToken");
  if (!access) return in("accessToken", std::move(access.error()));
  auto refresh_token = jf::req_string(**object, "refreshToken");
  if (!refresh_token) return in("refreshToken", std::move(refresh_token.error()));
  // Joins the parts that are present and not empty with one space: "Ada" and "B" give "Ada B", an
  // empty first name and "B" give "B" with no leading space, and two absent parts leave the user
  // without a name.
  std::string name;
  for (const auto& part : {*first, *last}) {
    if (!part || part->empty()) continue;
    if (!name.empty()) name += ' ';
    name += *part;
  }
  Exchanged out;
  out.user = AuthUser{std::move(*id), std::move(*email),
                      name.empty() ? std::nullopt : std::optional<std::string>(std::move(name))};
  out.access_token = std::move(*access);
  out.refresh_token = std::move(*refresh_token);
  return out;
}

// The state and the code are taken by value so that the coroutine's frame owns them while it is
// suspended; a reference could outlive what it refers to.
asio::awaitable<std::expected<Exchanged, SignInError>> exchange_code(AuthStatePtr state,
                                                                     std::string code) {
  json::object body;
  body["code"] = code;
  auto sending = edge_send("POST", edge_route(state->config().edge_url, "/auth/exchange"),
                           util::json_compact(body), std::nullopt);
  auto reply = co_await std::move(sending);
  if (!reply)
    co_return std::unexpected(
        SignInError{SignInError::Case::EdgeUnreachable, reply.error().text, {}});
  // Any status outside 200 to 299 fails before the body is looked at, and only the status is kept
  // for the message.
  if (reply->status < 200 || reply->status > 299)
    co_return std::unexpected(SignInError{SignInError::Case::ExchangeFailed, {}, reply->status});
  auto exchanged = read_exchange(reply->body);
  if (!exchanged)
    co_return std::unexpected(
        SignInError{SignInError::Case::MalformedExchange, {}, {}, std::move(exchanged.error())});
  co_return std::move(*exchanged);
}

// The generation is the one noted when the pending state was taken. It is compared twice, before
// anything in the state is changed and again after the file is written, since the state can change
// during each wait.
asio::awaitable<std::expected<void, SignInError>> finish_sign_in(AuthStatePtr state,
                                                                 Exchanged exchanged,
                                                                 std::uint64_t generation) {
  if (state->generation != generation) {
    co_return std::unexpected(SignInError{SignInError::Case::Canceled, {}, {}});
  }
  const auto claims = decode_jwt_claims(exchanged.access_token);
  // An access token whose claims cannot be read does not fail the sign-in: it is cached for the
  // default lifetime and the user is left without an organization.
  std::optional<std::string> org = claims ? claims->org_id : std::nullopt;
  state->cached = CachedToken::obtained_now(exchanged.access_token, token_lifetime(claims));
  // The session is on disk before anyone hears of it: a subscriber woken by the new state
  // reads the new file.
  state->session = StoredSession{exchanged.refresh_token, exchanged.user, org};
  auto persisting = state->persist_session(state->session);
  co_await std::move(persisting);
  // A sign-out while the file was written has won (its removal was written after): this
  // sign-in is dropped. Another sign-in that replaced this session announces its own.
  if (state->generation != generation) {
    co_return std::unexpected(SignInError{SignInError::Case::Canceled, {}, {}});
  }
  // The refresh token tells this session from another one. The call still succeeds here, but it
  // announces nothing, so the newer session's view is not overwritten.
  if (!state->session || state->session->refresh_token != exchanged.refresh_token) {
    co_return std::expected<void, SignInError>{};
  }
  state->notify_auth_changed();
  spdlog::info("auth: signed in email={} org={}", exchanged.user.email, org.value_or("<none>"));
  AuthView view;
  view.user = exchanged.user;
  view.org_id = org;
  // Without an organization the session is stored all the same, and the view asks for one instead
  // of showing a finished sign-in.
  view.state = org ? SignInState::SignedIn : SignInState::NeedsOrganization;
  state->publish_view(std::move(view));
  // Sending the current value plus one gives watchers a changed value even when the same user
  // signs in again.
  state->session_changes.sender.send(state->session_changes.sender.borrow() + 1);
  co_return std::expected<void, SignInError>{};
}

// The message is a view, so it must point to text that outlives the coroutines passing it along;
// the answers below use string literals.
struct Answer {
  int status;
  std::string_view message;
};

constexpr Answer kSignedIn{200, "Signed in. You can close this tab and return to Rovedizi."};
constexpr Answer kInvalidLink{400, "Invalid or expired sign-in link. Start again from Rovedizi."};
constexpr Answer kNotFound{404, "Not found."};
constexpr Answer kCanceled{409,
                           "This sign-in was canceled. Start again from Rovedizi if you still want "
                           "to enable sync."};
constexpr Answer kExchangeFailed{502,
                                 "Sign-in failed during token exchange — check the Rovedizi logs."};

// Settles one callback request. The order matters: the path and both parameters are checked before
// the state is taken, so a stray request such as one for an icon cannot use up a pending sign-in.
asio::awaitable<Answer> answer_for(AuthStatePtr state, util::http::CallbackRequest request) {
  if (util::utf8_lossy(request.path) != "/callback") co_return kNotFound;
  std::optional<std::string> sign_in_state = request.param("state");
  std::optional<std::string> code = request.param("code");
  // Without a code the state stays pending for the real callback; an empty one is tried.
  if (!sign_in_state || !code) co_return kInvalidLink;
  // The state is gone from here on, even if the exchange then fails. Loading the same callback
  // page again therefore gets the 400 answer and not a second exchange.
  auto [pending, generation] = take_pending_state(*state, *sign_in_state);
  if (!pending) co_return kInvalidLink;
  auto exchanging = exchange_code(state, *code);
  auto exchanged = co_await std::move(exchanging);
  if (!exchanged) {
    spdlog::warn("auth: loopback code exchange failed error={}", to_string(exchanged.error()));
    co_return kExchangeFailed;
  }
  auto finishing = finish_sign_in(state, std::move(*exchanged), generation);
  auto finished = co_await std::move(finishing);
  // The tokens were obtained, but the sign-in was canceled in the meantime, which the browser is
  // told with 409 and not as a failed exchange.
  if (!finished) {
    spdlog::info("auth: discarded canceled callback exchange error={}",
                 to_string(finished.error()));
    co_return kCanceled;
  }
  co_return kSignedIn;
}

// What a failed read of the request head is logged as: the head's time running out is "header
// read", any other failure its own.
std::string head_failure(const util::http::CallbackIoError& error) {
  if (error.what == util::http::CallbackIoError::Case::TimedOut) return "header read";
  return to_string(error);
}

// One browser's visit, on a task of its own so a slow one holds up no other.
asio::awaitable<void> serve_sign_in_callback(std::weak_ptr<AuthState> weak,
                                             util::http::CallbackConnection connection) {
  auto reading = connection.read_raw_head();
  const auto read = co_await std::move(reading);
  if (!read) {
    spdlog::debug("auth: callback connection failed error={}", head_failure(read.error()));
    co_return;
  }
  // Locked only after the head has been read, so a browser that connects and sends nothing does
  // not keep AuthState alive while it is waited for.
  auto state = weak.lock();
  if (!state) co_return;
  auto answering = answer_for(state, connection.request());
  const Answer answer = co_await std::move(answering);
  auto page = callback_page(answer.status, answer.message);
  auto replying = connection.reply(std::move(page));
  const auto replied = co_await std::move(replying);
  // A reply that cannot be delivered is only logged: the sign-in was settled before the page was
  // sent, and its result stands.
  if (!replied)
    spdlog::debug("auth: callback connection failed error={}", to_string(replied.error()));
}

// This coroutine's frame holds the listener's shared pointer and so keeps it open; the loop ends
// when accept gives no connection or AuthState is gone.
asio::awaitable<void> accept_sign_in_callbacks(std::weak_ptr<AuthState> weak,
                                               std::shared_ptr<util::http::CallbackServer> server) {
  for (;;) {
    auto accepting = server->accept();
    auto connection = co_await std::move(accepting);
    if (!connection) break;
    auto state = weak.lock();
    // The strong reference lives for one round of the loop only, so the next wait in accept does
    // not prolong the life of AuthState.
    if (!state) break;
    state->callback_tasks.spawn(serve_sign_in_callback(weak, std::move(*connection)),
                                "sign-in callback connection");
  }
  // The port is forgotten with its listener: a later sign-in binds anew.
  if (auto state = weak.lock()) {
    state->callback_port.reset();
    state->stop_listener = nullptr;
  }
}

}  // namespace

// The nested read and listener errors are optional, so each is tested before use and adds nothing
// when absent. The final return serves a value that no case handles.
std::string to_string(const SignInError& error) {
  using Case = SignInError::Case;
  switch (error.what) {
    case Case::EdgeUnreachable:
      return "the edge is unreachable: " + error.detail;
    case Case::ExchangeFailed:
      return "sign-in failed during token exchange (" + std::to_string(error.status) +
             ") — the code may have expired; start again";
    case Case::MalformedExchange:
      return "malformed exchange response: " +
             (error.read ? to_string(*error.read) : std::string());
    case Case::Canceled:
      return "sign-in was canceled — start again from Rovedizi";
    case Case::CallbackBindFailed:
      return "sign-in callback bind failed: " +
             (error.listener ? to_string(*error.listener) : std::string());
    case Case::CallbackNoAddress:
      return "sign-in callback addr: " +
             (error.listener ? to_string(*error.listener) : std::string());
    case Case::InvalidCode:
      return "invalid or expired sign-in code — start sign-in again and paste the full code";
  }
  return {};
}

// A listener without a local address has a case of its own; any other kind of failure is reported
// as a failed bind. The original error goes along for to_string.
SignInError callback_listen_error(util::http::CallbackOpenError error) {
  const auto what = error.kind == util::http::CallbackOpenError::Kind::NoLocalAddress
                        ? SignInError::Case::CallbackNoAddress
                        : SignInError::Case::CallbackBindFailed;
  return SignInError{what, {}, 0, std::nullopt, std::move(error)};
}

// The message is put into the page as HTML, without conversion, so it has to be text that is
// already fit for markup.
util::http::CallbackReply callback_page(int status, std::string_view message) {
  std::string body = "<html><body style='font-family:sans-serif;padding:2rem'>";
  body += message;
  body += "</body></html>";
  return util::http::CallbackReply{static_cast<unsigned>(status),
                                   {{"content-type", "text/html; charset=utf-8"},
                                    {"content-length", ""},
                                    {"connection", "close"}},
                                   std::move(body)};
}

std::string authorize_url(AuthState& state, std::string_view redirect_uri) {
  std::string sign_in_state = util::new_uuid();
  purge_old_states(state);
  // Recorded before the URL is handed out, so a callback cannot arrive ahead of its entry. The
  // time stored here is what the 900 s are counted from.
  state.pending_states[sign_in_state] = Clock::now();
  // Trailing slashes are trimmed from a copy, so a base with or without them leads to the same
  // single slash before the path.
  std::string base = state.config().identity_api_base;
  while (!base.empty() && base.back() == '/') base.pop_back();
  // The redirect address is percent-encoded because its colons and slashes stand inside a query
  // value; the state is a UUID of hex digits and hyphens and needs no encoding.
  return base + "/user_management/authorize?response_type=code&client_id=" +
         util::percent_encode(state.config().client_id.value_or("")) +
         "&redirect_uri=" + util::percent_encode(redirect_uri) +
         "&provider=authkit&state=" + sign_in_state;
}

// Erasing is both the lookup and the removal, so a state works once: a second call with it gives
// false. The generation is read in the same step, before the caller waits for the exchange; read
// later, it would already include a cancellation that happened during the wait and hide it.
std::pair<bool, std::uint64_t> take_pending_state(AuthState& state,
                                                  const std::string& sign_in_state) {
  purge_old_states(state);
  const bool pending = state.pending_states.erase(sign_in_state) > 0;
  return {pending, state.generation};
}

asio::awaitable<std::expected<std::string, SignInError>> start_loopback_sign_in(
    AuthStatePtr state) {
  // The guard is held to the end of the coroutine, so two sign-ins started together cannot both
  // find no port and open two listeners.
  auto locking = state->callback_lock.lock();
  auto guard = co_await std::move(locking);
  // A port that is set means a listener is already running, and a further sign-in shares it with a
  // new state of its own.
  if (!state->callback_port) {
    // Without a configured port, 0 lets the system choose a free one, which is why the port is
    // read back from the server below.
    auto opened = util::http::CallbackServer::open(state->executor(), "127.0.0.1",
                                                   state->config().callback_port.value_or(0));
    if (!opened) co_return std::unexpected(callback_listen_error(opened.error()));
    auto server = std::move(*opened);
    state->callback_port = server->port();
    // The weak pointer leaves the listener's lifetime to the accept task: once that task has
    // ended, calling this does nothing.
    state->stop_listener = [weak = std::weak_ptr<util::http::CallbackServer>(server)] {
      if (auto held = weak.lock()) held->close();
    };
    // The task lives in callback_tasks, a part of AuthState, so a strong pointer in it would let
    // the state keep itself alive.
    state->callback_tasks.spawn(accept_sign_in_callbacks(std::weak_ptr<AuthState>(state), server),
                                "sign-in callback listener");
    spdlog::info("auth: sign-in callback listening port={}", *state->callback_port);
  }
  // The path has to match the one answer_for accepts, and the port is the one really bound.
  co_return authorize_url(
      *state, "http://127.0.0.1:" + std::to_string(*state->callback_port) + "/callback");
}

// For a machine whose browser cannot reach a loopback listener: the redirect goes to the edge
// instead, no port is opened, and the sign-in is completed through complete_pasted_sign_in.
std::string headless_sign_in_url(AuthState& state) {
  return authorize_url(state, edge_route(state.config().edge_url, "/auth/cli/callback"));
}

// Expects the state and the code joined by a dot. The split is at the first dot, which a UUID
// cannot contain, so "abc.x.y" gives the state "abc" and the code "x.y"; "abc", ".x" and "abc."
// are refused before any pending state is touched.
asio::awaitable<std::expected<void, SignInError>> complete_pasted_sign_in(AuthStatePtr state,
                                                                          std::string pasted) {
  const std::string text(util::trim_ascii(pasted));
  const auto dot = text.find('.');
  if (dot == std::string::npos || dot == 0 || dot + 1 == text.size()) {
    co_return std::unexpected(SignInError{SignInError::Case::InvalidCode, {}, {}});
  }
  // As with the browser's callback, the state is used up before the exchange, so a failed exchange
  // means starting over with a new URL.
  auto [pending, generation] = take_pending_state(*state, text.substr(0, dot));
  if (!pending) co_return std::unexpected(SignInError{SignInError::Case::InvalidCode, {}, {}});
  auto exchanging = exchange_code(state, text.substr(dot + 1));
  auto exchanged = co_await std::move(exchanging);
  if (!exchanged) co_return std::unexpected(exchanged.error());
  // Passing on the generation noted above lets a sign-out during the exchange cancel a pasted
  // sign-in as well.
  auto finishing = finish_sign_in(state, std::move(*exchanged), generation);
  co_return co_await std::move(finishing);
}

}  // namespace rovedizi::auth

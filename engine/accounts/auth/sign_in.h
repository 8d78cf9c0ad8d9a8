// Signing in to the product account: the identity provider's authorization URL, the loopback
// callback listener the browser comes back to, the pasted "state.code" of a browser elsewhere,
// and the code exchange at the edge that ends in a stored session.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

#include "engine/accounts/auth/auth_state.h"
#include "util/http/callback_server.h"

namespace rovedizi::auth {

// Why a sign-in did not finish. `detail` is the HTTP client's reason; `status` the edge's
// refusal of the code exchange; `read` why the exchange's reply could not be read; `listener`
// why the callback listener could not listen.
struct SignInError {
  enum class Case {
    EdgeUnreachable,     // "the edge is unreachable: " + detail
    ExchangeFailed,      // "sign-in failed during token exchange (<status>) — the code may
                         // have expired; start again"
    MalformedExchange,   // "malformed exchange response: " + read
    Canceled,            // "sign-in was canceled — start again from Rovedizi"
    CallbackBindFailed,  // "sign-in callback bind failed: " + listener
    CallbackNoAddress,   // "sign-in callback addr: " + listener
    InvalidCode,         // "invalid or expired sign-in code — start sign-in again and paste the
                         // full code"
  };
  Case what;
  std::string detail;
  long status = 0;
  std::optional<ReadError> read = std::nullopt;
  std::optional<util::http::CallbackOpenError> listener = std::nullopt;
};
// Every text of a SignInError.
std::string to_string(const SignInError& error);

// Why the loopback listener could not be had: its bind failed, or its bound address could not be
// read.
SignInError callback_listen_error(util::http::CallbackOpenError error);

// Makes and records a new sign-in state and returns the authorization URL for `redirect_uri`.
std::string authorize_url(AuthState& state, std::string_view redirect_uri);
// Whether `sign_in_state` was pending (it is used up either way), and the sign-in generation.
std::pair<bool, std::uint64_t> take_pending_state(AuthState& state,
                                                  const std::string& sign_in_state);

// Starts (or reuses) the loopback listener and returns the URL that comes back to it.
boost::asio::awaitable<std::expected<std::string, SignInError>> start_loopback_sign_in(
    AuthStatePtr state);
// The URL whose redirect is the edge's page that shows a code to paste.
std::string headless_sign_in_url(AuthState& state);
// Completes a sign-in from the pasted "state.code".
boost::asio::awaitable<std::expected<void, SignInError>> complete_pasted_sign_in(
    AuthStatePtr state, std::string pasted);

// One answer of the loopback listener: the status and the page around `message`. Exposed for
// tests of the page texts.
util::http::CallbackReply callback_page(int status, std::string_view message);

}  // namespace rovedizi::auth

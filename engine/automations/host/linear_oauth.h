#pragma once

// The Linear connection: a pasted API key or an OAuth sign-in in the browser (PKCE S256, a
// loopback callback at /linear/callback), the token handed to every Linear call (refreshed when
// fewer than 300 seconds remain), revocation on disconnect, and the methods the application
// calls. The connection lives under "_integrations"/"linear" in the automation secrets
// (owner-only) and is never logged. Endpoints are settings: ROVEDIZI_LINEAR_API_URL (with
// /oauth/token and /oauth/revoke under it), ROVEDIZI_LINEAR_AUTHORIZE_URL, and the client id,
// a build setting that ROVEDIZI_LINEAR_CLIENT_ID replaces.

#include <chrono>
#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/json/value.hpp>

#include "engine/automations/defs_file.h"
#include "engine/automations/host/host.h"
#include "engine/automations/host/linear_error.h"
#include "util/http/callback_server.h"

namespace rovedizi::automations::linear_oauth {

using Connection = std::map<std::string, std::string>;

// The connection record stored under "_integrations" and the name.
std::optional<Connection> integration_secret(const Secrets& secrets, std::string_view name);
// Replaces (or, when empty, removes) the record; StoreFailed with the write error's text on
// failure. Blocking.
std::expected<void, linear::LinearError> set_integration_secret(AutomationHost& host,
                                                                const std::string& name,
                                                                const Connection& connection);

std::string client_id();
// ROVEDIZI_LINEAR_REDIRECT_PORT when it reads as a 16-bit decimal number ("+" allowed), else
// 41872.
std::uint16_t redirect_port(const std::optional<std::string>& setting);
// 32 random bytes as base64url without padding (43 characters).
std::string random_url_token();
std::string authorize_url(const std::string& client_id, const std::string& redirect_uri,
                          const std::string& state, const std::string& challenge);

struct TokenReply {
  std::string access;
  std::optional<std::string> refresh;
  Instant expiresAt{};
};
// When a token issued at `now` with the reply's expires_in expires: 86399 s when it is absent
// or no 64-bit integer; a value further from now than ten years counts as ten years.
Instant token_expiry(Instant now, const boost::json::value* expires_in);
// POSTs the form to the token endpoint (30 s).
boost::asio::awaitable<std::expected<TokenReply, linear::LinearError>> exchange_code(
    std::vector<std::pair<std::string, std::string>> fields, Instant now);
// The signed-in user's name, else email, else "Linear".
boost::asio::awaitable<std::expected<std::string, linear::LinearError>> viewer(
    std::string authorization);
// The Authorization value for Linear: the stored key, or "Bearer " and the access token,
// refreshed under the host's refresh lock when it expires within 300 seconds.
boost::asio::awaitable<std::expected<std::string, linear::LinearError>> access_token(
    AutomationHostPtr host);
// POSTs the token to the revoke endpoint (15 s); the outcome is ignored.
boost::asio::awaitable<void> revoke(std::string token);

std::string success_page();
std::string failure_page(std::string_view message);

// What the callback server answers one request with, and what it does next.
struct CallbackAnswer {
  enum class Next { Wait, Fail, Code } next = Next::Wait;
  unsigned status = 404;  // 200, 400 or 404
  std::string body;
  std::string text;  // Linear's reason for the failure, or the code
};
// An `error` ends the sign-in only with the expected state: any other page the browser opens
// gets the out-of-date answer and the sign-in keeps waiting.
CallbackAnswer callback_answer(const util::http::CallbackRequest& request,
                               std::string_view expected_state);

// The methods.
boost::asio::awaitable<std::expected<std::string, linear::LinearError>> connect_integration(
    AutomationHostPtr host, std::string name, std::string api_key);
boost::asio::awaitable<std::expected<void, linear::LinearError>> disconnect_integration(
    AutomationHostPtr host, std::string name);
// The authorize URL; binds the callback listener and starts waiting for the browser.
boost::asio::awaitable<std::expected<std::string, linear::LinearError>> start_integration_login(
    AutomationHostPtr host, std::string name);
// {"state": ...} with "user" when done and "message" when failed.
boost::json::value poll_integration_login(AutomationHost& host, bool cancel);
boost::asio::awaitable<std::expected<boost::json::value, linear::LinearError>> list_linear_teams(
    AutomationHostPtr host);

}  // namespace rovedizi::automations::linear_oauth

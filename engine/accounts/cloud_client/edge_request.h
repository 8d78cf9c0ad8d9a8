// The engine's one way to the edge server's Cloud and vault routes: the route inside the
// signed-in organization, the product access token as bearer, and every refusal turned into
// the one sentence the application shows.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/json/object.hpp>
#include <boost/system/error_code.hpp>

#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "engine/accounts/auth/auth_state.h"
#include "engine/accounts/auth/edge_http.h"

namespace rovedizi::cloud_client {

inline constexpr std::string_view kSignInSentence =
    "Cloud needs a signed-in Rovedizi account with sync on. Sign in from Settings → Account.";

// The edge client of one RPC call.
struct CloudClient {
  std::string edge_url;
  std::string org_id;
  auth::AuthStatePtr auth;
};

struct EdgeRequest {
  std::optional<boost::json::object> body;
  std::string method = "GET";
  CloudClient client;
  std::vector<std::string> segments;
  std::vector<std::pair<std::string, std::string>> query;
  std::string action;
};

struct Refused {
  std::string message;
  long status = 0;
};
// Why an edge request could not be made or got no usable answer. The token getter's and the
// sender's errors are kept whole; every text is written by `to_string`.
struct Failed {
  enum class Case {
    SignedOut,    // kSignInSentence
    MalformedId,  // "malformed <subject>"
    InvalidUrl,   // "invalid edge url", then ": " and the URL reader's error when it gave one
    DotSegment,   // "<subject>: a route segment may not be \".\" or \"..\""
    NoToken,      // "Couldn't refresh your Rovedizi session: <the token error's message>"
    CutOff,       // "<subject>: the reply was cut off: <detail>: <the send failure's text>"
    Unreachable,  // "Couldn't reach Rovedizi's servers: <detail>: <the send failure's text>"
    Refusal,      // the refusal's sentence (`detail`) of a reply with `status`
  };
  Case what = Case::SignedOut;
  // MalformedId: the field's name; DotSegment, CutOff, Unreachable: the action.
  std::string subject;
  // CutOff, Unreachable: the edge's origin; Refusal: the refusal's sentence.
  std::string detail;
  long status = 0;                            // Refusal
  boost::system::error_code url_error;        // InvalidUrl
  std::optional<auth::AuthTokenError> token;  // NoToken
  std::optional<auth::SendFailure> send;      // CutOff, Unreachable

  static Failed of(Case what, std::string subject = {}, std::string detail = {});
  static Failed no_token(auth::AuthTokenError error);
  static Failed unsent(Case what, std::string subject, std::string origin,
                       auth::SendFailure failure);
  static Failed refusal(std::string sentence, long status);
  static Failed invalid_url(boost::system::error_code error = {});
};
// Every text of a Failed.
std::string to_string(const Failed& failed);

// The reply body (2xx), a refusal callers may treat as "not there", or a failure.
using EdgeOutcome = std::variant<std::string, Refused, Failed>;

// The message of a non-body outcome.
std::string outcome_message(const EdgeOutcome& outcome);

std::expected<CloudClient, Failed> require_session(const std::optional<CloudClient>& client);
// 1 to 128 ASCII letters, digits, "-" or "_"; else "malformed " + name.
std::expected<void, Failed> validate_id(std::string_view value, std::string_view name);

// The URL of a request: the base's path, the root, the organization, the rest, each segment
// percent-encoded; the query form-encoded. A segment "." or ".." would move the request to
// another route, so it fails the request (DotSegment) instead.
std::expected<std::string, Failed> request_url(const EdgeRequest& request);
// The sentence of a 2xx reply that does not read: "{action}: unexpected reply from Rovedizi's
// servers ({why})".
std::string unexpected_reply(std::string_view action, std::string_view why);

boost::asio::awaitable<EdgeOutcome> edge_request(EdgeRequest request);

// The client of one call: none unless sync is on (`synced`), a session is stored and the live
// state is signed in with a non-blank organization.
std::optional<CloudClient> build_cloud_client(const auth::AuthStatePtr& auth, bool synced);

}  // namespace rovedizi::cloud_client

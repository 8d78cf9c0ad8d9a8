#pragma once

// What every edge server request of the document host and the chat sync rooms shares: the edge
// session token for one request, and a failed request's error, kept as a value, with the text it
// is logged or answered with. That text names the edge's origin only: a URL's path (chat and
// blob names) and query (tokens) never appear in it.
//
// Pure helpers, except `edge_failure` and `edge_error_text`, which report a failure for want of
// file descriptors to the process-wide sync budget (sync/budget). Thread-safe.

#include <chrono>
#include <expected>
#include <functional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "sync/chat_room/chat_client_error.h"
#include "util/http/types.h"

namespace rovedizi::dochost {

// The product account's source of edge session tokens: each call answers one token (never
// logged) or why there is none ("signed out", or a temporary failure).
using EdgeTokens =
    std::function<boost::asio::awaitable<std::expected<std::string, sync::ChatClientError>>()>;

// Asks the source for a token and awaits it; the source's error as it is.
boost::asio::awaitable<std::expected<std::string, sync::ChatClientError>> edge_token(
    EdgeTokens tokens);

// A request to `url` that got no answer: the HTTP client's failure, kept whole, and the URL it
// was sent to (never shown: the text names its origin only).
struct EdgeFailure {
  util::http::Failure failure;
  std::string url;
};

// The URL's origin ("null" for a URL without one), ": " and the client's description with every
// form of the URL in it replaced by the origin; the description alone when `url` is empty.
std::string to_string(const EdgeFailure& failure);

// The failure of a request to `url` as a value. A failure for want of file descriptors (ENFILE,
// EMFILE) pauses sync admissions for 2 s first.
EdgeFailure edge_failure(util::http::Failure failure, std::string url);

// The text of a request to `url` that got no answer: `to_string` of its `edge_failure`.
std::string edge_error_text(const util::http::Failure& failure, std::string_view url);

// Gives an edge request of the document host (its chat sync rooms' included) the host's limits
// where the request sets none of its own: 15 s to connect and 30 s for the whole exchange, so an
// edge server that stalls never holds a request, or the sync admission it took, for good.
void limit_edge_request(util::http::Request& request);

// The edge base with its trailing "/" characters removed.
std::string edge_base_trimmed(std::string_view edge_base);

}  // namespace rovedizi::dochost

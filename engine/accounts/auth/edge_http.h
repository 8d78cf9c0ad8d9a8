// The account calls' requests to the edge server: JSON bodies, a 15-second limit per request,
// and failure texts without the URL's path or query.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "util/http/types.h"

namespace rovedizi::auth {

// The edge base with trailing "/" removed, then the route.
std::string edge_route(std::string_view base, std::string_view route);

// Why a request got no answer: the client's error text with the request's URL taken out (its
// path and query never appear), and whether the reply body was cut off.
struct SendFailure {
  std::string text;
  bool cut_off = false;
};

// scheme://host of `url`, with ":port" when the port is not the scheme's default.
std::string url_origin(std::string_view url);

// Whether a request names this engine in its User-Agent; the Cloud and vault client's requests
// carry none.
enum class EdgeAgent { Named, None };

// Sends `method` to `url` with an optional JSON body and bearer, within `limit` for the whole
// exchange and without following redirects; any status is an answer.
boost::asio::awaitable<std::expected<util::http::Response, SendFailure>> edge_send(
    std::string method, std::string url, std::optional<std::string> body,
    std::optional<std::string> bearer, std::chrono::milliseconds limit = std::chrono::seconds(15),
    EdgeAgent agent = EdgeAgent::Named);

}  // namespace rovedizi::auth

#include "engine/accounts/auth/edge_http.h"

#include <boost/asio/this_coro.hpp>

#include "util/http/client.h"
#include "util/http/http_client.h"

namespace rovedizi::auth {

std::string url_origin(std::string_view url) {
  return util::http::url_origin(url).value_or("the edge");
}

std::string edge_route(std::string_view base, std::string_view route) {
  std::string out(base);
  while (!out.empty() && out.back() == '/') out.pop_back();
  out += route;
  return out;
}

boost::asio::awaitable<std::expected<util::http::Response, SendFailure>> edge_send(
    std::string method, std::string url, std::optional<std::string> body,
    std::optional<std::string> bearer, std::chrono::milliseconds limit, EdgeAgent agent) {
  util::http::Request request;
  request.method = std::move(method);
  request.url = url;
  if (body) {
    request.headers.emplace_back("content-type", "application/json");
    request.body = std::move(body);
  }
  if (bearer) request.headers.emplace_back("authorization", "Bearer " + *bearer);
  // A 3xx is an answer like any other status: nothing is followed.
  request.max_redirects = 0;
  request.total_timeout = limit;
  request.max_body_bytes = 64 * 1024 * 1024;
  if (agent == EdgeAgent::None) request.user_agent.emplace();
  // On the caller's own context: no hop to another thread and back, and the context's one
  // connection cache, so the next request to the edge goes over the same connection.
  auto driver = util::http::shared_driver(co_await boost::asio::this_coro::executor);
  auto sending = util::http::send(std::move(driver), std::move(request));
  auto sent = co_await std::move(sending);
  if (!sent) {
    co_return std::unexpected(SendFailure{
        util::http::origin_only(sent.error().message, url, url_origin(url)),
        sent.error().kind == util::http::Failure::Kind::TooLarge || sent.error().after_head});
  }
  co_return std::move(*sent);
}

}  // namespace rovedizi::auth

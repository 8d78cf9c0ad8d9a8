#include "engine/auth/edge_http.h"

#include <boost/url/parse.hpp>

#include "util/http/client.h"

namespace rovedizi::auth {

namespace {

// The client's error text with every form of the URL replaced by its origin.
std::string without_url(std::string text, std::string_view url) {
  const std::string origin = url_origin(url);
  for (const std::string& form : {std::string(url), util::http::loggable_url(url)}) {
    if (form.empty() || form == origin) continue;
    for (auto at = text.find(form); at != std::string::npos;
         at = text.find(form, at + origin.size())) {
      text.replace(at, form.size(), origin);
    }
  }
  return text;
}

}  // namespace

std::string url_origin(std::string_view url) {
  auto parsed = boost::urls::parse_uri(url);
  if (!parsed) return "the edge";
  std::string out = std::string(parsed->scheme()) + "://" + std::string(parsed->encoded_host());
  if (parsed->has_port()) {
    const auto port = parsed->port_number();
    const bool default_port =
        (parsed->scheme() == "https" && port == 443) || (parsed->scheme() == "http" && port == 80);
    if (!default_port) out += ":" + std::string(parsed->port());
  }
  return out;
}

std::string edge_route(std::string_view base, std::string_view route) {
  std::string out(base);
  while (!out.empty() && out.back() == '/') out.pop_back();
  out += route;
  return out;
}

boost::asio::awaitable<std::expected<util::http::Response, SendFailure>> edge_send(
    std::string method, std::string url, std::optional<std::string> body,
    std::optional<std::string> bearer, std::chrono::milliseconds limit) {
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
  util::http::Options options;
  auto sending = util::http::send(std::move(request), std::move(options));
  auto sent = co_await std::move(sending);
  if (!sent) {
    co_return std::unexpected(
        SendFailure{without_url(sent.error().message, url),
                    sent.error().kind == util::http::Failure::Kind::TooLarge});
  }
  co_return std::move(*sent);
}

}  // namespace rovedizi::auth

/*
 * Builds the host's edge requests and their failures: fills in missing limits, and turns a failure
 * into text only when asked, so the kept value still holds the full URL.
 */
#include "engine/chats/dochost/edge_http.h"

#include "sync/budget/sync_budget.h"
#include "util/http/client.h"

namespace rovedizi::dochost {

boost::asio::awaitable<std::expected<std::string, sync::ChatClientError>> edge_token(
    EdgeTokens tokens) {
  auto asking = tokens();
  co_return co_await std::move(asking);
}

std::string to_string(const EdgeFailure& failure) {
  if (failure.url.empty()) return failure.failure.message;
  const std::string origin = util::http::url_origin(failure.url).value_or("null");
  return origin + ": " + util::http::origin_only(failure.failure.message, failure.url, origin);
}

EdgeFailure edge_failure(util::http::Failure failure, std::string url) {
  // Must come before the return, which moves `failure` away.
  sync::budget::SyncBudget::global().pause_on_fd_exhaustion(failure.os_errno);
  return {std::move(failure), std::move(url)};
}

std::string edge_error_text(const util::http::Failure& failure, std::string_view url) {
  return to_string(edge_failure(failure, std::string(url)));
}

void limit_edge_request(util::http::Request& request) {
  // Each limit is checked by itself: a request with a 60 s total and no connect limit gets 15 s to
  // connect and keeps its 60 s.
  if (!request.connect_timeout) request.connect_timeout = std::chrono::seconds(15);
  if (!request.total_timeout) request.total_timeout = std::chrono::seconds(30);
}

std::string edge_base_trimmed(std::string_view edge_base) {
  // "a//" becomes "a"; a base of slashes alone ends up empty, where the loop's first test stops
  // it.
  std::string out(edge_base);
  while (!out.empty() && out.back() == '/') out.pop_back();
  return out;
}

}  // namespace rovedizi::dochost

#include "engine/chats/dochost/edge_http.h"

#include "sync/budget/sync_budget.h"
#include "util/http/client.h"

namespace rovedizi::dochost {

boost::asio::awaitable<std::expected<std::string, sync::ChatClientError>> edge_token(
    EdgeTokens tokens) {
  auto asking = tokens();
  co_return co_await std::move(asking);
}

std::string edge_error_text(const util::http::Failure& failure, std::string_view url) {
  sync::budget::SyncBudget::global().pause_on_fd_exhaustion(failure.os_errno);
  if (url.empty()) return failure.message;
  const std::string origin = util::http::url_origin(url).value_or("null");
  return origin + ": " + util::http::origin_only(failure.message, url, origin);
}

std::string edge_base_trimmed(std::string_view edge_base) {
  std::string out(edge_base);
  while (!out.empty() && out.back() == '/') out.pop_back();
  return out;
}

}  // namespace rovedizi::dochost

/*
 * Records a nudge as a stored job and reports whether that succeeded, which decides the
 * acknowledgement; separately, maps the account's token result to the errors edge clients
 * understand.
 */
#include "engine/core/assembly/sync_nudges.h"

#include <spdlog/spdlog.h>

#include "engine/accounts/auth/refresh.h"

namespace rovedizi::engine {

store::StoreResult<void> chat_wake(store::DocsStore& store, std::string_view chat_id) {
  return store.enqueue_job(chat_id, chat_id == "*" ? "reconcile" : "wake");
}

bool NudgeHandler::operator()(std::string_view chat_id) const {
  auto recorded = chat_wake(*store_, chat_id);
  if (recorded) return true;
  spdlog::warn("nudge: durable admission failed; withholding ACK chat={} err={}", chat_id,
               recorded.error().message());
  return false;
}

boost::asio::awaitable<std::expected<std::string, sync::edge::AccessTokenError>>
EdgeTokenSource::token() const {
  using sync::edge::AccessTokenError;
  auto getting = auth::access_token(auth_);
  auto token = co_await std::move(getting);
  if (token) co_return std::move(*token);
  // Being signed out keeps its own error kind; other failures count as temporary and carry their
  // detail along.
  if (token.error().signed_out()) co_return std::unexpected(AccessTokenError::signed_out());
  co_return std::unexpected(AccessTokenError::temporarily_unavailable(token.error().detail()));
}

}  // namespace rovedizi::engine

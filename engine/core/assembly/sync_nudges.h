// The glue the core hands to the edge clients: a nudge for a chat becomes a durable sync job in
// the documents store before it may be acknowledged, and the edge token source through which
// every edge client asks the product-account state for an access token.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <expected>
#include <memory>
#include <string>
#include <string_view>

#include "engine/accounts/auth/auth_state.h"
#include "store/docs_store.h"
#include "sync/edge/access_token_error.h"
#include "util/watch.h"

namespace rovedizi::engine {

// Records the sync job of a chat: "reconcile" for "*", "wake" for any other id. Blocking.
store::StoreResult<void> chat_wake(store::DocsStore& store, std::string_view chat_id);

// Called by an edge client for a nudged chat: true when the nudge may be acknowledged (its job
// is recorded); false, with the warning "nudge: durable admission failed; withholding ACK",
// when the store refused it. Blocking; safe from any thread (the store serialises the write).
class NudgeHandler {
 public:
  explicit NudgeHandler(std::shared_ptr<store::DocsStore> store) : store_(std::move(store)) {}
  bool operator()(std::string_view chat_id) const;

 private:
  std::shared_ptr<store::DocsStore> store_;
};

class EdgeTokenSource {
 public:
  explicit EdgeTokenSource(auth::AuthStatePtr auth) : auth_(std::move(auth)) {}
  // An access token from the product account (refreshed when needed), or SignedOut at once,
  // without network traffic, when no user is signed in.
  boost::asio::awaitable<std::expected<std::string, sync::edge::AccessTokenError>> token() const;
  // A receiver of the sign-in state, positioned at its current version.
  util::WatchReceiver<auth::SignInState> watch() const { return auth_->sign_in(); }

 private:
  auth::AuthStatePtr auth_;
};

}  // namespace rovedizi::engine

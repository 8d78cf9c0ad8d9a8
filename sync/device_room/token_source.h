#pragma once

// What the device room asks of the product account: an access token for each room join, and
// the changes of the sign-in state (sign-ins, refreshes, organization switches, sign-outs).

#include <expected>
#include <functional>
#include <memory>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "sync/edge/access_token_error.h"

namespace rovedizi::device_room {

using AccessTokenError = sync::edge::AccessTokenError;

// Waits for the next change of the sign-in state. One waiter keeps its position between calls,
// so a change between two waits is not missed.
using AuthChanges = std::function<boost::asio::awaitable<void>()>;

// Engine-thread object.
class AccessTokenSource {
 public:
  virtual ~AccessTokenSource() = default;
  // The account's access token, SignedOut, or Unavailable with the reason.
  virtual boost::asio::awaitable<std::expected<std::string, AccessTokenError>> access_token() = 0;
  // A new waiter on the sign-in state's changes, positioned at the current state.
  virtual AuthChanges auth_changes() = 0;
};

using AccessTokenSourcePtr = std::shared_ptr<AccessTokenSource>;

}  // namespace rovedizi::device_room

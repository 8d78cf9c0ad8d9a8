// The edge access token the chat sync requests need, or the sign-in error when there is none.
#pragma once

#include <expected>
#include <optional>
#include <string>

#include "sync/chat_room/chat_client_error.h"

namespace rovedizi::sync::edge {

inline std::expected<std::string, sync::ChatClientError> token_or_signed_out(
    std::optional<std::string> token) {
  if (token) return std::move(*token);
  return std::unexpected(sync::ChatClientError::auth("signed out"));
}

}  // namespace rovedizi::sync::edge

/*
 * Turns a token failure into text; whatever is not the unavailable case reads as signed out.
 */
#include "sync/edge/access_token_error.h"

namespace rovedizi::sync::edge {

std::string to_string(const AccessTokenError& error) {
  if (const auto* unavailable =
          std::get_if<AccessTokenError::TemporarilyUnavailable>(&error.value)) {
    return "access token temporarily unavailable: " + unavailable->detail;
  }
  return "signed out";
}

}  // namespace rovedizi::sync::edge

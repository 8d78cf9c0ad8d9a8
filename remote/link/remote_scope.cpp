/*
 * Turns scope words into enum values and back by position, so kRemoteScopeWords must keep the
 * order in which RemoteScope numbers its scopes.
 */
#include "remote/link/remote_scope.h"

namespace rovedizi::remote_link {

std::optional<RemoteScope> remote_scope_from_name(std::string_view word) {
  for (std::size_t i = 0; i < kRemoteScopeWords.size(); ++i) {
    if (kRemoteScopeWords[i] == word) return static_cast<RemoteScope>(i);
  }
  return std::nullopt;
}

std::string_view remote_scope_name(RemoteScope scope) {
  return kRemoteScopeWords[static_cast<std::size_t>(scope)];
}

}  // namespace rovedizi::remote_link

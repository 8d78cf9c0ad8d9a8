#include "engine/auth/auth_handler.h"

#include <array>

namespace rovedizi::auth {

bool is_auth_method(std::string_view method) {
  static constexpr std::array<std::string_view, 8> kMethods = {
      "AuthStatus", "SignIn",    "SignInHeadless", "CompleteSignIn",
      "SignOut",    "CreateOrg", "SelectOrg",      "ListOrgs"};
  for (std::string_view m : kMethods) {
    if (m == method) return true;
  }
  return false;
}

boost::asio::awaitable<rpc::RpcReply> handle_auth(AuthStatePtr, std::string_view,
                                                  boost::json::value) {
  co_return rpc::RpcReply::error(
      rpc::RpcClientError::message("product account sign-in is not available on this engine"));
}

}  // namespace rovedizi::auth

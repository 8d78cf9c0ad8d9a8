// The product-account RPC methods, served by the deferred front before the core exists.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/json/value.hpp>

#include <string_view>

#include "engine/accounts/auth/auth_state.h"
#include "rpc/service.h"

namespace rovedizi::auth {

// AuthStatus, SignIn, SignInHeadless, CompleteSignIn, SignOut, CreateOrg, SelectOrg, ListOrgs.
bool is_auth_method(std::string_view method);

boost::asio::awaitable<rpc::RpcReply> handle_auth(AuthStatePtr state, std::string_view method,
                                                  boost::json::value params);

}  // namespace rovedizi::auth

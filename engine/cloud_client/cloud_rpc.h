// The Cloud, vault and GitHub-connect RPC methods: each reads its params, makes one request
// through the edge client (or answers its default without one) and answers one JSON value or
// one sentence.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/json/value.hpp>

#include <optional>
#include <string>

#include "engine/cloud_client/edge_request.h"
#include "rpc/service.h"

namespace rovedizi::cloud_client {

// None for a method of the Cloud set that this handler does not serve.
boost::asio::awaitable<std::optional<rpc::RpcReply>> handle_cloud_rpc(
    std::string method, boost::json::value params, std::optional<CloudClient> client);

// ListGithubRepos and ListCloudBranches, which this handler also serves.
bool is_edge_listing_method(std::string_view method);

// The Cloud status default:
// {"state":"off","awakeSessions":0,"maxAwakeSessions":0,"available":false}.
boost::json::object default_cloud_status();
// {"connections":[],"devices":[],"available":false}.
boost::json::object default_vault_status();

}  // namespace rovedizi::cloud_client

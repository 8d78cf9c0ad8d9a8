// What the Cloud method handlers and the Cloud session start share: a request on an edge route,
// the session record's reader and the repository listing.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/json/array.hpp>
#include <boost/json/object.hpp>

#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "engine/accounts/cloud_client/cloud_rpc.h"
#include "engine/accounts/cloud_client/edge_request.h"

namespace rovedizi::cloud_client {

// `method` on the edge route `segments` for `client`, named `action` in failures, with an
// optional JSON body.
EdgeRequest route(const CloudClient& client, std::string method, std::vector<std::string> segments,
                  std::string action, std::optional<boost::json::object> body = std::nullopt);

// A Cloud session record read from an edge reply's body, checked field by field.
std::expected<boost::json::object, CloudError> read_cloud_session(const std::string& body,
                                                                  std::string_view action);

// The GitHub repositories the Cloud can reach, searched by `query` when it has text.
boost::asio::awaitable<std::expected<boost::json::array, CloudError>> list_repos_via_cloud(
    std::optional<CloudClient> client, std::optional<std::string> query);

}  // namespace rovedizi::cloud_client

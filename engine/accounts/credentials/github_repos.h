// ListGithubRepos on a Cloud runner: GitHub's REST API asked directly with the device's vault
// GitHub grant, every page of the installation's repositories (at most 10 of 100).
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/json/array.hpp>
#include <boost/json/value.hpp>

#include <expected>
#include <optional>
#include <string>
#include <variant>

#include "engine/accounts/credentials/state.h"

namespace rovedizi::credentials {

struct Unauthorized {};
// One GitHub REST GET with the bearer: the JSON body, Unauthorized (401) or an error text.
boost::asio::awaitable<std::variant<boost::json::value, Unauthorized, std::string>> github_get(
    std::string url, std::string token);

// The repositories in the wire form ({fullName, cloneUrl, defaultBranch, private,
// description?, pushedAt}), narrowed by `query`, newest push first; or the error text.
boost::asio::awaitable<std::expected<boost::json::array, std::string>> list_github_repos(
    CredentialsStatePtr state, std::optional<std::string> query);

}  // namespace rovedizi::credentials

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

// Why GitHub's repositories could not be listed. `detail` is the HTTP client's reason (the
// URL's path and query taken out) or the JSON reader's; `status` the refused reply's; `vault`
// why the vault gave no grant.
struct GithubReposError {
  enum class Case {
    NotConnected,      // the device has no GitHub grant
    VaultUnreachable,  // the vault gave no grant: vault, kept whole
    Rejected,          // GitHub refused the grant's token (401)
    Unreachable,       // no answer from GitHub: detail
    Failed,            // GitHub answered with another non-success status
    Malformed,         // the answer is not JSON: detail
  };
  Case what;
  std::string detail;  // Unreachable, Malformed
  long status = 0;
  std::optional<Unavailable> vault;  // VaultUnreachable
};
// Every text of a GithubReposError: "github_not_connected: GitHub isn't connected for this
// device — connect it in Settings → Cloud", "Couldn't reach the credential vault: " + the vault's
// reason, "GitHub rejected this device's token — reconnect GitHub in Settings → Cloud", "GitHub is
// unreachable: " + detail, "GitHub request failed (<status>)", "malformed GitHub reply: " +
// detail.
std::string to_string(const GithubReposError& error);

struct Unauthorized {};
// One GitHub REST GET with the bearer: the JSON body, Unauthorized (401) or why it failed
// (Unreachable, Failed or Malformed).
boost::asio::awaitable<std::variant<boost::json::value, Unauthorized, GithubReposError>> github_get(
    std::string url, std::string token);

// The repositories in the wire form ({fullName, cloneUrl, defaultBranch, private,
// description?, pushedAt}), narrowed by `query`, newest push first.
boost::asio::awaitable<std::expected<boost::json::array, GithubReposError>> list_github_repos(
    CredentialsStatePtr state, std::optional<std::string> query);

}  // namespace rovedizi::credentials

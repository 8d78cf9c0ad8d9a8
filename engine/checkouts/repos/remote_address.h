#pragma once

// Readers of git remote addresses. Pure and thread-safe.

#include <optional>
#include <string>
#include <string_view>

namespace rovedizi::repos {

// GitHub's public web host, the one host `github_owner_repo` accepts.
inline constexpr std::string_view kGithubWebHost = "github.com";

struct RemoteRef {
  std::string host;   // ASCII lower case
  std::string owner;  // as written
  std::string repo;   // as written, without a final ".git"
  bool operator==(const RemoteRef&) const = default;
};

// Reads "scheme://[user@]host[:port]/owner/repo[.git]" (https, http or ssh) and the scp-like
// "[user@]host:owner/repo[.git]"; nothing for any other shape.
std::optional<RemoteRef> parse_github_remote(std::string_view address);

struct OwnerRepo {
  std::string owner;
  std::string repo;
  bool operator==(const OwnerRepo&) const = default;
};

// The rest of `address`, trimmed of white space, after the first of GitHub's four prefixes
// ("https://" + host + "/", "http://" + host + "/", "ssh://git@" + host + "/", "git@" + host +
// ":"), compared exactly; nothing when none begins it. A view into `address`.
std::optional<std::string_view> after_github_prefix(std::string_view address);

// Owner and name when the address is one of GitHub's four forms (https://, http://,
// ssh://git@, git@host:); the owner holds only ASCII letters, digits, "-" and "_", the name
// also ".". Case-sensitive prefixes.
std::optional<OwnerRepo> github_owner_repo(std::string_view address);

// The identity two clone addresses share when they name the same repository:
// "host/owner/name" in lower case for a recognised remote, otherwise the address without its
// scheme, user, trailing "/" and ".git", lower-cased.
std::string remote_identity(std::string_view url);

}  // namespace rovedizi::repos

// The GitHub grant where git and gh look: git's credential store in `cloud/git-credentials`
// named as the GitHub host's helper in the global configuration, and gh's hosts file, written
// only while it carries the engine's marker line. Removed again when GitHub is not connected.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "engine/accounts/credentials/state.h"
#include "engine/checkouts/repos/git_command.h"

namespace rovedizi::credentials {

inline constexpr const char* kGithubHost = "github.com";
// The first line of a hosts file the engine manages.
inline constexpr const char* kGhMarker =
    "# Managed by Rovedizi Cloud (GitHub grant) \xE2\x80\x94 delete this line to manage gh "
    "yourself.";

std::filesystem::path git_store_path(const std::filesystem::path& data_dir);
std::filesystem::path gh_hosts_path(const std::filesystem::path& home);

// A token that can go into git's URL line and gh's YAML as it stands: letters, digits, "_", "-"
// and "." only.
bool is_plain_token(std::string_view token);
// A path git's helper value can name inside double quotes without the shell reading it.
bool is_shell_safe_path(std::string_view path);
bool is_github_login(std::string_view text);

// Creates the folder and its parents and sets it to 0700. Blocking.
std::expected<void, std::error_code> ensure_private_dir(const std::filesystem::path& path);

bool gh_hosts_managed(const std::filesystem::path& path);
// The eight lines of gh's hosts file for `grant`.
std::string gh_hosts_text(const Grant& grant);
// Blocking.
void write_gh_hosts(const std::filesystem::path& home, const Grant& grant);

// git with HOME at `home`, no system configuration and the home's global file.
boost::asio::awaitable<std::expected<repos::GitExit, std::error_code>> git_command(
    std::filesystem::path home, std::vector<std::string> args);

boost::asio::awaitable<void> install_git_credentials(CredentialsStatePtr state, Grant grant);
boost::asio::awaitable<void> remove_git_credentials(CredentialsStatePtr state);

// A GitHub fetch's outcome applied: installed when granted, removed when not connected, left
// as it is when the vault could not answer.
boost::asio::awaitable<void> apply_github_outcome(CredentialsStatePtr state, GrantOutcome outcome);

// The GitHub step of the session checkout: nothing when git and gh hold the grant, else the
// reason GitHub is not usable.
boost::asio::awaitable<std::optional<std::string>> vault_grant_task(CredentialsStatePtr state);

}  // namespace rovedizi::credentials

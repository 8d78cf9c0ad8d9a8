// Vault grants in the files Claude Code and Codex read at start: Claude Code's `claudeAiOauth`
// login (a native login backed up while a grant stands in for it) with the onboarding flag, and
// the managed Codex home with its `auth.json` and a `config.toml` seeded once. Every file is
// written whole, owner-only and atomically, under the state's file lock.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <variant>

#include "engine/accounts/credentials/state.h"

namespace rovedizi::credentials {

std::filesystem::path cloud_codex_home(const std::filesystem::path& data_dir);
std::filesystem::path claude_backup_path(const std::filesystem::path& data_dir);

struct NotFound {};
struct Unreadable {};
// A JSON object file; NotFound, or Unreadable for any other failure or non-object JSON.
std::variant<boost::json::object, NotFound, Unreadable> read_json_object_file(
    const std::filesystem::path& path);

bool has_refresh_token(const boost::json::value& oauth);
boost::json::object claude_oauth_of(const Grant& grant);

boost::asio::awaitable<bool> write_claude_grant(CredentialsStatePtr state, Grant grant);
boost::asio::awaitable<void> clear_claude_grant(CredentialsStatePtr state);
// Blocking.
void mark_claude_onboarded(const std::filesystem::path& settings);

boost::json::object codex_auth_json(const Grant& grant, std::chrono::system_clock::time_point now);
boost::json::object codex_api_key_auth_json(const std::string& key);
boost::asio::awaitable<bool> write_codex_grant(CredentialsStatePtr state,
                                               std::filesystem::path codex_home,
                                               boost::json::object document);

// Blocking reads of the machine's own logins.
bool has_native_claude_login(const CredentialsState& state);
bool has_native_codex_login(const CredentialsState& state);

}  // namespace rovedizi::credentials

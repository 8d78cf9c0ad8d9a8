#pragma once

// The live logins of the agent programs, read from and written to their own files: Claude
// Code's account file and credentials file, Codex's and Cursor's auth.json, Devin's
// credentials.toml, and the shared auth.json files of Grok, Pi and OpenCode (changed only
// through a locked read-modify-write that detects a concurrent writer). Blocking: call these
// on the pool.

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include "engine/accounts/agent_accounts/stores/paths.h"
#include "engine/accounts/agent_accounts/stores/slots.h"
#include "engine/accounts/agent_accounts/stores/store_error.h"

namespace rovedizi::agent_accounts::stores {

// "api-key:" + 12 hex digits of the key's digest; "API key ·…" + its last four characters.
std::string key_fingerprint(std::string_view key);
std::string key_label(std::string_view prefix, std::string_view key);

// Claude Code: the live account key from .claude.json (accountUuid, else emailAddress).
std::optional<std::string> claude_live_account_key(const AgentStorePaths& paths);
// Claude Code's credentials (from .credentials.json here: no keychain on this platform).
struct ClaudeCredentialRead {
  std::optional<boost::json::value> credentials;
  std::optional<std::string> warning;
};
ClaudeCredentialRead read_claude_keychain(const AgentStorePaths& paths);
std::expected<void, LoginStoreError> write_claude_keychain(const AgentStorePaths& paths,
                                                           const boost::json::value& credentials);
// Makes the slot Claude Code's live login: credentials (keeping the device-local members of
// the live ones) and the account file's oauthAccount and userID. The caller holds the lock.
std::expected<void, LoginStoreError> switch_claude_login(const AgentStorePaths& paths,
                                                         const Slot& slot);
// Signs Claude Code out: the credentials lose claudeAiOauth, the account file its
// oauthAccount.
std::expected<void, LoginStoreError> sign_out_claude(const AgentStorePaths& paths);

std::optional<LiveLogin> read_codex_login(const std::filesystem::path& codex_home);
std::optional<LiveLogin> parse_codex_auth(const boost::json::object& auth);
std::optional<LiveLogin> read_cursor_login(const std::filesystem::path& file, std::int64_t now_ms);
std::optional<LiveLogin> parse_cursor_auth(const boost::json::object& auth, std::int64_t now_ms);
bool cursor_key_usable(const std::filesystem::path& file, std::int64_t now_ms);
std::optional<LiveLogin> read_devin_login(const std::filesystem::path& file);
std::optional<LiveLogin> read_grok_login(const std::filesystem::path& grok_home);
std::optional<LiveLogin> parse_grok_auth(const boost::json::object& auth);

// The provider logins of a family that keeps them (`provider_program`): its auth file, one
// entry of it, and a change of one entry under the program's lock.
std::filesystem::path provider_auth_path(const AgentStorePaths& paths, proto::HarnessKind harness);
// An entry with "type" "oauth" and a non-empty "access".
bool is_oauth_entry(const boost::json::value& entry);
std::optional<boost::json::value> read_provider_entry(const AgentStorePaths& paths,
                                                      proto::HarnessKind harness,
                                                      std::string_view provider);

std::expected<void, LoginStoreError> write_codex_auth(const AgentStorePaths& paths,
                                                      const boost::json::value& credentials);
std::expected<void, LoginStoreError> write_cursor_auth(const AgentStorePaths& paths,
                                                       const boost::json::value& credentials);
std::expected<void, LoginStoreError> write_devin_credentials(const AgentStorePaths& paths,
                                                             const boost::json::value& credentials);
std::expected<void, LoginStoreError> write_grok_login(
    const AgentStorePaths& paths, const std::optional<std::string>& store_key,
    const std::optional<boost::json::value>& value);
std::expected<void, LoginStoreError> write_provider_login(
    const AgentStorePaths& paths, proto::HarnessKind harness, std::string_view provider,
    const std::optional<boost::json::value>& value);

enum class LockKind { folder, file };
struct AuthFileLock {
  LockKind kind = LockKind::file;
  std::filesystem::path path;
};
// Sets (or with no value removes) one member of a shared login file under its lock, retrying
// when the file changes between the read and the rename.
std::expected<void, LoginStoreError> write_auth_file(const std::filesystem::path& file,
                                                     std::string_view member,
                                                     const std::optional<boost::json::value>& value,
                                                     const AuthFileLock& lock);

// Antigravity's login kind ("oauth-personal", ...) when it has one on this computer.
std::optional<std::string> antigravity_login_check(const std::optional<std::filesystem::path>& home,
                                                   bool keychain);

// Devin's credentials TOML as JSON, and back.
std::optional<boost::json::object> toml_to_json(std::string_view text);
std::expected<std::string, TomlFault> json_to_toml(const boost::json::value& value);

}  // namespace rovedizi::agent_accounts::stores

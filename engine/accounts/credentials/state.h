// A Cloud runner's credentials: the vault's short-lived grants per provider (a signed request
// with the runner token, cached in memory), and the shared state every writer of git's, gh's,
// Claude Code's and Codex's files works through. Only a runner builds one.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "engine/accounts/auth/auth_state.h"
#include "engine/accounts/auth/edge_http.h"
#include "engine/accounts/credentials/codex_repair.h"
#include "util/async_mutex.h"
#include "util/env.h"

namespace rovedizi::credentials {

enum class VaultProvider : std::uint8_t { Codex, Claude, Github, AnthropicKey, OpenaiKey };

// "codex", "claude", "github", "anthropic-key", "openai-key".
const char* wire_word(VaultProvider provider);

struct Grant {
  std::string provider;
  std::string access_token;
  std::int64_t expires_at = 0;  // ms since the epoch
  std::optional<std::string> account_id;
  std::optional<std::string> id_token;
  std::optional<std::string> account;
  std::optional<std::vector<std::string>> scopes;
  std::optional<std::string> subscription_type;
  std::int64_t generation = 0;
};

// Why a grant body does not read: it is not JSON (the reader's text in `detail`), not an
// object, lacks a required field, or a field holds another type than `expected`. Texts are
// written by `to_string`.
struct GrantError {
  enum class Case {
    NotJson,    // the JSON reader's message
    NotObject,  // "expected a JSON object"
    Missing,    // "missing field `<field>`"
    WrongType,  // "invalid type for `<field>`: expected <a string|an integer|a list of strings>"
  };
  enum class Expected { String, Integer, StringList };
  Case which = Case::NotJson;
  std::string field;                     // Missing, WrongType
  Expected expected = Expected::String;  // WrongType
  std::string detail;                    // NotJson
};

std::string to_string(const GrantError& error);

// The vault's grant body, or why it does not read.
std::expected<Grant, GrantError> read_grant(std::string_view body);

struct Granted {
  Grant grant;
};
struct NotConnected {
  std::string reason;
};
// Why the vault gave no grant this time (asked again later): this engine is no runner, it has
// no runner token (the token getter's error), the request got no answer (the sender's error),
// the grant does not read or is empty, or the vault refused it for now (`status`, the edge's
// `detail`). Texts are written by `to_string`.
struct Unavailable {
  enum class Case {
    NotARunner,  // "no runner token: this engine is no Cloud runner"
    NoToken,     // "no runner token: <the token error's message>"
    Unsent,      // the sender's text
    Malformed,   // "malformed grant: <the grant error>"
    EmptyGrant,  // "the vault returned an empty grant"
    Refused,     // "vault grant failed (<status>): <detail>"
  };
  Case what = Case::NotARunner;
  std::optional<auth::AuthTokenError> token;    // NoToken
  std::optional<auth::SendFailure> send;        // Unsent
  std::optional<GrantError> grant;              // Malformed
  long status = 0;                              // Refused
  std::string detail;                           // Refused

  static Unavailable of(Case what) {
    return {what, std::nullopt, std::nullopt, std::nullopt, 0, {}};
  }
};
std::string to_string(const Unavailable& unavailable);
using GrantOutcome = std::variant<Granted, NotConnected, Unavailable>;

// The outcome of a refused grant request (status not 2xx) with the edge's {error, message}.
GrantOutcome classify_grant_refusal(long status, std::string_view body);

struct GitIdentity {
  std::string login;
  std::string name;
  std::string email;
};

struct CredentialsState {
  using Clock = std::chrono::steady_clock;
  struct CachedGrant {
    std::variant<Grant, std::string> answer;  // a grant, or the not-connected reason
    Clock::time_point stored;
  };

  explicit CredentialsState(boost::asio::any_io_executor executor)
      : fetch_lock(executor), file_lock(executor), identity_lock(executor) {}

  std::filesystem::path data_dir;
  std::filesystem::path home;
  std::filesystem::path claude_dir;       // CLAUDE_CONFIG_DIR, else ~/.claude
  std::filesystem::path claude_settings;  // .claude.json there, else ~/.claude.json
  std::optional<std::string> device_repo;
  bool claude_env_login = false;
  bool codex_env_login = false;
  // The runner identity and the runner-token source.
  auth::AuthStatePtr auth;
  std::string github_api_base = "https://api.github.com";

  std::mutex cache_mutex;
  std::map<VaultProvider, CachedGrant> cache;
  util::AsyncMutex fetch_lock;
  // Every writer of credential files; guards the two values below.
  util::AsyncMutex file_lock;
  std::optional<Clock::time_point> last_github_ask_without_grant;
  bool git_helper_configured = false;
  // The commit identity of the GitHub login last looked up.
  util::AsyncMutex identity_lock;
  std::optional<GitIdentity> identity;
  // The check of the Codex install before Codex runs.
  std::shared_ptr<CodexRepair> codex_repair;
};

using CredentialsStatePtr = std::shared_ptr<CredentialsState>;

// The state of a runner from its environment (HOME, CLAUDE_CONFIG_DIR, the agents' key
// variables, ROVEDIZI_GITHUB_API_URL).
CredentialsStatePtr make_credentials_state(boost::asio::any_io_executor executor,
                                           std::filesystem::path data_dir,
                                           const util::EnvLookup& env, auth::AuthStatePtr auth,
                                           std::optional<std::string> device_repo);

std::optional<Grant> cached_grant(CredentialsState& state, VaultProvider provider);
std::optional<GrantOutcome> fresh_cached_grant(CredentialsState& state, VaultProvider provider,
                                               std::chrono::milliseconds margin,
                                               std::optional<std::chrono::milliseconds> max_age);
boost::asio::awaitable<GrantOutcome> fetch_vault_grant(
    CredentialsStatePtr state, VaultProvider provider, std::chrono::milliseconds margin,
    std::optional<std::chrono::milliseconds> max_age = std::nullopt);

// Wall-clock milliseconds since the epoch.
std::int64_t now_ms();

}  // namespace rovedizi::credentials

/*
 * Gets grants from the vault for one provider at a time and keeps each answer in memory, so that
 * repeated callers rarely cause a request. fetch_vault_grant is the way in: it looks in the cache,
 * takes fetch_lock, looks again, then sends a signed request and stores what came back. A reply
 * ends as Granted, NotConnected or Unavailable, and only the first two are cached. Unavailable
 * leaves the cache alone, so an older grant can still stand in. make_credentials_state has to run
 * first, since it fills the paths, login flags and runner identity held in the shared state.
 */
#include "engine/accounts/credentials/state.h"

#include <spdlog/spdlog.h>

#include <boost/json.hpp>

#include "engine/accounts/auth/edge_http.h"
#include "engine/accounts/auth/refresh.h"
#include "engine/accounts/auth/runner_key.h"
#include "util/env.h"
#include "util/json_read.h"
#include "util/json_write.h"
#include "util/utf8.h"

namespace rovedizi::credentials {

namespace asio = boost::asio;
namespace json = boost::json;
using namespace std::chrono_literals;

namespace {

// The purpose label of signed vault grant requests, shared with the edge's vault.
constexpr const char* kGrantLabel = "rovedizi-vault-grant";
// A cached grant stands in for an unreachable vault while it has more than this left.
constexpr std::int64_t kFallbackMs = 30'000;
// How long a not-connected answer is repeated without a new request. A provider connected just
// after such an answer can therefore still be reported as not connected for up to this long.
constexpr auto kNotConnectedTtl = 30s;

// A variable holding only whitespace counts as unset, and so does every variable when there is no
// lookup function.
bool env_set(const util::EnvLookup& env, const char* name) {
  auto value = env ? env(name) : std::nullopt;
  return value && !util::trim(*value).empty();
}

// Builds the JSON body of one request. Each call takes a new timestamp and signs it, so a resend
// needs a new call and not a copy of the old body.
std::string request_body(const auth::RunnerConfig& runner, VaultProvider provider,
                         const std::optional<std::string>& repo) {
  // Read once and used twice: the signed message and the "ts" field must carry the same value, or
  // the signature would not match the body.
  const std::uint64_t ts = auth::next_runner_timestamp();
  // Five parts joined by newlines in a fixed order: label, user id, device id, provider word,
  // timestamp. The signature covers these exact bytes, so a changed order, separator or provider
  // word gives another signature.
  const std::string message = std::string(kGrantLabel) + "\n" + runner.user_id + "\n" +
                              runner.device_id + "\n" + wire_word(provider) + "\n" +
                              std::to_string(ts);
  json::object body;
  body["provider"] = wire_word(provider);
  body["deviceId"] = runner.device_id;
  body["ts"] = ts;
  body["sig"] = auth::runner_sign(runner.key_seed, message);
  if (repo) body["repo"] = *repo;
  return util::json_compact(body);
}

// One grant request with its single re-signed resend after "stale".
asio::awaitable<GrantOutcome> ask_vault(CredentialsStatePtr state, VaultProvider provider) {
  std::optional<auth::RunnerConfig> runner;
  if (state->auth) runner = state->auth->runner();
  if (!runner) co_return Unavailable::of(Unavailable::Case::NotARunner);
  std::optional<std::string> repo;
  if (provider == VaultProvider::Github) {
    // Answered without any request. fetch_vault_grant stores this like a refusal from the vault,
    // so it is also served from the cache for a while.
    if (!state->device_repo) co_return NotConnected{"this Cloud device has no GitHub repository"};
    repo = state->device_repo;
  }
  // A runner was found above, which is possible only with a non-null state->auth, so the pointer
  // can be passed on here.
  auto getting = auth::access_token(state->auth);
  auto token = co_await std::move(getting);
  if (!token) {
    Unavailable none = Unavailable::of(Unavailable::Case::NoToken);
    none.token = std::move(token.error());
    co_return none;
  }
  const std::string url = auth::edge_route(runner->edge_url, "/vault/" + runner->org_id + "/grant");
  // Runs at most twice. The token and the URL are reused by the second pass, while request_body is
  // called anew inside the loop and so brings a later timestamp and its signature.
  for (int attempt = 1;; ++attempt) {
    auto sending = auth::edge_send("POST", url, request_body(*runner, provider, repo), *token);
    auto reply = co_await std::move(sending);
    if (!reply) {
      Unavailable unsent = Unavailable::of(Unavailable::Case::Unsent);
      unsent.send = std::move(reply.error());
      co_return unsent;
    }
    if (reply->status >= 200 && reply->status <= 299) {
      auto grant = read_grant(reply->body);
      if (!grant) {
        Unavailable malformed = Unavailable::of(Unavailable::Case::Malformed);
        malformed.grant = std::move(grant.error());
        co_return malformed;
      }
      // read_grant accepts "accessToken": "" because the field is present and a string. The empty
      // value is turned away here, before it could be cached as a grant.
      if (grant->access_token.empty()) co_return Unavailable::of(Unavailable::Case::EmptyGrant);
      co_return Granted{std::move(*grant)};
    }
    // Only the first "stale" leads to a resend. A second one falls through and is sorted by its
    // status like any other refusal.
    if (auth::read_refusal_body(reply->body).error == "stale" && attempt == 1) continue;
    co_return classify_grant_refusal(reply->status, reply->body);
  }
}

}  // namespace

// These words go into the signed message, the request body and the logs, so changing one changes
// what is signed.
const char* wire_word(VaultProvider provider) {
  switch (provider) {
    case VaultProvider::Codex:
      return "codex";
    case VaultProvider::Claude:
      return "claude";
    case VaultProvider::Github:
      return "github";
    case VaultProvider::AnthropicKey:
      return "anthropic-key";
    case VaultProvider::OpenaiKey:
      return "openai-key";
  }
  return "codex";
}

std::int64_t now_ms() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

std::string to_string(const GrantError& error) {
  using Case = GrantError::Case;
  switch (error.which) {
    case Case::NotJson:
      return error.detail;
    case Case::NotObject:
      return "expected a JSON object";
    case Case::Missing:
      return "missing field `" + error.field + "`";
    case Case::WrongType: {
      const char* what = error.expected == GrantError::Expected::String    ? "a string"
                         : error.expected == GrantError::Expected::Integer ? "an integer"
                                                                           : "a list of strings";
      return "invalid type for `" + error.field + "`: expected " + what;
    }
  }
  return {};
}

// The optional parts are tested before use because Unavailable::of leaves them unset. A NoToken or
// Malformed value without its part gives just the prefix, and Unsent gives an empty text.
std::string to_string(const Unavailable& unavailable) {
  using Case = Unavailable::Case;
  switch (unavailable.what) {
    case Case::NotARunner:
      return "no runner token: this engine is no Cloud runner";
    case Case::NoToken:
      return "no runner token: " +
             (unavailable.token ? unavailable.token->message() : std::string());
    case Case::Unsent:
      return unavailable.send ? unavailable.send->text : std::string();
    case Case::Malformed:
      return "malformed grant: " +
             (unavailable.grant ? to_string(*unavailable.grant) : std::string());
    case Case::EmptyGrant:
      return "the vault returned an empty grant";
    case Case::Refused:
      return "vault grant failed (" + std::to_string(unavailable.status) +
             "): " + unavailable.detail;
  }
  return {};
}

// Checks the fields in a fixed order and stops at the first bad one, so a body with several faults
// reports just one. Only accessToken and expiresAt are required. An absent or null optional field
// keeps its default, and unknown fields are ignored.
std::expected<Grant, GrantError> read_grant(std::string_view body) {
  using Case = GrantError::Case;
  using Expected = GrantError::Expected;
  auto parsed = util::json_parse(body);
  if (!parsed)
    return std::unexpected(GrantError{Case::NotJson, {}, Expected::String, parsed.error().message});
  if (!parsed->is_object()) return std::unexpected(GrantError{Case::NotObject, {}, {}, {}});
  const json::object& object = parsed->as_object();
  Grant grant;
  auto wrong = [](const char* key, Expected what) {
    return std::unexpected(GrantError{Case::WrongType, key, what, {}});
  };
  auto missing = [](const char* key) {
    return std::unexpected(GrantError{Case::Missing, key, {}, {}});
  };
  // Returns an error only for a value of the wrong type. Absent and null both leave `out`
  // untouched, which is how a null accessToken comes to be reported as missing.
  auto text = [&](const char* key, std::optional<std::string>& out) -> std::optional<GrantError> {
    const json::value* v = object.if_contains(key);
    if (v == nullptr || v->is_null()) return std::nullopt;
    if (!v->is_string()) return GrantError{Case::WrongType, key, Expected::String, {}};
    out = std::string(v->as_string());
    return std::nullopt;
  };
  std::optional<std::string> provider;
  if (auto bad = text("provider", provider)) return std::unexpected(std::move(*bad));
  grant.provider = provider.value_or("");
  std::optional<std::string> token;
  if (auto bad = text("accessToken", token)) return std::unexpected(std::move(*bad));
  if (!token) return missing("accessToken");
  grant.access_token = std::move(*token);
  const json::value* expires = object.if_contains("expiresAt");
  if (expires == nullptr) return missing("expiresAt");
  // A null expiresAt ends here as a wrong type, not as missing. So do a fraction, a quoted number
  // and an integer too large for int64.
  if (!expires->is_int64()) return wrong("expiresAt", Expected::Integer);
  grant.expires_at = expires->as_int64();
  // The four optional texts share one loop through pointers into `grant`, so each value is written
  // straight into its field.
  for (auto [key, target] :
       {std::pair{"accountId", &grant.account_id}, std::pair{"idToken", &grant.id_token},
        std::pair{"account", &grant.account},
        std::pair{"subscriptionType", &grant.subscription_type}}) {
    if (auto bad = text(key, *target)) return std::unexpected(std::move(*bad));
  }
  if (const json::value* scopes = object.if_contains("scopes"); scopes && !scopes->is_null()) {
    if (!scopes->is_array()) return wrong("scopes", Expected::StringList);
    std::vector<std::string> list;
    for (const auto& scope : scopes->as_array()) {
      if (!scope.is_string()) return wrong("scopes", Expected::StringList);
      list.emplace_back(scope.as_string());
    }
    grant.scopes = std::move(list);
  }
  if (const json::value* generation = object.if_contains("generation");
      generation && !generation->is_null()) {
    if (!generation->is_int64()) return wrong("generation", Expected::Integer);
    grant.generation = generation->as_int64();
  }
  return grant;
}

// Decides whether a refusal is an answer or a passing failure. NotConnected gets cached and
// replaces a stored grant, while Unavailable lets a stored grant be used.
GrantOutcome classify_grant_refusal(long status, std::string_view body) {
  const auth::RefusalBody refusal = auth::read_refusal_body(body);
  const std::string& code = refusal.error;
  std::string detail = auth::runner_error_detail(refusal);
  // A status below 500 is final except 401, 408 and 429, and the two named codes are final under
  // any status. So 404 gives NotConnected, 429 and 503 give Unavailable, and 401 gives Unavailable
  // unless its code is "disabled" or "bad_signature".
  if (code == "bad_signature" || code == "disabled" ||
      (status < 500 && status != 401 && status != 408 && status != 429)) {
    return NotConnected{std::move(detail)};
  }
  Unavailable refused = Unavailable::of(Unavailable::Case::Refused);
  refused.status = status;
  refused.detail = std::move(detail);
  return refused;
}

CredentialsStatePtr make_credentials_state(asio::any_io_executor executor,
                                           std::filesystem::path data_dir,
                                           const util::EnvLookup& env, auth::AuthStatePtr auth,
                                           std::optional<std::string> device_repo) {
  auto state = std::make_shared<CredentialsState>(executor);
  state->codex_repair = std::make_shared<CodexRepair>(executor, default_codex_repair_programs());
  state->data_dir = std::move(data_dir);
  state->home = env ? util::home_folder(env) : std::filesystem::path("/");
  auto claude_config = env ? env("CLAUDE_CONFIG_DIR") : std::nullopt;
  // With the variable set, .claude.json lies inside the config folder. Without it, the file lies
  // beside .claude in the home folder, not within it.
  if (claude_config && !claude_config->empty()) {
    state->claude_dir = *claude_config;
    state->claude_settings = state->claude_dir / ".claude.json";
  } else {
    state->claude_dir = state->home / ".claude";
    state->claude_settings = state->home / ".claude.json";
  }
  state->device_repo = std::move(device_repo);
  state->claude_env_login = env_set(env, "ANTHROPIC_API_KEY") ||
                            env_set(env, "ANTHROPIC_AUTH_TOKEN") ||
                            env_set(env, "CLAUDE_CODE_OAUTH_TOKEN");
  state->codex_env_login = env_set(env, "OPENAI_API_KEY") || env_set(env, "CODEX_API_KEY");
  state->auth = std::move(auth);
  // An unset or blank variable keeps the default address from the state's declaration.
  if (auto base = util::env_trimmed(env, "ROVEDIZI_GITHUB_API_URL"); base && !base->empty()) {
    state->github_api_base = *base;
  }
  return state;
}

// Returns a copy, so the caller can use it after the lock is released. Expiry is not checked here,
// and a stored not-connected answer gives nothing.
std::optional<Grant> cached_grant(CredentialsState& state, VaultProvider provider) {
  std::lock_guard lock(state.cache_mutex);
  auto it = state.cache.find(provider);
  if (it == state.cache.end()) return std::nullopt;
  if (const Grant* grant = std::get_if<Grant>(&it->second.answer)) return *grant;
  return std::nullopt;
}

// An empty result means the vault has to be asked. A stored not-connected reason is judged by its
// age alone; margin and max_age apply only to grants.
std::optional<GrantOutcome> fresh_cached_grant(CredentialsState& state, VaultProvider provider,
                                               std::chrono::milliseconds margin,
                                               std::optional<std::chrono::milliseconds> max_age) {
  std::lock_guard lock(state.cache_mutex);
  auto it = state.cache.find(provider);
  if (it == state.cache.end()) return std::nullopt;
  const auto age = CredentialsState::Clock::now() - it->second.stored;
  if (const std::string* reason = std::get_if<std::string>(&it->second.answer)) {
    if (std::chrono::duration_cast<std::chrono::seconds>(age) < kNotConnectedTtl) {
      return NotConnected{*reason};
    }
    return std::nullopt;
  }
  const Grant& grant = std::get<Grant>(it->second.answer);
  // Expiry is compared in wall-clock time because expires_at counts from the epoch, while age uses
  // the steady clock. With a margin of 600000 ms, a grant with 540000 ms left is not served, and
  // one with 660000 ms left is.
  if (grant.expires_at - now_ms() <= margin.count()) return std::nullopt;
  // A max_age of zero passes over every cached grant and so forces a request.
  if (max_age && age >= *max_age) return std::nullopt;
  return Granted{grant};
}

asio::awaitable<GrantOutcome> fetch_vault_grant(CredentialsStatePtr state, VaultProvider provider,
                                                std::chrono::milliseconds margin,
                                                std::optional<std::chrono::milliseconds> max_age) {
  if (auto served = fresh_cached_grant(*state, provider, margin, max_age)) co_return *served;
  auto locking = state->fetch_lock.lock();
  auto held = co_await std::move(locking);
  // Another caller may have stored an answer while this one waited for the lock. Without this
  // second look, each waiter would send its own request. The one lock serves all providers and is
  // held until the coroutine ends.
  if (auto served = fresh_cached_grant(*state, provider, margin, max_age)) co_return *served;
  auto asking = ask_vault(state, provider);
  GrantOutcome outcome = co_await std::move(asking);
  const char* word = wire_word(provider);
  if (auto* granted = std::get_if<Granted>(&outcome)) {
    {
      std::lock_guard lock(state->cache_mutex);
      // The grant is copied, as `outcome` is still returned below. The inner block frees
      // cache_mutex before the logging.
      state->cache[provider] = {granted->grant, CredentialsState::Clock::now()};
    }
    spdlog::info("credentials: vault grant provider={} generation={} expires_in_s={}", word,
                 granted->grant.generation, (granted->grant.expires_at - now_ms()) / 1000);
  } else if (auto* refused = std::get_if<NotConnected>(&outcome)) {
    spdlog::info("credentials: provider not connected provider={} reason={}", word,
                 refused->reason);
    std::lock_guard lock(state->cache_mutex);
    // Overwrites a grant stored earlier, so after a final refusal the old grant can no longer
    // serve as a fallback.
    state->cache[provider] = {refused->reason, CredentialsState::Clock::now()};
  } else {
    const std::string reason = to_string(std::get<Unavailable>(outcome));
    auto cached = cached_grant(*state, provider);
    // The fallback ignores the caller's margin and max_age. With a margin of 600000 ms and 120000
    // ms left, the grant was not fresh enough to skip the request but is returned when that fails;
    // with 20000 ms left, the caller gets Unavailable. Nothing is stored either way, so the next
    // such call asks again.
    if (cached && cached->expires_at - now_ms() > kFallbackMs) {
      spdlog::warn("credentials: vault unreachable; using the cached grant provider={} reason={}",
                   word, reason);
      co_return Granted{std::move(*cached)};
    }
    spdlog::warn("credentials: vault unreachable provider={} reason={}", word, reason);
  }
  co_return outcome;
}

}  // namespace rovedizi::credentials

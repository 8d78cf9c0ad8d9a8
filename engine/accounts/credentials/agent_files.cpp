#include "engine/accounts/credentials/agent_files.h"

#include <spdlog/spdlog.h>

#include <boost/json.hpp>

#include <ctime>

#include "engine/accounts/credentials/credential_file.h"
#include "engine/accounts/credentials/git_files.h"
#include "util/base64.h"
#include "util/blocking.h"
#include "util/json_read.h"
#include "util/json_write.h"
#include "util/read_file.h"
#include "util/utf8.h"

namespace rovedizi::credentials {

namespace asio = boost::asio;
namespace fs = std::filesystem;
namespace json = boost::json;

namespace {

// The claims ChatGPT tokens carry, named after OpenAI's API base.
constexpr const char* kAuthClaim = "https://api.openai.com/auth";
constexpr const char* kProfileClaim = "https://api.openai.com/profile";

std::string write_error(const std::expected<void, engine::EngineError>& written) {
  return written ? std::string() : engine::to_string(written.error());
}

std::optional<json::value> read_json_file(const fs::path& path) {
  auto text = util::read_file(path);
  if (!text) return std::nullopt;
  auto parsed = util::json_parse(*text);
  if (!parsed) return std::nullopt;
  return std::move(*parsed);
}

std::optional<json::object> token_claims(const std::string& token) {
  const auto first = token.find('.');
  if (first == std::string::npos) return std::nullopt;
  const auto second = token.find('.', first + 1);
  std::string part =
      token.substr(first + 1, second == std::string::npos ? std::string::npos : second - first - 1);
  while (!part.empty() && part.back() == '=') part.pop_back();
  auto bytes = util::base64url_decode(part);
  if (!bytes) return std::nullopt;
  auto parsed = util::json_parse(*bytes);
  if (!parsed || !parsed->is_object()) return std::nullopt;
  return std::move(parsed->as_object());
}

std::string six_digit_utc(std::chrono::system_clock::time_point now) {
  const auto micros =
      std::chrono::duration_cast<std::chrono::microseconds>(now.time_since_epoch()).count();
  std::time_t seconds = static_cast<std::time_t>(micros / 1'000'000);
  long fraction = static_cast<long>(micros % 1'000'000);
  if (fraction < 0) {
    fraction += 1'000'000;
    --seconds;
  }
  std::tm tm{};
  gmtime_r(&seconds, &tm);
  char buffer[64];
  std::snprintf(buffer, sizeof buffer, "%04d-%02d-%02dT%02d:%02d:%02d.%06ldZ", tm.tm_year + 1900,
                tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, fraction);
  return buffer;
}

bool same_member(const json::object& a, const json::object& b, const char* key) {
  const json::value* x = a.if_contains(key);
  const json::value* y = b.if_contains(key);
  if (!x || !y) return !x && !y;
  return *x == *y;
}

// The Claude credentials file with the grant's login; true when it holds it afterwards.
bool write_claude_blocking(const CredentialsState& state, const Grant& grant) {
  const fs::path path = state.claude_dir / ".credentials.json";
  auto read = read_json_object_file(path);
  if (std::holds_alternative<Unreadable>(read)) {
    spdlog::warn("credentials: Claude credentials file is unreadable; not touching it path={}",
                 path.string());
    return false;
  }
  json::object document;
  if (auto* object = std::get_if<json::object>(&read)) document = std::move(*object);
  json::object oauth = claude_oauth_of(grant);
  const json::value* current = document.if_contains("claudeAiOauth");
  if (current && *current == json::value(oauth)) return true;
  const fs::path backup = claude_backup_path(state.data_dir);
  std::error_code ec;
  if (current && has_refresh_token(*current) && !fs::exists(backup, ec)) {
    auto saved = write_atomic_file(backup, util::json_compact(*current));
    if (!saved) {
      spdlog::warn(
          "credentials: cannot back up the native Claude login; leaving it in place "
          "error={}",
          write_error(saved));
      return false;
    }
    spdlog::warn(
        "credentials: a vault Claude grant replaces this sandbox's own Claude login; the native "
        "login was backed up and returns if the grant goes away");
  }
  document["claudeAiOauth"] = std::move(oauth);
  if (auto made = ensure_private_dir(state.claude_dir); !made) {
    spdlog::warn("credentials: failed to write the Claude login error={}", made.error().message());
    return false;
  }
  auto written = write_atomic_file(path, util::json_pretty(document));
  if (!written) {
    spdlog::warn("credentials: failed to write the Claude login error={}", write_error(written));
    return false;
  }
  spdlog::info("credentials: wrote the vault Claude login expires_in_s={}",
               (grant.expires_at - now_ms()) / 1000);
  mark_claude_onboarded(state.claude_settings);
  return true;
}

void clear_claude_blocking(const CredentialsState& state) {
  const fs::path path = state.claude_dir / ".credentials.json";
  auto read = read_json_object_file(path);
  auto* document = std::get_if<json::object>(&read);
  if (!document) return;
  const json::value* current = document->if_contains("claudeAiOauth");
  if (!current || !current->is_object() || has_refresh_token(*current)) return;
  const fs::path backup = claude_backup_path(state.data_dir);
  if (auto native = read_json_file(backup)) {
    (*document)["claudeAiOauth"] = std::move(*native);
  } else {
    document->erase("claudeAiOauth");
  }
  auto written = write_atomic_file(path, util::json_pretty(*document));
  if (!written) {
    spdlog::warn("credentials: failed to clear the Claude login error={}", write_error(written));
    return;
  }
  std::error_code ec;
  fs::remove(backup, ec);
  spdlog::info("credentials: removed the vault Claude login");
}

bool write_codex_blocking(const CredentialsState& state, const fs::path& home,
                          const json::object& document) {
  if (auto made = ensure_private_dir(home); !made) {
    spdlog::warn("credentials: cannot create the managed CODEX_HOME error={}",
                 made.error().message());
    return false;
  }
  const fs::path config = home / "config.toml";
  std::error_code ec;
  if (!fs::exists(config, ec)) {
    std::string user = util::read_file(state.home / ".codex" / "config.toml").value_or("");
    std::string text = user.find("cli_auth_credentials_store") != std::string::npos
                           ? user
                           : "cli_auth_credentials_store = \"file\"\n" + user;
    // Atomic, so a torn seed can never stand as the managed configuration for good.
    auto seeded = write_atomic_file(config, text);
    if (!seeded) {
      spdlog::warn("credentials: failed to seed the managed codex config.toml error={}",
                   write_error(seeded));
    }
  }
  const fs::path login = home / "auth.json";
  if (auto current = read_json_file(login); current && current->is_object()) {
    if (same_member(current->as_object(), document, "OPENAI_API_KEY") &&
        same_member(current->as_object(), document, "tokens")) {
      return true;
    }
  }
  auto written = write_atomic_file(login, util::json_pretty(document));
  if (!written) {
    spdlog::warn("credentials: failed to write the managed Codex login error={}",
                 write_error(written));
    return false;
  }
  spdlog::info("credentials: wrote the managed Codex login");
  return true;
}

}  // namespace

fs::path cloud_codex_home(const fs::path& data_dir) {
  return data_dir / "cloud" / "codex-home";
}

fs::path claude_backup_path(const fs::path& data_dir) {
  return data_dir / "cloud" / "claude-native-credentials.json";
}

std::variant<json::object, NotFound, Unreadable> read_json_object_file(const fs::path& path) {
  auto text = util::read_file(path);
  if (!text) {
    if (text.error() == std::errc::no_such_file_or_directory) return NotFound{};
    return Unreadable{};
  }
  auto parsed = util::json_parse(*text);
  if (!parsed || !parsed->is_object()) return Unreadable{};
  return std::move(parsed->as_object());
}

bool has_refresh_token(const json::value& oauth) {
  if (!oauth.is_object()) return false;
  const json::value* token = oauth.as_object().if_contains("refreshToken");
  if (!token || !token->is_string()) return false;
  return !util::is_blank(token->as_string(), util::WhiteSpace::Ascii);
}

json::object claude_oauth_of(const Grant& grant) {
  json::object oauth;
  oauth["accessToken"] = grant.access_token;
  oauth["refreshToken"] = "";
  oauth["expiresAt"] = grant.expires_at;
  json::array scopes;
  for (const auto& scope : grant.scopes.value_or(std::vector<std::string>{}))
    scopes.push_back(json::string(scope));
  oauth["scopes"] = std::move(scopes);
  if (grant.subscription_type) {
    oauth["subscriptionType"] = *grant.subscription_type;
  } else {
    oauth["subscriptionType"] = nullptr;
  }
  return oauth;
}

asio::awaitable<bool> write_claude_grant(CredentialsStatePtr state, Grant grant) {
  auto locking = state->file_lock.lock();
  auto held = co_await std::move(locking);
  auto writing =
      util::run_blocking([state, grant] { return write_claude_blocking(*state, grant); });
  co_return co_await std::move(writing);
}

asio::awaitable<void> clear_claude_grant(CredentialsStatePtr state) {
  auto locking = state->file_lock.lock();
  auto held = co_await std::move(locking);
  auto clearing = util::run_blocking([state] { clear_claude_blocking(*state); });
  co_await std::move(clearing);
}

void mark_claude_onboarded(const fs::path& settings) {
  auto read = read_json_object_file(settings);
  if (std::holds_alternative<Unreadable>(read)) return;
  json::object document;
  if (auto* object = std::get_if<json::object>(&read)) document = std::move(*object);
  const json::value* flag = document.if_contains("hasCompletedOnboarding");
  if (flag && flag->is_bool() && flag->as_bool()) return;
  document["hasCompletedOnboarding"] = true;
  auto written = write_atomic_file(settings, util::json_pretty(document));
  if (!written) {
    spdlog::warn("credentials: failed to mark Claude Code onboarded error={}",
                 write_error(written));
  }
}

json::object codex_auth_json(const Grant& grant, std::chrono::system_clock::time_point now) {
  auto claims = token_claims(grant.access_token);
  const json::value* auth_claim = claims ? claims->if_contains(kAuthClaim) : nullptr;
  std::optional<std::string> account_id = grant.account_id;
  if (!account_id && auth_claim && auth_claim->is_object()) {
    const json::value* id = auth_claim->as_object().if_contains("chatgpt_account_id");
    if (id && id->is_string()) account_id = std::string(id->as_string());
  }
  std::string id_token;
  const bool given = grant.id_token && !util::is_blank(*grant.id_token, util::WhiteSpace::Ascii);
  if (given) {
    id_token = *grant.id_token;
  } else {
    json::object auth =
        auth_claim && auth_claim->is_object() ? auth_claim->as_object() : json::object();
    if (account_id) auth["chatgpt_account_id"] = *account_id;
    json::value email = nullptr;
    if (grant.account && grant.account->find('@') != std::string::npos) {
      email = json::string(*grant.account);
    } else if (claims) {
      const json::value* profile = claims->if_contains(kProfileClaim);
      if (profile && profile->is_object()) {
        const json::value* e = profile->as_object().if_contains("email");
        if (e && e->is_string()) email = *e;
      }
    }
    json::object payload;
    payload["email"] = std::move(email);
    payload[kAuthClaim] = std::move(auth);
    id_token = util::base64url_encode(R"({"alg":"none","typ":"JWT"})") + "." +
               util::base64url_encode(util::json_compact(payload)) + ".unsigned";
  }
  json::object tokens;
  tokens["id_token"] = id_token;
  tokens["access_token"] = grant.access_token;
  tokens["refresh_token"] = "";
  if (account_id) {
    tokens["account_id"] = *account_id;
  } else {
    tokens["account_id"] = nullptr;
  }
  json::object document;
  document["OPENAI_API_KEY"] = nullptr;
  document["tokens"] = std::move(tokens);
  document["last_refresh"] = six_digit_utc(now);
  return document;
}

json::object codex_api_key_auth_json(const std::string& key) {
  json::object document;
  document["OPENAI_API_KEY"] = key;
  return document;
}

asio::awaitable<bool> write_codex_grant(CredentialsStatePtr state, fs::path codex_home,
                                        json::object document) {
  auto locking = state->file_lock.lock();
  auto held = co_await std::move(locking);
  auto writing = util::run_blocking(
      [state, codex_home, document] { return write_codex_blocking(*state, codex_home, document); });
  co_return co_await std::move(writing);
}

bool has_native_claude_login(const CredentialsState& state) {
  if (state.claude_env_login) return true;
  auto read = read_json_object_file(state.claude_dir / ".credentials.json");
  auto* document = std::get_if<json::object>(&read);
  if (!document) return false;
  const json::value* oauth = document->if_contains("claudeAiOauth");
  return oauth && has_refresh_token(*oauth);
}

bool has_native_codex_login(const CredentialsState& state) {
  std::error_code ec;
  if (fs::exists(state.home / ".codex" / "auth.json", ec)) return true;
  return state.codex_env_login;
}

}  // namespace rovedizi::credentials

#include "engine/accounts/agent_accounts/stores/live_logins.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <spdlog/spdlog.h>

#include <array>
#include <cmath>
#include <ctime>
#include <sstream>
#include <thread>

#include <toml++/toml.h>

#include "engine/accounts/agent_accounts/oauth/jwt.h"
#include "engine/accounts/agent_accounts/stores/files.h"
#include "engine/accounts/agent_accounts/stores/provider_programs.h"
#include "harness/adapters/linked_families.h"
#include "proto/usage.h"
#include "util/ascii.h"
#include "util/atomic_file.h"
#include "util/hex.h"
#include "util/json_write.h"
#include "util/random.h"

namespace rovedizi::agent_accounts::stores {

namespace fs = std::filesystem;
namespace json = boost::json;
using proto::HarnessKind;

namespace {

constexpr std::string_view kXaiIssuer = "https://auth.x.ai";
constexpr std::array<std::string_view, 5> kDeviceLocal = {
    "mcpOAuth", "mcpOAuthClientConfig", "mcpXaaIdp", "mcpXaaIdpConfig", "pluginSecrets"};

std::string last_chars(std::string_view text, std::size_t n) {
  return std::string(text.size() <= n ? text : text.substr(text.size() - n));
}

std::expected<void, LoginStoreError> write_json_file(const fs::path& file, const json::value& value,
                                                     bool pretty) {
  std::error_code ec;
  fs::create_directories(file.parent_path(), ec);
  if (ec) return std::unexpected(LoginStoreError::io(ec));
  auto text = pretty ? util::json_pretty(value) : util::json_compact(value);
  auto written = write_file_atomic(file, text, true);
  if (!written) return std::unexpected(LoginStoreError::io(written.error()));
  return {};
}

}  // namespace

std::string key_fingerprint(std::string_view key) {
  return "api-key:" + sha256_hex(key).substr(0, 12);
}

std::string key_label(std::string_view prefix, std::string_view key) {
  return std::string(prefix) + last_chars(key, 4);
}

// Claude Code.

std::optional<std::string> claude_live_account_key(const AgentStorePaths& paths) {
  auto account = read_json_object(paths.claude_account_file);
  if (!account) return std::nullopt;
  const auto* oauth = account->if_contains("oauthAccount");
  if (!oauth) return std::nullopt;
  if (auto uuid = json_string_field(*oauth, "accountUuid")) return uuid;
  return json_string_field(*oauth, "emailAddress");
}

ClaudeCredentialRead read_claude_keychain(const AgentStorePaths& paths) {
  // No keychain service here: Claude Code keeps its credentials in its file.
  ClaudeCredentialRead read;
  if (auto file = read_json_object(paths.claude_credentials_file()))
    read.credentials = json::value(std::move(*file));
  return read;
}

std::expected<void, LoginStoreError> write_claude_keychain(const AgentStorePaths& paths,
                                                           const json::value& credentials) {
  std::error_code ec;
  fs::create_directories(paths.claude_config_dir, ec);
  if (ec) return std::unexpected(LoginStoreError::io(ec));
  auto written =
      write_file_atomic(paths.claude_credentials_file(), util::json_compact(credentials), true);
  if (!written) return std::unexpected(LoginStoreError::io(written.error()));
  return {};
}

namespace {

std::expected<json::object, LoginStoreError> read_account_file_for_change(
    const AgentStorePaths& p) {
  auto account = read_json_object(p.claude_account_file);
  if (account) return std::move(*account);
  std::error_code ec;
  if (fs::exists(p.claude_account_file, ec))
    return std::unexpected(LoginStoreError::of(LoginStoreError::Case::ClaudeAccountUnreadable));
  return json::object();
}

std::expected<void, LoginStoreError> write_account_file(const AgentStorePaths& paths,
                                                        const json::object& account) {
  auto written = write_file_atomic(paths.claude_account_file, util::json_compact(account), false);
  if (!written) return std::unexpected(LoginStoreError::io(written.error()));
  return {};
}

}  // namespace

std::expected<void, LoginStoreError> switch_claude_login(const AgentStorePaths& paths,
                                                         const Slot& slot) {
  auto account = read_account_file_for_change(paths);
  if (!account) return std::unexpected(account.error());
  auto live = read_claude_keychain(paths).credentials;
  json::value credentials = slot.credentials;
  const bool merge = live && live->is_object() && slot.credentials.is_object() &&
                     slot.credentials.get_object().contains("claudeAiOauth");
  if (merge) {
    json::object merged;
    for (const auto& member : slot.credentials.get_object()) {
      if (std::find(kDeviceLocal.begin(), kDeviceLocal.end(), member.key()) == kDeviceLocal.end())
        merged[member.key()] = member.value();
    }
    const auto& live_object = live->get_object();
    for (auto name : kDeviceLocal)
      if (const auto* v = live_object.if_contains(name)) merged[name] = *v;
    std::vector<std::string> unknown;
    for (const auto& member : live_object) {
      if (member.key() == "claudeAiOauth" || member.key() == "trustedDeviceToken") continue;
      if (std::find(kDeviceLocal.begin(), kDeviceLocal.end(), member.key()) != kDeviceLocal.end())
        continue;
      unknown.emplace_back(member.key());
    }
    if (!unknown.empty()) {
      std::string names;
      for (const auto& name : unknown) names += (names.empty() ? "" : ",") + name;
      spdlog::warn(
          "agent accounts: live Claude credentials have sibling keys we don't recognize; "
          "treating them as slot-owned keys={}",
          names);
    }
    credentials = std::move(merged);
  }
  if (auto written = write_claude_keychain(paths, credentials); !written) return written;
  const json::value* config_account = nullptr;
  const json::value* config_user = nullptr;
  if (slot.claude_config && slot.claude_config->is_object()) {
    config_account = slot.claude_config->get_object().if_contains("oauthAccount");
    config_user = slot.claude_config->get_object().if_contains("userID");
  }
  if (config_account) {
    (*account)["oauthAccount"] = *config_account;
  } else {
    json::object built;
    built["accountUuid"] = slot.account_key;
    built["emailAddress"] = slot.profile.email;
    built["organizationName"] =
        slot.profile.organization ? json::value(*slot.profile.organization) : json::value();
    built["displayName"] =
        slot.profile.display_name ? json::value(*slot.profile.display_name) : json::value();
    (*account)["oauthAccount"] = std::move(built);
  }
  if (config_user && config_user->is_string()) {
    (*account)["userID"] = *config_user;
  } else {
    account->erase("userID");
  }
  return write_account_file(paths, *account);
}

std::expected<void, LoginStoreError> sign_out_claude(const AgentStorePaths& paths) {
  auto read = read_claude_keychain(paths);
  if (read.credentials) {
    json::value credentials = *read.credentials;
    if (credentials.is_object()) credentials.get_object().erase("claudeAiOauth");
    if (auto written = write_claude_keychain(paths, credentials); !written) return written;
  } else if (read.warning) {
    return std::unexpected(LoginStoreError::sign_out_blocked(*read.warning));
  }
  if (auto account = read_json_object(paths.claude_account_file);
      account && account->contains("oauthAccount")) {
    account->erase("oauthAccount");
    return write_account_file(paths, *account);
  }
  return {};
}

// Codex.

std::optional<LiveLogin> parse_codex_auth(const json::object& auth) {
  LiveLogin login;
  const auto* tokens = auth.if_contains("tokens");
  if (tokens && tokens->is_object() && tokens->get_object().contains("id_token") &&
      tokens->get_object().at("id_token").is_string()) {
    auto claims = oauth::jwt_claims(tokens->get_object().at("id_token").get_string());
    std::optional<std::string> email;
    if (claims) email = json_string_field(*claims, "email");
    if (!email) return std::nullopt;
    const json::value* claim = oauth::claim_object(claims, oauth::kOpenAiAuthClaim);
    std::optional<std::string> account, user, plan_type;
    if (claim) {
      account = json_string_field(*claim, "chatgpt_account_id");
      user = json_string_field(*claim, "chatgpt_user_id");
      if (!user) user = json_string_field(*claim, "user_id");
      plan_type = json_string_field(*claim, "chatgpt_plan_type");
    }
    if (account && user) {
      login.account_key = *user + "::" + *account;
    } else if (account) {
      login.account_key = *account;
    } else {
      login.account_key = *email;
    }
    login.profile.email = *email;
    login.profile.display_name = json_string_field(*claims, "name");
    login.profile.plan = proto::chatgpt_plan_label(plan_type);
  } else if (auto key = json_string_field(auth, "OPENAI_API_KEY")) {
    login.account_key = key_fingerprint(*key);
    login.profile.email = key_label("API key ·…", *key);
    login.profile.plan = "API key";
    login.profile.auth_kind = SlotAuthKind::api_key;
  } else {
    return std::nullopt;
  }
  login.credentials = json::value(auth);
  return login;
}

std::optional<LiveLogin> read_codex_login(const fs::path& codex_home) {
  auto auth = read_json_object(codex_home / "auth.json");
  if (!auth) return std::nullopt;
  return parse_codex_auth(*auth);
}

// Cursor.

std::optional<LiveLogin> parse_cursor_auth(const json::object& auth, std::int64_t now_ms) {
  json::value value(auth);
  auto key = json_string_field(value, "apiKey");
  if (!key) return std::nullopt;
  LiveLogin login;
  auto email = json_string_field(value, "email");
  login.account_key = email ? *email : key_fingerprint(*key);
  login.profile.email = email ? *email : key_label("API key ·…", *key);
  if (auto expires = json_int_field(value, "apiKeyExpiresAtMs")) {
    if (*expires < now_ms) {
      login.profile.plan = "Key expired";
    } else {
      std::time_t seconds = static_cast<std::time_t>(*expires / 1000);
      std::tm tm{};
      if (::gmtime_r(&seconds, &tm)) {
        static constexpr std::array<const char*, 12> kMonths = {
            "Jan", "Feb", "Mar", "Apr", "May", "Jun", "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
        login.profile.plan =
            std::string("Key expires ") + kMonths[tm.tm_mon] + " " + std::to_string(tm.tm_mday);
      }
    }
  }
  login.credentials = std::move(value);
  return login;
}

std::optional<LiveLogin> read_cursor_login(const fs::path& file, std::int64_t now_ms) {
  auto auth = read_json_object(file);
  if (!auth) return std::nullopt;
  return parse_cursor_auth(*auth, now_ms);
}

bool cursor_key_usable(const fs::path& file, std::int64_t now_ms) {
  auto auth = read_json_object(file);
  if (!auth) return false;
  json::value value(std::move(*auth));
  if (!json_string_field(value, "apiKey")) return false;
  auto expires = json_int_field(value, "apiKeyExpiresAtMs");
  return !expires || *expires > now_ms;
}

// Devin.

namespace {

json::value toml_node_to_json(const toml::node& node) {
  if (const auto* table = node.as_table()) {
    json::object out;
    for (const auto& [key, child] : *table) out[std::string(key.str())] = toml_node_to_json(child);
    return out;
  }
  if (const auto* array = node.as_array()) {
    json::array out;
    for (const auto& child : *array) out.push_back(toml_node_to_json(child));
    return out;
  }
  if (const auto* text = node.as_string()) return json::value(text->get());
  if (const auto* integer = node.as_integer()) return json::value(integer->get());
  if (const auto* boolean = node.as_boolean()) return json::value(boolean->get());
  if (const auto* number = node.as_floating_point()) {
    double v = number->get();
    return std::isfinite(v) ? json::value(v) : json::value();
  }
  std::ostringstream text;
  if (const auto* v = node.as_date()) text << *v;
  if (const auto* v = node.as_time()) text << *v;
  if (const auto* v = node.as_date_time()) text << *v;
  json::object datetime;
  datetime["$__toml_private_datetime"] = text.str();
  return datetime;
}

std::expected<void, TomlFault> json_into_toml(const json::object& object, toml::table& table);

std::expected<void, TomlFault> json_into_toml_value(const json::value& value, toml::array* array,
                                                    toml::table* table, std::string_view key) {
  auto put = [&](auto&& v) {
    if (array) {
      array->push_back(std::forward<decltype(v)>(v));
    } else {
      table->insert_or_assign(key, std::forward<decltype(v)>(v));
    }
  };
  switch (value.kind()) {
    case json::kind::null:
      return std::unexpected(TomlFault::Null);
    case json::kind::bool_:
      put(value.get_bool());
      return {};
    case json::kind::int64:
      put(value.get_int64());
      return {};
    case json::kind::uint64:
      if (value.get_uint64() > static_cast<std::uint64_t>(INT64_MAX))
        return std::unexpected(TomlFault::OutOfRange);
      put(static_cast<std::int64_t>(value.get_uint64()));
      return {};
    case json::kind::double_:
      put(value.get_double());
      return {};
    case json::kind::string:
      put(std::string(value.get_string()));
      return {};
    case json::kind::array: {
      toml::array out;
      for (const auto& child : value.get_array())
        if (auto done = json_into_toml_value(child, &out, nullptr, {}); !done) return done;
      put(std::move(out));
      return {};
    }
    case json::kind::object: {
      const auto& object = value.get_object();
      if (object.size() == 1 && object.contains("$__toml_private_datetime") &&
          object.at("$__toml_private_datetime").is_string()) {
        auto text = std::string(object.at("$__toml_private_datetime").get_string());
        toml::table parsed;
        try {
          parsed = toml::parse("v = " + text);
        } catch (const toml::parse_error&) {
          return std::unexpected(TomlFault::BadDatetime);
        }
        if (const auto* node = parsed.get("v")) {
          if (const auto* dt = node->as_date_time()) {
            put(dt->get());
          } else if (const auto* d = node->as_date()) {
            put(d->get());
          } else if (const auto* t = node->as_time()) {
            put(t->get());
          }
        }
        return {};
      }
      toml::table out;
      if (auto done = json_into_toml(object, out); !done) return done;
      put(std::move(out));
      return {};
    }
  }
  return {};
}

std::expected<void, TomlFault> json_into_toml(const json::object& object, toml::table& table) {
  for (const auto& member : object)
    if (auto done = json_into_toml_value(member.value(), nullptr, &table, member.key()); !done)
      return done;
  return {};
}

}  // namespace

std::optional<json::object> toml_to_json(std::string_view text) {
  toml::table parsed;
  try {
    parsed = toml::parse(text);
  } catch (const toml::parse_error&) {
    return std::nullopt;
  }
  auto value = toml_node_to_json(parsed);
  if (!value.is_object() || value.get_object().empty()) return std::nullopt;
  return std::move(value.get_object());
}

std::expected<std::string, TomlFault> json_to_toml(const json::value& value) {
  if (!value.is_object()) return std::unexpected(TomlFault::NotObject);
  toml::table table;
  if (auto done = json_into_toml(value.get_object(), table); !done)
    return std::unexpected(done.error());
  std::ostringstream out;
  out << table;
  return out.str();
}

std::optional<LiveLogin> read_devin_login(const fs::path& file) {
  auto bytes = read_bytes(file);
  if (!bytes || !*bytes) return std::nullopt;
  auto object = toml_to_json(**bytes);
  if (!object) return std::nullopt;
  json::value value(std::move(*object));
  auto key = json_string_field(value, "windsurf_api_key");
  if (!key) key = json_string_field(value, "devin_api_key");
  if (!key) return std::nullopt;
  LiveLogin login;
  login.account_key = key_fingerprint(*key);
  login.profile.email = key_label("Devin account ·…", *key);
  login.credentials = std::move(value);
  login.profile_authoritative = false;
  return login;
}

// Grok.

namespace {

std::optional<std::string> grok_plan(std::optional<std::string> tier) {
  if (!tier) return std::nullopt;
  std::string_view rest = *tier;
  if (rest.starts_with("SUBSCRIPTION_TIER_")) {
    rest.remove_prefix(18);
  } else if (rest.starts_with("TIER_")) {
    rest.remove_prefix(5);
  }
  std::string lower = util::ascii_lower(rest);
  if (lower.empty() || lower == "unspecified" || lower == "none" || lower == "free")
    return std::nullopt;
  std::string out;
  bool start = true;
  for (char c : lower) {
    if (c == '_' || c == '-' || c == ' ') {
      start = true;
      continue;
    }
    if (start && !out.empty()) out += ' ';
    out += start ? static_cast<char>(std::toupper(static_cast<unsigned char>(c))) : c;
    start = false;
  }
  if (out.empty()) return std::nullopt;
  if (auto at = out.find("Super Grok"); at != std::string::npos) out.replace(at, 10, "SuperGrok");
  return out;
}

}  // namespace

std::optional<LiveLogin> parse_grok_auth(const json::object& auth) {
  const json::key_value_pair* best = nullptr;
  std::pair<bool, bool> best_score{false, false};
  for (const auto& member : auth) {
    if (!json_string_field(member.value(), "key")) continue;
    auto issuer = json_string_field(member.value(), "oidc_issuer");
    std::string issuer_text = issuer ? *issuer : std::string(member.key());
    bool identity = json_string_field(member.value(), "user_id") ||
                    json_string_field(member.value(), "principal_id") ||
                    json_string_field(member.value(), "email");
    std::pair<bool, bool> score{issuer_text.starts_with(kXaiIssuer), identity};
    if (!best || score >= best_score) {
      best = &member;
      best_score = score;
    }
  }
  if (!best) return std::nullopt;
  const auto& entry = best->value();
  auto identity = json_string_field(entry, "user_id");
  if (!identity) identity = json_string_field(entry, "principal_id");
  if (!identity) identity = json_string_field(entry, "email");
  LiveLogin login;
  auto first = json_string_field(entry, "first_name");
  auto last = json_string_field(entry, "last_name");
  if (first || last)
    login.profile.display_name = first && last ? *first + " " + *last : (first ? *first : *last);
  auto email = json_string_field(entry, "email");
  login.profile.email = email ? *email : (identity ? *identity : "Grok account");
  login.profile.organization = json_string_field(entry, "organization_name");
  if (!login.profile.organization)
    login.profile.organization = json_string_field(entry, "team_name");
  login.profile.plan = grok_plan(json_string_field(entry, "subscription_tier"));
  login.account_key = identity ? *identity : "oidc:" + std::string(best->key());
  login.store_key = std::string(best->key());
  login.credentials = entry;
  return login;
}

std::optional<LiveLogin> read_grok_login(const fs::path& grok_home) {
  auto auth = read_json_object(grok_home / "auth.json");
  if (!auth) return std::nullopt;
  return parse_grok_auth(*auth);
}

// The provider programs.

fs::path provider_auth_path(const AgentStorePaths& paths, HarnessKind harness) {
  return provider_program(harness)->auth_file(paths);
}

bool is_oauth_entry(const json::value& entry) {
  auto type = json_string_field(entry, "type");
  return type && *type == "oauth" && json_string_field(entry, "access");
}

std::optional<json::value> read_provider_entry(const AgentStorePaths& paths, HarnessKind harness,
                                               std::string_view provider) {
  auto auth = read_json_object(provider_auth_path(paths, harness));
  if (!auth) return std::nullopt;
  const auto* entry = auth->if_contains(provider);
  if (!entry || !is_oauth_entry(*entry)) return std::nullopt;
  return *entry;
}

// Writers.

std::expected<void, LoginStoreError> write_codex_auth(const AgentStorePaths& paths,
                                                      const json::value& credentials) {
  return write_json_file(paths.codex_home / "auth.json", credentials, true);
}

std::expected<void, LoginStoreError> write_cursor_auth(const AgentStorePaths& paths,
                                                       const json::value& credentials) {
  return write_json_file(paths.cursor_auth_file, credentials, true);
}

std::expected<void, LoginStoreError> write_devin_credentials(const AgentStorePaths& paths,
                                                             const json::value& credentials) {
  auto text = json_to_toml(credentials);
  if (!text) return std::unexpected(LoginStoreError::devin_unwritable(text.error()));
  std::error_code ec;
  fs::create_directories(paths.devin_credentials_file.parent_path(), ec);
  if (ec) return std::unexpected(LoginStoreError::io(ec));
  auto written = write_file_atomic(paths.devin_credentials_file, *text, true);
  if (!written) return std::unexpected(LoginStoreError::io(written.error()));
  return {};
}

std::expected<void, LoginStoreError> write_grok_login(const AgentStorePaths& paths,
                                                      const std::optional<std::string>& store_key,
                                                      const std::optional<json::value>& value) {
  if (!store_key) return std::unexpected(LoginStoreError::of(LoginStoreError::Case::GrokNoIssuer));
  const fs::path file = paths.grok_home / "auth.json";
  return write_auth_file(file, *store_key, value,
                         AuthFileLock{LockKind::file, fs::path(file.string() + ".lock")});
}

std::expected<void, LoginStoreError> write_provider_login(const AgentStorePaths& paths,
                                                          HarnessKind harness,
                                                          std::string_view provider,
                                                          const std::optional<json::value>& value) {
  const auto& program = *provider_program(harness);
  const fs::path file = program.auth_file(paths);
  const AuthFileLock lock{program.lock, fs::path(file.string() + std::string(program.lock_suffix))};
  return write_auth_file(file, provider, value, lock);
}

namespace {

constexpr auto kLockWait = std::chrono::seconds(5);
constexpr auto kLockRetry = std::chrono::milliseconds(25);
constexpr auto kStaleLockFolder = std::chrono::seconds(30);

// A held lock: the folder to remove, or the descriptor to close.
struct HeldLock {
  LockKind kind = LockKind::file;
  fs::path path;
  int fd = -1;
  HeldLock() = default;
  HeldLock(const HeldLock&) = delete;
  HeldLock& operator=(const HeldLock&) = delete;
  HeldLock(HeldLock&& o) noexcept : kind(o.kind), path(o.path), fd(std::exchange(o.fd, -1)) {
    o.path.clear();
  }
  ~HeldLock() {
    if (kind == LockKind::folder && !path.empty()) {
      std::error_code ec;
      fs::remove(path, ec);
    }
    if (fd >= 0) ::close(fd);
  }
};

// Takes the lock within five seconds. These waits are short sleeps of the pool thread the
// caller runs this on, never of the engine thread.
std::expected<HeldLock, LoginStoreError> take_lock(const AuthFileLock& lock) {
  std::error_code ec;
  fs::create_directories(lock.path.parent_path(), ec);
  if (ec) return std::unexpected(LoginStoreError::io(ec));
  const auto deadline = std::chrono::steady_clock::now() + kLockWait;
  HeldLock held;
  held.kind = lock.kind;
  if (lock.kind == LockKind::file) {
    int fd = ::open(lock.path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
    if (fd < 0)
      return std::unexpected(LoginStoreError::io(std::error_code(errno, std::system_category())));
    held.fd = fd;
    for (;;) {
      if (::flock(fd, LOCK_EX | LOCK_NB) == 0) return held;
      if (errno != EWOULDBLOCK)
        return std::unexpected(LoginStoreError::io(std::error_code(errno, std::system_category())));
      if (std::chrono::steady_clock::now() >= deadline) break;
      std::this_thread::sleep_for(kLockRetry);
    }
  } else {
    for (;;) {
      if (::mkdir(lock.path.c_str(), 0700) == 0) {
        held.path = lock.path;
        return held;
      }
      if (errno != EEXIST)
        return std::unexpected(LoginStoreError::io(std::error_code(errno, std::system_category())));
      struct stat st {};
      if (::stat(lock.path.c_str(), &st) == 0) {
        auto modified = std::chrono::system_clock::from_time_t(st.st_mtim.tv_sec);
        // A stale folder that will not go (it is not empty) stays busy until the deadline.
        if (std::chrono::system_clock::now() - modified > kStaleLockFolder &&
            ::rmdir(lock.path.c_str()) == 0)
          continue;
      }
      if (std::chrono::steady_clock::now() >= deadline) break;
      std::this_thread::sleep_for(kLockRetry);
    }
  }
  return std::unexpected(LoginStoreError::at(LoginStoreError::Case::Locked, lock.path));
}

}  // namespace

std::expected<void, LoginStoreError> write_auth_file(const fs::path& file, std::string_view member,
                                                     const std::optional<json::value>& value,
                                                     const AuthFileLock& lock) {
  auto held = take_lock(lock);
  if (!held) return std::unexpected(held.error());
  for (int attempt = 0; attempt < 3; ++attempt) {
    auto before = read_bytes(file);
    if (!before) return std::unexpected(LoginStoreError::io(before.error()));
    json::object object;
    if (!*before) {
      if (!value) return {};
    } else {
      // The bytes read above, so the change check below compares what this edit is based on.
      auto parsed = parse_json_object(**before);
      if (!parsed)
        return std::unexpected(LoginStoreError::at(LoginStoreError::Case::Unparsable, file));
      object = std::move(*parsed);
    }
    if (!value) {
      if (!object.contains(member)) return {};
      object.erase(member);
    } else {
      object[member] = *value;
    }
    const std::string text = util::json_pretty(object);
    std::error_code ec;
    fs::create_directories(file.parent_path(), ec);
    if (ec) return std::unexpected(LoginStoreError::io(ec));
    const fs::path temp = file.parent_path() / ("." + file.filename().string() + "." +
                                                util::to_hex(util::random_bytes(3)) + ".tmp");
    if (auto made = util::write_new_file(temp, text, 0600); !made) {
      fs::remove(temp, ec);
      return std::unexpected(LoginStoreError::io(made.error()));
    }
    ::chmod(temp.c_str(), 0600);
    auto again = read_bytes(file);
    if (!again) {
      fs::remove(temp, ec);
      return std::unexpected(LoginStoreError::io(again.error()));
    }
    if (*again == *before) {
      fs::rename(temp, file, ec);
      if (ec) {
        std::error_code ignored;
        fs::remove(temp, ignored);
        return std::unexpected(LoginStoreError::io(ec));
      }
      if (auto synced = util::sync_folder(file.parent_path()); !synced)
        return std::unexpected(LoginStoreError::io(synced.error()));
      return {};
    }
    fs::remove(temp, ec);
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return std::unexpected(LoginStoreError::at(LoginStoreError::Case::KeptChanging, file));
}

std::optional<std::string> antigravity_login_check(const std::optional<fs::path>& home,
                                                   bool keychain) {
  if (!home) return std::nullopt;
  const fs::path folder = *home / "antigravity-acp";
  // The configured type (auth.type of the Hjson settings); none or unreadable: the personal one.
  std::string type = "oauth-personal";
  const auto& read_settings = harness::linked_sign_in_helpers().read_antigravity_auth_settings;
  if (auto settings = read_settings(folder / "settings.json"); settings && *settings)
    type = (*settings)->raw_type;
  std::string token_file;
  if (type == "oauth-personal") {
    token_file = "acp_token.json";
  } else if (type == "oauth-business") {
    token_file = "acp_business_token.json";
  } else {
    return type;
  }
  std::error_code ec;
  if (fs::exists(folder / token_file, ec)) return type;
  (void)keychain;  // no keychain on this platform: the token file is the only store
  return std::nullopt;
}

}  // namespace rovedizi::agent_accounts::stores

#include <gtest/gtest.h>

#include <boost/json/parse.hpp>

#include "engine/accounts/agent_accounts/oauth/jwt.h"
#include "engine/accounts/agent_accounts/stores/files.h"
#include "engine/accounts/agent_accounts/stores/identity.h"
#include "engine/accounts/agent_accounts/stores/live_logins.h"
#include "engine/accounts/agent_accounts/stores/profiles.h"
#include "engine/accounts/agent_accounts/stores/slots.h"
#include "engine/accounts/agent_accounts/testing/fixture.h"

namespace rovedizi::agent_accounts {
namespace {

namespace json = boost::json;
namespace fs = std::filesystem;
using proto::HarnessKind;
using testing::Fixture;

Slot make_slot(HarnessKind harness, const std::string& key, std::int64_t saved) {
  Slot slot;
  slot.harness = harness;
  slot.account_key = key;
  slot.id = stores::slot_id(harness, key);
  slot.profile.email = key + "@example.com";
  slot.credentials = json::object{{"token", key}};
  slot.saved_at = saved;
  return slot;
}

TEST(Slots, IdsFollowAgentAndKey) {
  EXPECT_EQ(stores::slot_id(HarnessKind::Codex, "k").size(), 16u);
  EXPECT_EQ(stores::slot_id(HarnessKind::Codex, "k"), sha256_hex("codex:k").substr(0, 16));
  EXPECT_NE(stores::slot_id(HarnessKind::Codex, "k"), stores::slot_id(HarnessKind::Cursor, "k"));
  EXPECT_NE(stores::slot_id(HarnessKind::Codex, "k"), stores::slot_id(HarnessKind::Codex, "l"));
}

TEST(Slots, SaveKeepsCreatedAtAndNewSlotsSortAfterOlderOnes) {
  Fixture f;
  AgentStorePaths paths = resolve_store_paths(f.data, f.env());
  ASSERT_TRUE(stores::save_slot(paths, make_slot(HarnessKind::Codex, "a", 100)));
  // A later slot whose savedAt is below the first's ordering key still sorts after it.
  auto b = make_slot(HarnessKind::Codex, "b", 50);
  ASSERT_TRUE(stores::save_slot(paths, b));
  // Re-saving keeps the file's createdAt.
  auto a_again = make_slot(HarnessKind::Codex, "a", 500);
  ASSERT_TRUE(stores::save_slot(paths, a_again));
  auto slots = stores::list_slots(f.data, HarnessKind::Codex);
  ASSERT_EQ(slots.size(), 2u);
  EXPECT_EQ(slots[0].account_key, "a");
  EXPECT_EQ(slots[0].created_at, 100);
  EXPECT_EQ(slots[0].saved_at, 500);
  EXPECT_EQ(slots[1].account_key, "b");
  EXPECT_EQ(slots[1].created_at, 101);
  // Owner-only folders and files.
  const auto dir = f.data / "agent-accounts" / "codex";
  EXPECT_EQ(testing::mode_of(f.data / "agent-accounts"), 0700u);
  EXPECT_EQ(testing::mode_of(dir), 0700u);
  EXPECT_EQ(testing::mode_of(dir / (slots[0].id + ".json")), 0600u);
}

TEST(Slots, UnreadableFilesAreInvisible) {
  Fixture f;
  AgentStorePaths paths = resolve_store_paths(f.data, f.env());
  ASSERT_TRUE(stores::save_slot(paths, make_slot(HarnessKind::Codex, "a", 100)));
  const auto dir = f.data / "agent-accounts" / "codex";
  testing::write_file(dir / "x.json", R"({"id":"x","id":"y"})");
  testing::write_file(dir / "y.JSON",
                      stores::serialize_slot(make_slot(HarnessKind::Codex, "y", 1)));
  auto no_kind = make_slot(HarnessKind::Codex, "z", 1);
  auto text = stores::serialize_slot(no_kind);
  text.replace(text.find("\"authKind\""), 10, "\"kindless\"");
  testing::write_file(dir / "z.json", text);
  auto slots = stores::list_slots(f.data, HarnessKind::Codex);
  ASSERT_EQ(slots.size(), 1u);
  EXPECT_EQ(slots[0].account_key, "a");
}

TEST(Slots, ClaudeSlotRefreshedByTheEngineIsKeptOverAnOlderLiveCopy) {
  Fixture f;
  AgentStorePaths paths = resolve_store_paths(f.data, f.env());
  auto creds = [](const std::string& token, std::int64_t expires) {
    return json::value(json::object{
        {"claudeAiOauth", json::object{{"refreshToken", token}, {"expiresAt", expires}}}});
  };
  LiveLogin login;
  login.account_key = "uuid-1";
  login.profile.email = "a@example.com";
  login.credentials = creds("new", 2000);
  ASSERT_TRUE(stores::sync_claude_slot(paths, HarnessKind::ClaudeCode, login, 10));
  // The program's copy is older and carries another token: the slot stays.
  login.credentials = creds("old", 1000);
  ASSERT_TRUE(stores::sync_claude_slot(paths, HarnessKind::ClaudeCode, login, 20));
  auto slot = stores::load_slot(f.data, HarnessKind::ClaudeCode,
                                stores::slot_id(HarnessKind::ClaudeCode, "uuid-1"));
  ASSERT_TRUE(slot);
  EXPECT_EQ(stores::claude_refresh_marker(slot->credentials)->first, "new");
  // The same token with an older expiry does overwrite.
  login.credentials = creds("new", 1500);
  ASSERT_TRUE(stores::sync_claude_slot(paths, HarnessKind::ClaudeCode, login, 30));
  slot = stores::load_slot(f.data, HarnessKind::ClaudeCode, slot->id);
  EXPECT_EQ(stores::claude_refresh_marker(slot->credentials)->second, 1500);
}

TEST(Files, PrivateDirsAndKeepModeWrites) {
  Fixture f;
  const auto dir = f.root / "open";
  fs::create_directories(dir);
  ::chmod(dir.c_str(), 0755);
  ASSERT_TRUE(create_private_dir(dir));
  EXPECT_EQ(testing::mode_of(dir), 0700u);
  testing::write_file(f.root / "plain", "x");
  EXPECT_FALSE(create_private_dir(f.root / "plain"));
  const auto kept = f.root / "kept.json";
  testing::write_file(kept, "{}");
  ::chmod(kept.c_str(), 0640);
  ASSERT_TRUE(stores::write_file_atomic(kept, "{\"a\":1}", false));
  EXPECT_EQ(testing::mode_of(kept), 0640u);
  ASSERT_TRUE(stores::write_file_atomic(f.root / "new.json", "{}", false));
  EXPECT_EQ(testing::mode_of(f.root / "new.json"), 0600u);
}

TEST(LoginLocations, EmptyVariablesCountAsUnsetAndNoHomeMeansTheRoot) {
  Fixture f;
  f.vars["CLAUDE_CONFIG_DIR"] = "";
  f.vars["XDG_DATA_HOME"] = "";
  f.vars["CODEX_HOME"] = "/codex";
  auto paths = resolve_store_paths(f.data, f.env());
  EXPECT_EQ(paths.claude_config_dir, f.home / ".claude");
  EXPECT_EQ(paths.claude_account_file, f.home / ".claude.json");
  EXPECT_EQ(paths.codex_home, "/codex");
  EXPECT_EQ(paths.opencode_auth_file, f.home / ".local" / "share" / "opencode" / "auth.json");
  f.vars["CLAUDE_CONFIG_DIR"] = "/claude";
  paths = resolve_store_paths(f.data, f.env());
  EXPECT_EQ(paths.claude_config_dir, "/claude");
  EXPECT_EQ(paths.claude_account_file, "/claude/.claude.json");

  f.vars.erase("HOME");
  paths = resolve_store_paths(f.data, f.env());
  EXPECT_EQ(paths.cursor_auth_file, "/.cursor/sdk/auth.json");
  EXPECT_EQ(paths.pi_dir, "/.pi/agent");
  EXPECT_EQ(paths.hermes_home, "/.hermes");
  EXPECT_EQ(paths.opencode_auth_file, "/.local/share/opencode/auth.json");

  const auto one = claude_keychain_service_name(std::string("/a"));
  const auto two = claude_keychain_service_name(std::string("/b"));
  EXPECT_NE(one, two);
  for (const auto& name : {one, two}) {
    ASSERT_EQ(name.size(), std::string("Claude Code-credentials-").size() + 8) << name;
    EXPECT_TRUE(name.starts_with("Claude Code-credentials-")) << name;
  }
  EXPECT_EQ(claude_keychain_service_name(std::nullopt), "Claude Code-credentials");
}

TEST(LoginLocations, SignInLeftoversOfTheLastEngineAreGoneAfterStart) {
  Fixture f;
  const auto accounts = f.data / "agent-accounts";
  fs::create_directories(accounts / ".login-home" / "nested");
  ::chmod(accounts.c_str(), 0755);
  testing::write_file(accounts / ".login-abc", "token");
  testing::write_file(accounts / "keep.json", "{}");
  f.build();
  EXPECT_EQ(testing::mode_of(accounts), 0700u);
  std::vector<std::string> left;
  for (const auto& entry : fs::directory_iterator(accounts))
    left.push_back(entry.path().filename().string());
  EXPECT_EQ(left, std::vector<std::string>{"keep.json"});
}

TEST(LiveLogins, CodexLoginsByTheirTokens) {
  struct Case {
    std::string name;
    json::object auth;
    std::optional<std::string> key;
    std::optional<std::string> plan;
  };
  json::object both{
      {"tokens", json::object{{"id_token", testing::codex_id_token("a@x.com", "plus")}}},
      {"OPENAI_API_KEY", "sk-abcd1234"}};
  json::object user_only_claims{
      {"email", "b@x.com"},
      {"https://api.openai.com/auth", json::object{{"chatgpt_user_id", "u"}}}};
  std::vector<Case> cases = {
      {"ChatGPT wins over an API key", both, "user-1::acct-1", "ChatGPT Plus"},
      {"user without account: the email",
       json::object{{"tokens", json::object{{"id_token", testing::jwt(user_only_claims)}}}},
       "b@x.com", std::nullopt},
      {"undecodable token: none", json::object{{"tokens", json::object{{"id_token", "a.%%%.c"}}}},
       std::nullopt, std::nullopt},
      {"API key only", json::object{{"OPENAI_API_KEY", "sk-abcd1234"}},
       stores::key_fingerprint("sk-abcd1234"), "API key"},
  };
  for (const auto& c : cases) {
    auto login = stores::parse_codex_auth(c.auth);
    EXPECT_EQ(login ? std::optional(login->account_key) : std::nullopt, c.key) << c.name;
    if (login) {
      EXPECT_EQ(login->profile.plan, c.plan) << c.name;
    }
  }
  auto key = stores::parse_codex_auth(json::object{{"OPENAI_API_KEY", "sk-abcd1234"}});
  EXPECT_EQ(key->profile.email, "API key ·…1234");
  EXPECT_EQ(key->profile.auth_kind, SlotAuthKind::api_key);
}

TEST(LiveLogins, CursorKeyExpiryAndGrokChoice) {
  const std::int64_t now = 1'700'000'000'000;
  auto at_now = stores::parse_cursor_auth(
      json::object{{"apiKey", "key-9876"}, {"apiKeyExpiresAtMs", now}}, now);
  EXPECT_EQ(at_now->profile.plan, "Key expires Nov 14");
  EXPECT_EQ(at_now->account_key, stores::key_fingerprint("key-9876"));
  EXPECT_EQ(at_now->profile.email, "API key ·…9876");
  auto before =
      stores::parse_cursor_auth(json::object{{"apiKey", "k"}, {"apiKeyExpiresAtMs", now - 1}}, now);
  EXPECT_EQ(before->profile.plan, "Key expired");

  // xAI's issuer counts before the identity; the tier becomes a plan.
  json::object grok{
      {"https://auth.x.ai",
       json::object{{"key", "k1"}, {"subscription_tier", "SUBSCRIPTION_TIER_SUPER_GROK_PRO"}}},
      {"other",
       json::object{{"key", "k2"}, {"oidc_issuer", "https://elsewhere"}, {"user_id", "u2"}}}};
  auto chosen = stores::parse_grok_auth(grok);
  ASSERT_TRUE(chosen);
  EXPECT_EQ(chosen->store_key, "https://auth.x.ai");
  EXPECT_EQ(chosen->account_key, "oidc:https://auth.x.ai");
  EXPECT_EQ(chosen->profile.email, "Grok account");
  EXPECT_EQ(chosen->profile.plan, "SuperGrok Pro");
}

TEST(Profiles, ClaudePlanLabels) {
  EXPECT_EQ(stores::claude_plan_label("claude_max", "default_claude_max_20x"), "Max 20\u00d7");
  EXPECT_EQ(stores::claude_plan_label("claude_max", "tierx"), "Max");
  EXPECT_EQ(stores::claude_plan_label("claude_pro", std::nullopt), "Pro");
  EXPECT_EQ(stores::claude_plan_label("claude_free", "x_5x"), std::nullopt);
}

TEST(Identity, EndpointRule) {
  auto devin = stores::devin_domains();
  EXPECT_FALSE(stores::vet_endpoint("server.codeium.com", devin, false));
  EXPECT_TRUE(stores::vet_endpoint("https://eu.server.codeium.com", devin, false));
  EXPECT_FALSE(stores::vet_endpoint("https://codeium.com.evil.io", devin, false));
  EXPECT_FALSE(stores::vet_endpoint("https://codeium.com:8443", devin, false));
  EXPECT_FALSE(stores::vet_endpoint("http://127.0.0.1:9", devin, false));
  EXPECT_TRUE(stores::vet_endpoint("http://127.0.0.1:9", devin, true));
  json::value ghe = json::object{{"enterpriseUrl", "acme.ghe.com"}};
  EXPECT_EQ(stores::github_api_base(ghe, "https://api.github.com", false),
            "https://api.acme.ghe.com");
  for (auto bad : {"a.b.ghe.com", "https://acme.ghe.com:444", "https://acme.ghe.com/path",
                   "http://acme.ghe.com"}) {
    json::value creds = json::object{{"enterpriseUrl", bad}};
    EXPECT_FALSE(stores::github_api_base(creds, "https://api.github.com", false)) << bad;
  }
}

TEST(Identity, ChatGptAccountFromTokens) {
  json::object auth_claims{
      {"https://api.openai.com/auth",
       json::object{{"chatgpt_account_id", "acc"}, {"chatgpt_plan_type", "plus"}}}};
  auto login = oauth::chatgpt_account("openai", json::object{{"access", testing::jwt(auth_claims)}},
                                      std::nullopt);
  ASSERT_TRUE(login);
  EXPECT_EQ(login->account_key, "openai:acc");
  EXPECT_EQ(login->profile.plan, "ChatGPT Plus");
  EXPECT_EQ(login->profile.email, "ChatGPT account");
  json::object email_only{{"email", "e@x.com"}};
  auto by_email =
      oauth::chatgpt_account("openai", json::object{{"access", "x"}}, testing::jwt(email_only));
  EXPECT_EQ(by_email->account_key, "openai:e@x.com");
  EXPECT_EQ(by_email->profile.plan, "ChatGPT");
  EXPECT_FALSE(oauth::chatgpt_account("openai", json::object{{"access", "nodot"}}, std::nullopt));
}

TEST(SharedAuthFiles, LockedReadModifyWrite) {
  Fixture f;
  AgentStorePaths paths = resolve_store_paths(f.data, f.env());
  const auto file = paths.pi_dir / "auth.json";
  // Removing from a missing file touches nothing.
  ASSERT_TRUE(stores::write_provider_login(paths, HarnessKind::Pi, "anthropic", std::nullopt));
  EXPECT_FALSE(fs::exists(file));
  testing::write_file(file, R"({"other":{"type":"api"}})");
  ASSERT_TRUE(
      stores::write_provider_login(paths, HarnessKind::Pi, "openai-codex",
                                   json::value(json::object{{"type", "oauth"}, {"access", "t"}})));
  auto written = json::parse(testing::read_file(file));
  EXPECT_TRUE(written.as_object().contains("other"));
  EXPECT_EQ(written.at("openai-codex").at("access"), "t");
  EXPECT_EQ(testing::mode_of(file), 0600u);
  EXPECT_FALSE(fs::exists(paths.pi_dir / "auth.json.lock"));
  // A lock folder left more than 30 s ago is stale and taken.
  fs::create_directory(paths.pi_dir / "auth.json.lock");
  auto old = fs::file_time_type::clock::now() - std::chrono::seconds(40);
  fs::last_write_time(paths.pi_dir / "auth.json.lock", old);
  ASSERT_TRUE(stores::write_provider_login(paths, HarnessKind::Pi, "openai-codex", std::nullopt));
  // An unparsable file is never overwritten.
  testing::write_file(file, "not json");
  auto refused = stores::write_provider_login(paths, HarnessKind::Pi, "openai-codex",
                                              json::value(json::object{{"type", "oauth"}}));
  ASSERT_FALSE(refused);
  EXPECT_EQ(to_string(refused.error()),
            file.string() + " exists but could not be parsed — not switching to avoid wiping it.");
  EXPECT_EQ(testing::read_file(file), "not json");
}

// A stale lock folder that cannot be removed (something was left inside it) used to be retried
// at once forever; it now holds the write off until the lock wait ends.
TEST(SharedAuthFiles, StaleLockFolderThatWillNotGoEndsTheWaitAsLocked) {
  Fixture f;
  AgentStorePaths paths = resolve_store_paths(f.data, f.env());
  const auto file = paths.pi_dir / "auth.json";
  const auto lock = paths.pi_dir / "auth.json.lock";
  testing::write_file(file, R"({"other":{"type":"api"}})");
  fs::create_directory(lock);
  testing::write_file(lock / "owner", "pid");
  fs::last_write_time(lock, fs::file_time_type::clock::now() - std::chrono::seconds(40));
  auto refused =
      stores::write_provider_login(paths, HarnessKind::Pi, "openai-codex",
                                   json::value(json::object{{"type", "oauth"}, {"access", "t"}}));
  ASSERT_FALSE(refused);
  EXPECT_EQ(to_string(refused.error()),
            lock.string() + " is locked by the agent — try again in a moment.");
  EXPECT_EQ(testing::read_file(file), R"({"other":{"type":"api"}})");
  EXPECT_TRUE(fs::exists(lock / "owner"));
}

TEST(ClaudeLogin, SwitchKeepsDeviceLocalMembersAndRefusesABrokenAccountFile) {
  Fixture f;
  AgentStorePaths paths = resolve_store_paths(f.data, f.env());
  testing::write_file(paths.claude_credentials_file(),
                      R"({"claudeAiOauth":{"accessToken":"live"},"mcpOAuth":{"m":1},"odd":1})");
  testing::write_file(paths.claude_account_file,
                      R"({"numStartups":3,"oauthAccount":{"accountUuid":"old"},"userID":"u-old"})");
  Slot slot = make_slot(HarnessKind::ClaudeCode, "uuid-2", 5);
  slot.credentials = json::object{{"claudeAiOauth", json::object{{"accessToken", "slot"}}},
                                  {"mcpOAuth", json::object{{"slot", 1}}}};
  ASSERT_TRUE(stores::switch_claude_login(paths, slot));
  auto creds = json::parse(testing::read_file(paths.claude_credentials_file()));
  EXPECT_EQ(json::serialize(creds),
            R"({"claudeAiOauth":{"accessToken":"slot"},"mcpOAuth":{"m":1}})");
  EXPECT_EQ(testing::mode_of(paths.claude_credentials_file()), 0600u);
  auto account = json::parse(testing::read_file(paths.claude_account_file));
  EXPECT_EQ(account.at("numStartups"), 3);
  EXPECT_EQ(account.at("oauthAccount").at("accountUuid"), "uuid-2");
  EXPECT_TRUE(account.at("oauthAccount").at("displayName").is_null());
  EXPECT_FALSE(account.as_object().contains("userID"));

  testing::write_file(paths.claude_account_file, "[1]");
  testing::write_file(paths.claude_credentials_file(),
                      R"({"claudeAiOauth":{"accessToken":"keep"}})");
  auto refused = stores::switch_claude_login(paths, slot);
  ASSERT_FALSE(refused);
  EXPECT_EQ(to_string(refused.error()),
            "~/.claude.json exists but could not be parsed — not switching to avoid wiping it. Fix "
            "or remove the file and try again.");
  EXPECT_EQ(testing::read_file(paths.claude_credentials_file()),
            R"({"claudeAiOauth":{"accessToken":"keep"}})");
}

TEST(LiveLogins, DevinCredentialsRoundTripThroughToml) {
  auto object = stores::toml_to_json(
      "windsurf_api_key = \"wk-1234\"\ndevin_api_key = \"dk\"\n[extra]\nn = 3\n");
  ASSERT_TRUE(object);
  EXPECT_EQ(object->at("extra").at("n"), 3);
  auto text = stores::json_to_toml(json::value(*object));
  ASSERT_TRUE(text);
  auto again = stores::toml_to_json(*text);
  ASSERT_TRUE(again);
  EXPECT_EQ(json::serialize(json::value(*again)), json::serialize(json::value(*object)));
  EXPECT_FALSE(stores::json_to_toml(json::value(json::object{{"x", nullptr}})));
}

}  // namespace
}  // namespace rovedizi::agent_accounts

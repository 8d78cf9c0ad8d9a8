// The runner's credentials against the fake HTTPS edge (its vault route) and the real git and
// gh in a private HOME: signed grant requests and their cache, the git store and helpers, gh's
// hosts file, Claude Code's and Codex's login files, and the per-run step.
#include <gtest/gtest.h>

#include <stdio.h>
#include <sys/stat.h>

#include <boost/asio/io_context.hpp>
#include <boost/json.hpp>

#include <fstream>

#include "engine/accounts/auth/runner_key.h"
#include "engine/accounts/auth/testing/runner_keys.h"
#include "engine/accounts/credentials/agent_files.h"
#include "engine/accounts/credentials/git_files.h"
#include "engine/accounts/credentials/github_repos.h"
#include "engine/accounts/credentials/hook.h"
#include "harness/testing/temp_dir.h"
#include "tests/testing/fake_edge.h"
#include "util/base64.h"
#include "util/read_file.h"
#include "util/testing/run_until_done.h"

namespace rovedizi::credentials {
namespace {

namespace fs = std::filesystem;
namespace json = boost::json;
using namespace std::chrono_literals;

mode_t mode_of(const fs::path& path) {
  struct stat st {};
  ::stat(path.c_str(), &st);
  return st.st_mode & 0777;
}

std::string read(const fs::path& path) {
  return util::read_file(path).value_or("<missing>");
}

// A command's standard output, run by the shell with `home` as HOME and no other git
// configuration.
std::string shell_out(const fs::path& home, const std::string& command) {
  const std::string line =
      "env -u GIT_CONFIG_GLOBAL -u XDG_CONFIG_HOME GIT_CONFIG_NOSYSTEM=1 "
      "GH_NO_UPDATE_NOTIFIER=1 HOME='" +
      home.string() + "' " + command + " 2>/dev/null";
  std::string out;
  FILE* pipe = ::popen(line.c_str(), "r");
  char buffer[512];
  for (std::size_t n; (n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0;) out.append(buffer, n);
  ::pclose(pipe);
  return out;
}

json::object grant_body(const std::string& token, std::int64_t expires_in_ms,
                        json::object extra = {}) {
  json::object body{{"provider", "x"},
                    {"accessToken", token},
                    {"expiresAt", now_ms() + expires_in_ms},
                    {"generation", 7}};
  for (auto& [key, value] : extra) body[key] = value;
  return body;
}

TEST(GrantRefusal, ClassifiesByCodeAndStatus) {
  struct Case {
    long status;
    const char* body;
    bool connected_later;  // Unavailable (asked again) rather than NotConnected
    const char* reason;
  };
  const Case cases[] = {
      {403, R"({"error":"not_authorized","message":"no"})", false, "not_authorized: no"},
      {404, "<html>", false, "no detail"},
      {502, R"({"message":"down"})", true, "vault grant failed (502): down"},
      {401, R"({"error":"stale"})", true, "vault grant failed (401): stale"},
      {409, R"({"error":"stale"})", false, "stale"},
      {500, R"({"error":"disabled"})", false, "disabled"},
      {429, R"({"error":"slow"})", true, "vault grant failed (429): slow"},
      {500, R"({"error":"disabled","message":5})", true, "vault grant failed (500): no detail"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.body);
    const GrantOutcome outcome = classify_grant_refusal(c.status, c.body);
    if (c.connected_later) {
      ASSERT_TRUE(std::holds_alternative<Unavailable>(outcome));
      EXPECT_EQ(std::get<Unavailable>(outcome).what, Unavailable::Case::Refused);
      EXPECT_EQ(std::get<Unavailable>(outcome).status, c.status);
      EXPECT_EQ(to_string(std::get<Unavailable>(outcome)), c.reason);
    } else {
      ASSERT_TRUE(std::holds_alternative<NotConnected>(outcome));
      EXPECT_EQ(std::get<NotConnected>(outcome).reason, c.reason);
    }
  }
}

TEST(GrantReader, RequiresTokenAndExpiryAndRefusesDuplicates) {
  auto grant =
      read_grant(R"({"accessToken":"t","expiresAt":5,"account":null,"scopes":["a"],"unknown":1})");
  ASSERT_TRUE(grant) << to_string(grant.error());
  EXPECT_EQ(grant->provider, "");
  EXPECT_FALSE(grant->account);
  EXPECT_EQ(grant->scopes, std::vector<std::string>{"a"});
  EXPECT_EQ(grant->generation, 0);
  EXPECT_EQ(to_string(read_grant(R"({"accessToken":"t"})").error()), "missing field `expiresAt`");
  EXPECT_FALSE(read_grant(R"({"accessToken":"t","expiresAt":1,"expiresAt":2})"));
}

TEST(GrantUnavailable, EachCaseHasItsTextAndKeepsItsCause) {
  using Case = Unavailable::Case;
  Unavailable no_token = Unavailable::of(Case::NoToken);
  no_token.token = auth::AuthTokenError::of(auth::AuthTokenError::Case::RunnerTokenUnavailable);
  Unavailable unsent = Unavailable::of(Case::Unsent);
  unsent.send = auth::SendFailure{"https://e.test: Connection refused", false};
  Unavailable malformed = Unavailable::of(Case::Malformed);
  malformed.grant = read_grant("[]").error();
  const struct {
    Unavailable unavailable;
    std::string text;
  } rows[] = {
      {Unavailable::of(Case::NotARunner), "no runner token: this engine is no Cloud runner"},
      {no_token, "no runner token: " + no_token.token->message()},
      {unsent, "https://e.test: Connection refused"},
      {malformed, "malformed grant: expected a JSON object"},
      {Unavailable::of(Case::EmptyGrant), "the vault returned an empty grant"},
  };
  for (const auto& row : rows) EXPECT_EQ(to_string(row.unavailable), row.text);
  ASSERT_TRUE(malformed.grant);
  EXPECT_EQ(malformed.grant->which, GrantError::Case::NotObject);
}

TEST(GrantReader, ABodyThatDoesNotReadNamesItsCaseAndField) {
  using Case = GrantError::Case;
  const struct {
    std::string_view body;
    Case which;
    std::string field;
    std::string text;
  } rows[] = {
      {"[]", Case::NotObject, "", "expected a JSON object"},
      {R"({"expiresAt":1})", Case::Missing, "accessToken", "missing field `accessToken`"},
      {R"({"accessToken":"t"})", Case::Missing, "expiresAt", "missing field `expiresAt`"},
      {R"({"accessToken":7,"expiresAt":1})", Case::WrongType, "accessToken",
       "invalid type for `accessToken`: expected a string"},
      {R"({"accessToken":"t","expiresAt":"soon"})", Case::WrongType, "expiresAt",
       "invalid type for `expiresAt`: expected an integer"},
      {R"({"accessToken":"t","expiresAt":1,"scopes":[1]})", Case::WrongType, "scopes",
       "invalid type for `scopes`: expected a list of strings"},
      {R"({"accessToken":"t","expiresAt":1,"generation":1.5})", Case::WrongType, "generation",
       "invalid type for `generation`: expected an integer"},
  };
  for (const auto& row : rows) {
    auto read = read_grant(row.body);
    ASSERT_FALSE(read) << row.body;
    EXPECT_EQ(read.error().which, row.which) << row.body;
    EXPECT_EQ(read.error().field, row.field) << row.body;
    EXPECT_EQ(to_string(read.error()), row.text) << row.body;
  }
  auto junk = read_grant("{");
  ASSERT_FALSE(junk);
  EXPECT_EQ(junk.error().which, Case::NotJson);
  EXPECT_FALSE(to_string(junk.error()).empty());
}

TEST(PlainTexts, TokensLoginsAndHelperPaths) {
  EXPECT_TRUE(is_plain_token("ghs_AB-c.9"));
  for (const char* bad : {"", "a b", "a\nb", "a@b", "a:b", "a\"b", "a$(x)"}) {
    EXPECT_FALSE(is_plain_token(bad)) << bad;
  }
  EXPECT_TRUE(is_github_login("a"));
  EXPECT_TRUE(is_github_login("octo-cat"));
  EXPECT_TRUE(is_github_login(std::string(39, 'x')));
  for (std::string bad :
       {std::string(), std::string(40, 'x'), std::string("a_b"), std::string("a b")}) {
    EXPECT_FALSE(is_github_login(bad)) << bad;
  }
  EXPECT_TRUE(is_shell_safe_path("/var/lib/rovedizi data/cloud/git-credentials"));
  for (const char* bad : {"/a\"b", "/a\\b", "/a$b", "/a`b", "/a\nb"}) {
    EXPECT_FALSE(is_shell_safe_path(bad)) << bad;
  }
}

class CredentialsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    edge_ = std::make_unique<tests::FakeEdge>(tmp_.path() / "edge");
    ASSERT_GT(edge_->port, 0);
    ::setenv("SSL_CERT_FILE", (edge_->folder / "ca.pem").c_str(), 1);
    ::setenv("NO_PROXY", "127.0.0.1", 1);
    ::unsetenv("HTTPS_PROXY");
    ::unsetenv("https_proxy");
    home_ = tmp_.path() / "home";
    data_ = tmp_.path() / "data";
    fs::create_directories(home_);
    fs::create_directories(data_);
    pair_ = auth::testing::new_runner_key_pair();
    state_ = make_state(data_);
  }

  CredentialsStatePtr make_state(const fs::path& data) {
    auth::RunnerConfig runner{"org-r", "u-r", "dev-r", edge_->url() + "//", pair_.seed};
    auth::AuthConfig config;
    config.data_dir = data;
    config.edge_url = edge_->url();
    auto auth = std::make_shared<auth::AuthState>(io_.get_executor(), std::move(config),
                                                  std::nullopt, runner);
    std::map<std::string, std::string> env{{"HOME", home_.string()},
                                           {"ROVEDIZI_GITHUB_API_URL", edge_->url() + "/"}};
    util::EnvLookup lookup = [env](std::string_view name) -> std::optional<std::string> {
      auto it = env.find(std::string(name));
      if (it == env.end()) return std::nullopt;
      return it->second;
    };
    return make_credentials_state(io_.get_executor(), data, lookup, auth, "acme/app");
  }

  template <class T>
  T run(boost::asio::awaitable<T> task) {
    return util::testing::run_until_done(io_, std::move(task));
  }
  GrantOutcome fetch(VaultProvider provider, std::optional<std::chrono::milliseconds> age = {}) {
    return run(fetch_vault_grant(state_, provider, 300s, age));
  }
  std::vector<json::object> grant_requests() const { return edge_->requests("/vault/org-r/grant"); }

  harness::testing::TempDir tmp_;
  boost::asio::io_context io_;
  std::unique_ptr<tests::FakeEdge> edge_;
  fs::path home_;
  fs::path data_;
  auth::testing::RunnerKeyPair pair_;
  CredentialsStatePtr state_;
};

TEST_F(CredentialsTest, GrantRequestsAreSignedCachedAndResignedOnceWhenStale) {
  edge_->configure({{"grants", {{"github", {{"body", grant_body("ghs_1", 3'600'000)}}}}},
                    {"staleOnce", json::array{"github"}}});
  auto first = fetch(VaultProvider::Github);
  ASSERT_TRUE(std::holds_alternative<Granted>(first));
  EXPECT_EQ(std::get<Granted>(first).grant.access_token, "ghs_1");
  // Served from the cache: no third request.
  ASSERT_TRUE(std::holds_alternative<Granted>(fetch(VaultProvider::Github)));
  const auto requests = grant_requests();
  ASSERT_EQ(requests.size(), 2u);
  std::uint64_t last_ts = 0;
  for (const auto& request : requests) {
    const auto& body = request.at("body").as_object();
    EXPECT_TRUE(std::string_view(request.at("auth").as_string()).starts_with("Bearer "));
    EXPECT_EQ(body.at("provider"), "github");
    EXPECT_EQ(body.at("deviceId"), "dev-r");
    EXPECT_EQ(body.at("repo"), "acme/app");
    const auto ts = body.at("ts").to_number<std::uint64_t>();
    EXPECT_GT(ts, last_ts);
    last_ts = ts;
    const std::string message = "rovedizi-vault-grant\nu-r\ndev-r\ngithub\n" + std::to_string(ts);
    auto signature = util::base64url_decode(std::string(body.at("sig").as_string()));
    ASSERT_TRUE(signature);
    EXPECT_TRUE(auth::testing::verifies(pair_.public_key, message, *signature));
  }
}

TEST_F(CredentialsTest, RefusalsAreCachedBrieflyAndAnUnreachableVaultFallsBack) {
  // Not connected: cached, so a second ask within 30 s sends nothing.
  auto refused = fetch(VaultProvider::Claude);
  ASSERT_TRUE(std::holds_alternative<NotConnected>(refused));
  EXPECT_EQ(std::get<NotConnected>(refused).reason, "not_connected: not connected");
  ASSERT_TRUE(std::holds_alternative<NotConnected>(fetch(VaultProvider::Claude)));
  EXPECT_EQ(grant_requests().size(), 1u);
  // A grant with 40 s left is no longer fresh for a 300 s margin; a broken vault then serves it.
  edge_->configure({{"grants", {{"codex", {{"body", grant_body("cx_1", 40'000)}}}}}});
  ASSERT_TRUE(std::holds_alternative<Granted>(fetch(VaultProvider::Codex)));
  edge_->configure({{"grants", {{"codex", {{"status", 502}, {"body", {{"message", "down"}}}}}}}});
  auto fallback = fetch(VaultProvider::Codex);
  ASSERT_TRUE(std::holds_alternative<Granted>(fallback));
  EXPECT_EQ(std::get<Granted>(fallback).grant.access_token, "cx_1");
  EXPECT_EQ(grant_requests().size(), 3u);
  // An empty token is no grant.
  edge_->configure({{"grants", {{"openai-key", {{"body", grant_body("", 3'600'000)}}}}}});
  auto empty = fetch(VaultProvider::OpenaiKey);
  ASSERT_TRUE(std::holds_alternative<Unavailable>(empty));
  EXPECT_EQ(std::get<Unavailable>(empty).what, Unavailable::Case::EmptyGrant);
  EXPECT_EQ(to_string(std::get<Unavailable>(empty)), "the vault returned an empty grant");
}

TEST_F(CredentialsTest, GithubGrantReachesGitAndGhAndLeavesWithTheConnection) {
  edge_->configure(
      {{"grants",
        {{"github", {{"body", grant_body("ghs_tok.1", 3'600'000, {{"account", "octo-cat"}})}}}}}});
  EXPECT_EQ(run(vault_grant_task(state_)), std::nullopt);
  const fs::path store = data_ / "cloud" / "git-credentials";
  EXPECT_EQ(read(store), "https://x-access-token:ghs_tok.1@github.com\n");
  EXPECT_EQ(mode_of(store), 0600u);
  EXPECT_EQ(mode_of(store.parent_path()), 0700u);
  EXPECT_EQ(shell_out(home_, "git config --global --get-all credential.https://github.com.helper"),
            "\nstore --file=\"" + store.string() + "\"\n");
  const std::string filled = shell_out(
      home_, "sh -c 'printf \"protocol=https\\nhost=github.com\\n\\n\" | git credential fill'");
  EXPECT_NE(filled.find("username=x-access-token\n"), std::string::npos) << filled;
  EXPECT_NE(filled.find("password=ghs_tok.1\n"), std::string::npos) << filled;
  EXPECT_EQ(shell_out(home_, "gh auth token --hostname github.com"), "ghs_tok.1\n");
  const std::string hosts = read(home_ / ".config" / "gh" / "hosts.yml");
  EXPECT_TRUE(hosts.starts_with(std::string(kGhMarker) + "\ngithub.com:\n    users:\n        "
                                                         "octo-cat:\n"))
      << hosts;
  EXPECT_EQ(mode_of(home_ / ".config" / "gh" / "hosts.yml"), 0600u);

  // Not connected any more (after the 30 s cache, so a fresh state asks again).
  edge_->configure({});
  state_ = make_state(data_);
  auto reason = run(vault_grant_task(state_));
  EXPECT_EQ(reason, "not_connected: not connected");
  EXPECT_FALSE(fs::exists(store));
  EXPECT_FALSE(fs::exists(home_ / ".config" / "gh" / "hosts.yml"));
}

TEST_F(CredentialsTest, UsersHostsFileAndUnsafeTokensOrPathsAreLeftAlone) {
  const fs::path hosts = home_ / ".config" / "gh" / "hosts.yml";
  fs::create_directories(hosts.parent_path());
  std::ofstream(hosts) << "github.com:\n    oauth_token: mine\n";
  Grant grant;
  grant.access_token = "ghs_ok";
  grant.expires_at = now_ms() + 3'600'000;
  run(install_git_credentials(state_, grant));
  EXPECT_EQ(read(hosts), "github.com:\n    oauth_token: mine\n");
  run(remove_git_credentials(state_));
  EXPECT_EQ(read(hosts), "github.com:\n    oauth_token: mine\n");

  // A token that would break the URL line is refused whole.
  Grant odd = grant;
  odd.access_token = "tok@evil.example/x";
  run(install_git_credentials(state_, odd));
  EXPECT_FALSE(fs::exists(data_ / "cloud" / "git-credentials"));

  // A data folder whose path the shell would run as code gets no helper at all.
  const fs::path risky = tmp_.path() / "data$(touch pwned)";
  fs::create_directories(risky);
  auto state = make_state(risky);
  run(install_git_credentials(state, grant));
  EXPECT_EQ(read(risky / "cloud" / "git-credentials"),
            "https://x-access-token:ghs_ok@github.com\n");
  // The helper still names the first store only.
  EXPECT_EQ(shell_out(home_, "git config --global --get-all credential.https://github.com.helper"),
            "\nstore --file=\"" + (data_ / "cloud" / "git-credentials").string() + "\"\n");
  shell_out(home_,
            "sh -c 'printf \"protocol=https\\nhost=github.com\\n\\n\" | git credential fill'");
  EXPECT_FALSE(fs::exists(tmp_.path() / "pwned"));
  EXPECT_FALSE(fs::exists(home_ / "pwned"));
}

TEST_F(CredentialsTest, ClaudeGrantBacksUpANativeLoginAndRestoresIt) {
  Grant grant;
  grant.access_token = "sk-ant-oat-1";
  grant.expires_at = now_ms() + 3'600'000;
  const fs::path file = home_ / ".claude" / ".credentials.json";
  // No file yet: only the vault login, and the onboarding flag.
  ASSERT_TRUE(run(write_claude_grant(state_, grant)));
  auto written = json::parse(read(file)).as_object();
  EXPECT_EQ(written.size(), 1u);
  EXPECT_EQ(written["claudeAiOauth"].as_object()["refreshToken"], "");
  EXPECT_EQ(written["claudeAiOauth"].as_object()["scopes"], json::array());
  EXPECT_EQ(mode_of(file), 0600u);
  EXPECT_EQ(mode_of(file.parent_path()), 0700u);
  EXPECT_EQ(json::parse(read(home_ / ".claude.json")).as_object()["hasCompletedOnboarding"], true);
  run(clear_claude_grant(state_));
  EXPECT_EQ(read(file), "{}");

  // A native login with other keys: backed up, replaced, and back after the clear.
  const std::string native = R"({"accessToken":"n","refreshToken":"r","expiresAt":1})";
  std::ofstream(file) << R"({"other":1,"claudeAiOauth":)" << native << "}";
  ASSERT_TRUE(run(write_claude_grant(state_, grant)));
  EXPECT_EQ(read(data_ / "cloud" / "claude-native-credentials.json"), native);
  EXPECT_EQ(json::parse(read(file)).as_object()["other"], 1);
  const std::string before = read(file);
  ASSERT_TRUE(run(write_claude_grant(state_, grant)));  // the same grant: nothing written
  EXPECT_EQ(read(file), before);
  run(clear_claude_grant(state_));
  EXPECT_EQ(json::parse(read(file)).as_object()["claudeAiOauth"], json::parse(native));
  EXPECT_FALSE(fs::exists(data_ / "cloud" / "claude-native-credentials.json"));

  // A broken file is never overwritten.
  std::ofstream(file) << "{broken";
  EXPECT_FALSE(run(write_claude_grant(state_, grant)));
  EXPECT_EQ(read(file), "{broken");
}

TEST_F(CredentialsTest, CodexHomeIsSeededOnceAtomicallyAndItsLoginBuiltFromTheGrant) {
  fs::create_directories(home_ / ".codex");
  std::ofstream(home_ / ".codex" / "config.toml") << "model = \"o3\"\n";
  const json::object claims{{"https://api.openai.com/auth", {{"chatgpt_plan_type", "plus"}}},
                            {"https://api.openai.com/profile", {{"email", "ada@example.com"}}}};
  Grant grant;
  grant.access_token = "h." + util::base64url_encode(json::serialize(claims)) + ".s";
  grant.account_id = "acc-1";
  grant.id_token = "   ";
  grant.expires_at = now_ms() + 3'600'000;
  const auto document = codex_auth_json(grant, std::chrono::system_clock::time_point(1s));
  EXPECT_EQ(document.at("last_refresh"), "1970-01-01T00:00:01.000000Z");
  const auto& tokens = document.at("tokens").as_object();
  EXPECT_EQ(tokens.at("account_id"), "acc-1");
  const std::string id_token(tokens.at("id_token").as_string());
  const auto dot = id_token.find('.');
  EXPECT_EQ(id_token.substr(0, dot), util::base64url_encode(R"({"alg":"none","typ":"JWT"})"));
  EXPECT_TRUE(id_token.ends_with(".unsigned"));
  auto payload =
      json::parse(*util::base64url_decode(id_token.substr(dot + 1, id_token.rfind('.') - dot - 1)));
  EXPECT_EQ(payload.at("email"), "ada@example.com");
  EXPECT_EQ(payload.at("https://api.openai.com/auth").at("chatgpt_account_id"), "acc-1");
  EXPECT_EQ(payload.at("https://api.openai.com/auth").at("chatgpt_plan_type"), "plus");

  const fs::path home = cloud_codex_home(data_);
  ASSERT_TRUE(run(write_codex_grant(state_, home, document)));
  EXPECT_EQ(read(home / "config.toml"), "cli_auth_credentials_store = \"file\"\nmodel = \"o3\"\n");
  EXPECT_EQ(mode_of(home / "config.toml"), 0600u);
  EXPECT_EQ(mode_of(home), 0700u);
  EXPECT_EQ(mode_of(home / "auth.json"), 0600u);
  // Later edits of the user's file do not reach the managed one; a new last_refresh alone
  // rewrites nothing.
  std::ofstream(home_ / ".codex" / "config.toml") << "model = \"o4\"\n";
  const std::string login = read(home / "auth.json");
  ASSERT_TRUE(run(
      write_codex_grant(state_, home, codex_auth_json(grant, std::chrono::system_clock::now()))));
  EXPECT_EQ(read(home / "auth.json"), login);
  EXPECT_EQ(read(home / "config.toml"), "cli_auth_credentials_store = \"file\"\nmodel = \"o3\"\n");
}

TEST_F(CredentialsTest, RunStepWritesLoginsAndIdentityOrRefusesWithoutALogin) {
  json::object routes{
      {"GET /users/octo-cat",
       {{"open", true}, {"body", {{"id", 42}, {"login", "octo-cat"}, {"name", " Octo Cat "}}}}}};
  edge_->configure(
      {{"routes", routes},
       {"grants",
        {{"github", {{"body", grant_body("ghs_2", 3'600'000, {{"account", "octo-cat"}})}}},
         {"claude", {{"body", grant_body("sk-ant-oat-2", 3'600'000)}}}}}});
  CredentialsHook hook(state_);
  harness::RunConfig config;
  auto refused = run(hook.prepare_run(proto::HarnessKind::ClaudeCode, config));
  EXPECT_EQ(refused, std::nullopt);
  EXPECT_EQ(config.environment["GIT_AUTHOR_NAME"], "Octo Cat");
  EXPECT_EQ(config.environment["GIT_COMMITTER_EMAIL"], "42+octo-cat@users.noreply.github.com");
  EXPECT_EQ(shell_out(home_, "git config --global user.email"),
            "42+octo-cat@users.noreply.github.com\n");
  auto login = json::parse(read(home_ / ".claude" / ".credentials.json"));
  EXPECT_EQ(login.at("claudeAiOauth").at("accessToken"), "sk-ant-oat-2");
  EXPECT_EQ(json::parse(read(home_ / ".claude.json")).at("hasCompletedOnboarding"), true);
  EXPECT_EQ(run(hook.fingerprint(proto::HarnessKind::ClaudeCode)), "x:7");
  EXPECT_EQ(run(hook.fingerprint(proto::HarnessKind::Pi)), std::nullopt);

  // The second run of the login asks GitHub nothing.
  harness::RunConfig again;
  run(hook.prepare_run(proto::HarnessKind::ClaudeCode, again));
  EXPECT_EQ(edge_->requests("/users/octo-cat").size(), 1u);
  EXPECT_EQ(again.environment["GIT_AUTHOR_EMAIL"], "42+octo-cat@users.noreply.github.com");

  // Codex with neither a ChatGPT login nor a key in the vault, and none of its own.
  harness::RunConfig codex;
  auto codex_refused = run(hook.prepare_run(proto::HarnessKind::Codex, codex));
  EXPECT_EQ(codex_refused, RunRefusal::CodexNotSignedIn);
  EXPECT_FALSE(codex.environment.contains("CODEX_HOME"));
  EXPECT_EQ(run(hook.fingerprint(proto::HarnessKind::Codex)), "none");
}

TEST_F(CredentialsTest, GithubReposComeFromGithubWithTheGrantOnePageAtATime) {
  json::array repositories{{{"full_name", "acme/tool"},
                            {"pushed_at", "2026-01-02T00:00:00Z"},
                            {"private", true},
                            {"description", "  "}},
                           {{"full_name", "ACME/web"},
                            {"pushed_at", "2026-03-01T00:00:00Z"},
                            {"clone_url", "https://example.test/web.git"},
                            {"default_branch", "trunk"},
                            {"description", "the site"}},
                           {{"full_name", "acme/TOOL"}},  // the same repository again
                           {{"full_name", "tools/acme"}},
                           {{"name", "no full name"}}};
  json::object routes{{"GET /installation/repositories",
                       {{"open", true}, {"body", {{"repositories", repositories}}}}}};
  edge_->configure(
      {{"routes", routes}, {"grants", {{"github", {{"body", grant_body("ghs_r", 3'600'000)}}}}}});
  auto listed = run(list_github_repos(state_, std::nullopt));
  ASSERT_TRUE(listed) << to_string(listed.error());
  EXPECT_EQ(json::serialize(*listed),
            R"([{"fullName":"ACME/web","cloneUrl":"https://example.test/web.git",)"
            R"("defaultBranch":"trunk","private":false,"description":"the site","pushedAt":)" +
                std::to_string(1772323200000) +
                R"(},{"fullName":"acme/tool","cloneUrl":"https://github.com/acme/tool.git",)"
                R"("defaultBranch":"main","private":true,"description":null,)"
                R"("pushedAt":1767312000000},)"
                R"({"fullName":"tools/acme","cloneUrl":"https://github.com/tools/acme.git",)"
                R"("defaultBranch":"main","private":false,"description":null,"pushedAt":0}])");
  const auto pages = edge_->requests("/installation/repositories?per_page=100&page=1");
  ASSERT_EQ(pages.size(), 1u);
  EXPECT_EQ(pages[0].at("auth"), "Bearer ghs_r");
  auto narrowed = run(list_github_repos(state_, std::string(" Acme/ ")));
  ASSERT_TRUE(narrowed);
  EXPECT_EQ(narrowed->size(), 2u);

  // A revoked token: the cached grant goes, and an unreachable vault is not papered over.
  routes["GET /installation/repositories"] = {{"open", true}, {"status", 401}};
  edge_->configure(
      {{"routes", routes}, {"grants", {{"github", {{"body", grant_body("ghs_r", 3'600'000)}}}}}});
  auto rejected = run(list_github_repos(state_, std::nullopt));
  ASSERT_FALSE(rejected);
  EXPECT_EQ(rejected.error().what, GithubReposError::Case::Rejected);
  EXPECT_EQ(to_string(rejected.error()),
            "GitHub rejected this device's token — reconnect GitHub in Settings → Cloud");
  edge_->configure({{"routes", routes},
                    {"grants", {{"github", {{"status", 503}, {"body", {{"message", "down"}}}}}}}});
  auto unreachable = run(list_github_repos(state_, std::nullopt));
  ASSERT_FALSE(unreachable);
  EXPECT_EQ(unreachable.error().what, GithubReposError::Case::VaultUnreachable);
  ASSERT_TRUE(unreachable.error().vault);
  EXPECT_EQ(unreachable.error().vault->status, 503);
  EXPECT_EQ(to_string(unreachable.error()),
            "Couldn't reach the credential vault: vault grant failed (503): down");
}

TEST(CredentialsPaths, ClaudeFolderAndSettingsFileFromTheEnvironment) {
  struct Case {
    std::map<std::string, std::string> env;
    fs::path claude_dir;
    fs::path claude_settings;
  };
  const Case cases[] = {
      {{{"HOME", "/h"}}, "/h/.claude", "/h/.claude.json"},
      {{{"HOME", "/h"}, {"CLAUDE_CONFIG_DIR", ""}}, "/h/.claude", "/h/.claude.json"},
      {{{"HOME", "/h"}, {"CLAUDE_CONFIG_DIR", "/c"}}, "/c", "/c/.claude.json"},
      // The home folder is HOME, then USERPROFILE; an empty value counts as unset.
      {{{"USERPROFILE", "/p"}}, "/p/.claude", "/p/.claude.json"},
      {{{"HOME", ""}, {"USERPROFILE", "/p"}}, "/p/.claude", "/p/.claude.json"},
      {{}, "/.claude", "/.claude.json"},
  };
  boost::asio::io_context io;
  for (const auto& c : cases) {
    util::EnvLookup lookup = [env = c.env](std::string_view name) -> std::optional<std::string> {
      auto it = env.find(std::string(name));
      if (it == env.end()) return std::nullopt;
      return it->second;
    };
    auto state = make_credentials_state(io.get_executor(), "/data", lookup, nullptr, std::nullopt);
    EXPECT_EQ(state->claude_dir, c.claude_dir) << c.claude_dir;
    EXPECT_EQ(state->claude_settings, c.claude_settings) << c.claude_dir;
  }
}

// A refused run tells which family has no login and where to add one.
TEST(RunRefusalText, EachFamilyNamesWhereToSignIn) {
  const struct {
    RunRefusal refusal;
    std::string_view text;
  } rows[] = {
      {RunRefusal::ClaudeNotSignedIn,
       "Claude Code isn't signed in on Cloud. Sign in with Claude, pick an account or add an "
       "Anthropic API key in Settings \xE2\x86\x92 Providers \xE2\x86\x92 Cloud, then send again."},
      {RunRefusal::CodexNotSignedIn,
       "Codex isn't signed in on Cloud. Sign in with ChatGPT, pick an account or add an OpenAI "
       "API key in Settings \xE2\x86\x92 Providers \xE2\x86\x92 Cloud, then send again."},
  };
  for (const auto& row : rows) EXPECT_EQ(to_string(row.refusal), row.text);
}

}  // namespace
}  // namespace rovedizi::credentials

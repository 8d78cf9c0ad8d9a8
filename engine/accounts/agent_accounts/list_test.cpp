#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <condition_variable>
#include <mutex>
#include <thread>

#include <boost/json/parse.hpp>

#include "engine/accounts/agent_accounts/accounts.h"
#include "engine/accounts/agent_accounts/stores/paths.h"
#include "engine/accounts/agent_accounts/stores/slots.h"
#include "engine/accounts/agent_accounts/testing/fixture.h"
#include "engine/accounts/agent_accounts/usage/cache.h"
#include "engine/core/assembly/agent_accounts_setup.h"
#include "engine/wire/rpc_types/write_result.h"

namespace rovedizi::agent_accounts {
namespace {

namespace json = boost::json;
using proto::HarnessKind;
using testing::Fixture;
using util::http::testing::Route;

// Claude Code's two files as the program keeps them on Linux, and a Codex ChatGPT login.
void write_programs(Fixture& f) {
  testing::write_file(f.home / ".claude.json", R"({
    "numStartups": 4,
    "userID": "u-1",
    "oauthAccount": {"accountUuid": "claude-uuid", "emailAddress": "c@example.com",
                     "displayName": "Cee", "organizationName": "Org",
                     "organizationType": "claude_max",
                     "organizationRateLimitTier": "default_claude_max_20x"}})");
  testing::write_file(f.home / ".claude" / ".credentials.json", R"({"claudeAiOauth":{
    "accessToken":"claude-access","refreshToken":"claude-refresh","expiresAt":9999999999999}})");
  json::object codex{
      {"tokens", json::object{{"id_token", testing::codex_id_token("x@example.com", "plus")},
                              {"access_token", "codex-access"},
                              {"account_id", "acct-1"}}}};
  testing::write_file(f.home / ".codex" / "auth.json", util::json_compact(codex));
  testing::write_file(f.home / ".cursor" / "sdk" / "auth.json",
                      R"({"apiKey":"cur-1234","email":"cur@example.com"})");
  testing::write_file(f.home / ".grok" / "auth.json",
                      R"({"https://auth.x.ai":{"key":"g","user_id":"gu","email":"g@x.ai"}})");
  testing::write_file(f.home / ".local" / "share" / "devin" / "credentials.toml",
                      "windsurf_api_key = \"dv-5678\"\n");
  json::object oc_claims{
      {"https://api.openai.com/auth", json::object{{"chatgpt_account_id", "oc-acc"}}},
      {"https://api.openai.com/profile", json::object{{"email", "oc@example.com"}}}};
  testing::write_file(
      f.home / ".local" / "share" / "opencode" / "auth.json",
      util::json_compact(json::object{
          {"openai",
           json::object{{"type", "oauth"}, {"access", testing::jwt(oc_claims)}, {"refresh", "r"}}},
          {"anthropic", json::object{{"type", "oauth"}, {"access", "ignored-here"}}}}));
  testing::write_file(
      f.home / ".pi" / "agent" / "auth.json",
      util::json_compact(json::object{
          {"openai-codex", json::object{{"type", "oauth"}, {"access", testing::jwt(oc_claims)}}}}));
  testing::write_file(f.home / ".hermes" / "auth.json",
                      R"({"active_provider":"zeta","credential_pool":{
    "alpha":[{"id":"a1","label":"alpha-one"}],
    "zeta":[{"id":"z5","priority":5},{"id":"zn"},{"id":"z1","priority":1},{"id":""}]}})");
  testing::write_file(f.home / ".gemini" / "antigravity-acp" / "acp_token.json", "{}");
}

std::vector<std::string> row_words(const AgentAccountsSnapshot& snapshot) {
  std::vector<std::string> words;
  for (const auto& row : snapshot.accounts)
    words.push_back(std::string(row.harness.wire_name()) + ":" + (row.email ? *row.email : "null"));
  return words;
}

TEST(AccountList, RowsOfEveryProgramInOrderAndLiveLoginsSaved) {
  Fixture f;
  write_programs(f);
  auto service = f.build();
  auto listed = f.run(list_agent_accounts(service, false));
  ASSERT_TRUE(listed) << to_string(listed.error());
  EXPECT_EQ(row_words(*listed),
            (std::vector<std::string>{"claude-code:c@example.com", "codex:x@example.com",
                                      "cursor:cur@example.com", "grok:g@x.ai",
                                      "devin:Devin account ·…5678", "opencode:oc@example.com",
                                      "pi:oc@example.com", "hermes:zeta #1", "hermes:zeta #2",
                                      "hermes:zeta #3", "hermes:alpha-one", "antigravity:null"}));
  EXPECT_TRUE(listed->warnings.empty());  // no keychain warning on this platform
  const auto& claude = listed->accounts[0];
  EXPECT_EQ(claude.planLabel, "Max 20\u00d7");
  EXPECT_EQ(claude.displayName, "Cee");
  EXPECT_EQ(claude.organization, "Org");
  EXPECT_TRUE(claude.active);
  EXPECT_TRUE(claude.switchable);
  EXPECT_EQ(claude.savedAt, Fixture::start_ms);
  EXPECT_EQ(claude.id, stores::slot_id(HarnessKind::ClaudeCode, "claude-uuid"));
  EXPECT_EQ(listed->accounts[1].planLabel, "ChatGPT Plus");
  EXPECT_EQ(listed->accounts[5].provider, "openai");
  // Hermes: the active provider first, priorities 1, 5, none; only its first entry is live.
  EXPECT_TRUE(listed->accounts[7].active);
  EXPECT_FALSE(listed->accounts[8].active);
  EXPECT_FALSE(listed->accounts[7].switchable);
  EXPECT_FALSE(listed->accounts[7].savedAt);
  EXPECT_EQ(listed->accounts[11].displayName, "Google account");
  // Each live login is a private slot file.
  const auto slot_file = f.data / "agent-accounts" / "claude-code" / (claude.id + ".json");
  EXPECT_EQ(testing::mode_of(slot_file), 0600u);
  EXPECT_EQ(testing::mode_of(slot_file.parent_path()), 0700u);
  auto text = rpc_types::write_result(*listed);
  ASSERT_TRUE(text);
  EXPECT_NE(
      text->find(
          R"("id":")" + claude.id +
          R"(","harness":"claude-code","email":"c@example.com","planLabel":"Max 20×","active":true,"usageWindows":[],"displayName":"Cee","organization":"Org","authKind":"oauth","switchable":true,"savedAt":)"),
      std::string::npos)
      << *text;
}

TEST(AccountList, ForcedUsageProbesOnceAndTheCacheSurvivesARestart) {
  Fixture f;
  write_programs(f);
  f.fake.route(
      "/api/oauth/usage",
      Route{
          200,
          R"({"five_hour":{"utilization":40,"resets_at":"2027-01-15T10:00:00Z"},"seven_day":{"utilization":99.6,"resets_at":1800003600}})"});
  f.fake.route("/backend-api/wham/usage", Route{401, "{}"});
  auto service = f.build();
  auto listed = f.run(list_agent_accounts(service, true));
  ASSERT_TRUE(listed) << to_string(listed.error());
  auto probes = [&] {
    int n = 0;
    for (const auto& r : f.fake.received())
      if (r.target == "/api/oauth/usage" || r.target == "/backend-api/wham/usage") ++n;
    return n;
  };
  // Claude Code, Codex, and the ChatGPT logins of OpenCode and Pi.
  EXPECT_EQ(probes(), 4);
  const auto& claude = listed->accounts[0];
  ASSERT_EQ(claude.usageWindows.size(), 2u);
  EXPECT_EQ(claude.usageWindows[0].label, "Session");
  EXPECT_FLOAT_EQ(claude.usageWindows[1].usedFraction, 0.996f);
  EXPECT_EQ(claude.usageFetchedAt, Fixture::start_ms);
  EXPECT_EQ(listed->accounts[1].usageError,
            "Session expired — it refreshes the next time codex runs");
  for (const auto& r : f.fake.received()) {
    if (r.target == "/api/oauth/usage") {
      EXPECT_EQ(r.headers.at("authorization"), "Bearer claude-access");
      EXPECT_EQ(r.headers.at("anthropic-beta"), "oauth-2025-04-20");
    }
    if (r.target == "/backend-api/wham/usage" &&
        r.headers.at("authorization") == "Bearer codex-access") {
      EXPECT_EQ(r.headers.at("chatgpt-account-id"), "acct-1");
    }
  }
  const auto cache_file = f.data / "agent-accounts" / "usage-cache.json";
  EXPECT_EQ(testing::mode_of(cache_file), 0600u);
  const std::string written = testing::read_file(cache_file);

  // Within 30 s nothing is probed and nothing is written.
  f.now_ms += 29'000;
  auto again = f.run(list_agent_accounts(service, true));
  ASSERT_TRUE(again);
  EXPECT_EQ(probes(), 4);
  EXPECT_EQ(testing::read_file(cache_file), written);

  // A new engine reads the cache back: the rows show the usage without probing.
  f.service.reset();
  auto restarted = f.build();
  auto shown = f.run(list_agent_accounts(restarted, false));
  ASSERT_TRUE(shown);
  EXPECT_EQ(shown->accounts[0].usageWindows.size(), 2u);
  EXPECT_EQ(probes(), 4);

  // The usage-limit reset: the latest reset of the active account's windows at 0.995 or more.
  auto reset = f.run(engine::usage_limit_reset(restarted, HarnessKind::ClaudeCode));
  ASSERT_TRUE(reset);
  EXPECT_EQ(*reset, std::chrono::system_clock::time_point(std::chrono::seconds(1800003600)));
  EXPECT_FALSE(f.run(engine::usage_limit_reset(restarted, HarnessKind::Codex)));
}

// A usage provider on 127.0.0.1 that holds every request until `expected` requests have
// arrived (or a generous limit passed), each on a connection and thread of its own, and notes
// how many it held at once.
class GatedUsageServer {
 public:
  explicit GatedUsageServer(int expected) : expected_(expected) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int one = 1;
    ::setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    ::listen(fd_, 128);
    socklen_t len = sizeof addr;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    acceptor_ = std::thread([this] { accept_all(); });
  }
  ~GatedUsageServer() {
    stopping_ = true;
    ::shutdown(fd_, SHUT_RDWR);
    ::close(fd_);
    acceptor_.join();
    for (auto& t : handlers_) t.join();
  }
  std::string base() const { return "http://127.0.0.1:" + std::to_string(port_); }
  int most_at_once() const {
    std::lock_guard lock(mutex_);
    return most_;
  }
  int answered() const {
    std::lock_guard lock(mutex_);
    return answered_;
  }

 private:
  void accept_all() {
    while (!stopping_) {
      int client = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (client < 0) continue;
      handlers_.emplace_back([this, client] { answer(client); });
    }
  }
  void answer(int client) {
    std::string request;
    char buffer[4096];
    while (request.find("\r\n\r\n") == std::string::npos) {
      auto n = ::recv(client, buffer, sizeof buffer, 0);
      if (n <= 0) {
        ::close(client);
        return;
      }
      request.append(buffer, static_cast<std::size_t>(n));
    }
    {
      std::unique_lock lock(mutex_);
      ++arrived_;
      most_ = std::max(most_, ++held_);
      changed_.notify_all();
      changed_.wait_for(lock, std::chrono::seconds(20), [this] { return arrived_ >= expected_; });
      --held_;
      ++answered_;
    }
    const std::string body =
        R"({"five_hour":{"utilization":40,"resets_at":"2027-01-15T10:00:00Z"},)"
        R"("seven_day":{"utilization":60,"resets_at":"2027-01-20T10:00:00Z"}})";
    const std::string reply =
        "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: " +
        std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body;
    ::send(client, reply.data(), reply.size(), MSG_NOSIGNAL);
    ::close(client);
  }

  const int expected_;
  int fd_ = -1;
  std::uint16_t port_ = 0;
  std::atomic<bool> stopping_{false};
  std::thread acceptor_;
  std::vector<std::thread> handlers_;
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  int arrived_ = 0;
  int held_ = 0;
  int most_ = 0;
  int answered_ = 0;
};

// A forced list has every due probe waiting on its provider at the same time: none holds a
// thread while it waits, so more probes than the blocking pool has threads are all in flight.
TEST(AccountList, ForcedUsageProbesAreAllInFlightAtOnce) {
  constexpr int kSlots = 24;
  GatedUsageServer provider(kSlots);
  Fixture f;
  const auto paths = resolve_store_paths(f.data, f.env());
  for (int i = 0; i < kSlots; ++i) {
    Slot slot;
    slot.harness = HarnessKind::ClaudeCode;
    slot.account_key = "claude-account-" + std::to_string(i);
    slot.id = stores::slot_id(slot.harness, slot.account_key);
    slot.saved_at = Fixture::start_ms + i;
    slot.credentials =
        json::object{{"claudeAiOauth", json::object{{"accessToken", "at-" + std::to_string(i)},
                                                    {"refreshToken", "rt-" + std::to_string(i)},
                                                    {"expiresAt", 4'000'000'000'000}}}};
    ASSERT_TRUE(stores::save_slot(paths, slot));
  }
  f.service = build_agent_accounts(f.io.get_executor(), f.data, f.env(),
                                   std::make_shared<preview::LoginRelayRegistry>(),
                                   f.settings_for(provider.base()));
  auto listed = f.run(list_agent_accounts(f.service, true));
  ASSERT_TRUE(listed) << to_string(listed.error());
  EXPECT_EQ(provider.answered(), kSlots);
  EXPECT_EQ(provider.most_at_once(), kSlots);
  int with_usage = 0;
  for (const auto& row : listed->accounts)
    if (row.usageWindows.size() == 2) ++with_usage;
  EXPECT_EQ(with_usage, kSlots);
}

TEST(AccountList, ForgottenLoginsArePrunedFromTheCacheOnTheNextProbe) {
  Fixture f;
  write_programs(f);
  f.fake.route("/api/oauth/usage", Route{429, "{}", "application/json"});
  auto service = f.build();
  ASSERT_TRUE(f.run(list_agent_accounts(service, true)));
  auto cache =
      usage::load_usage_cache(testing::read_file(f.data / "agent-accounts" / "usage-cache.json"));
  ASSERT_TRUE(cache);
  EXPECT_TRUE(cache->contains("claude-code:claude-uuid"));
  EXPECT_EQ(cache->at("claude-code:claude-uuid").error->kind,
            usage::ProbeError::Kind::rate_limited);
  // Codex signs out and its slot is forgotten; the next forced list drops its entry.
  std::filesystem::remove(f.home / ".codex" / "auth.json");
  const auto codex_id = stores::slot_id(HarnessKind::Codex, "user-1::acct-1");
  auto forgotten = f.run(forget_account(service, HarnessKind::Codex, codex_id));
  ASSERT_TRUE(forgotten) << to_string(forgotten.error());
  // Every entry backs off (429: 300 s, 404: 900 s); once they are due, the probes run and prune.
  f.now_ms += 31'000;
  ASSERT_TRUE(f.run(list_agent_accounts(service, true)));
  cache =
      usage::load_usage_cache(testing::read_file(f.data / "agent-accounts" / "usage-cache.json"));
  EXPECT_TRUE(cache->contains("codex:user-1::acct-1"));
  f.now_ms += 1'000'000;
  ASSERT_TRUE(f.run(list_agent_accounts(service, true)));
  cache =
      usage::load_usage_cache(testing::read_file(f.data / "agent-accounts" / "usage-cache.json"));
  EXPECT_FALSE(cache->contains("codex:user-1::acct-1"));
}

TEST(AccountMethods, RefusalsAreExact) {
  Fixture f;
  auto service = f.build();
  auto hermes = f.run(activate_account(service, HarnessKind::Hermes, "0123456789abcdef"));
  EXPECT_EQ(to_string(hermes.error()),
            "Hermes picks from its own credential pool — rovedizi doesn't reorder it. Use `hermes "
            "auth` to manage it.");
  for (auto id : {"0123456789abcde", "0123456789abcdef0", "0123456789ABCDEF"})
    EXPECT_EQ(to_string(f.run(forget_account(service, HarnessKind::Codex, id)).error()),
              "Unknown account.")
        << id;
  EXPECT_EQ(
      to_string(f.run(forget_account(service, HarnessKind::Hermes, "0123456789abcdef")).error()),
      "Hermes keeps this login in its own credential pool — remove it with `hermes auth remove`.");
  EXPECT_EQ(
      to_string(f.run(activate_account(service, HarnessKind::Codex, "0123456789abcdef")).error()),
      "That saved login no longer exists — refresh and try again.");
}

TEST(AccountMethods, ActivateWritesTheSavedLoginAndForgetSignsOut) {
  Fixture f;
  write_programs(f);
  auto service = f.build();
  ASSERT_TRUE(f.run(list_agent_accounts(service, false)));
  // A second Codex login is signed in: the first stays as a slot.
  const std::string first_auth = testing::read_file(f.home / ".codex" / "auth.json");
  json::object second{
      {"tokens", json::object{{"id_token", testing::codex_id_token("y@example.com", "pro", "acct-2",
                                                                   "user-2")}}}};
  testing::write_file(f.home / ".codex" / "auth.json", util::json_compact(second));
  auto listed = f.run(list_agent_accounts(service, false));
  ASSERT_TRUE(listed);
  const auto first_id = stores::slot_id(HarnessKind::Codex, "user-1::acct-1");
  auto activated = f.run(activate_account(service, HarnessKind::Codex, first_id));
  ASSERT_TRUE(activated) << to_string(activated.error());
  EXPECT_EQ(json::parse(testing::read_file(f.home / ".codex" / "auth.json")),
            json::parse(first_auth));
  EXPECT_EQ(testing::mode_of(f.home / ".codex" / "auth.json"), 0600u);
  for (const auto& row : activated->accounts) {
    if (row.harness == HarnessKind::Codex) {
      EXPECT_EQ(row.active, row.id == first_id);
    }
  }

  // A Claude slot of another account switched in: credentials and account file rewritten.
  Slot other;
  other.harness = HarnessKind::ClaudeCode;
  other.account_key = "other-uuid";
  other.id = stores::slot_id(HarnessKind::ClaudeCode, "other-uuid");
  other.profile.email = "o@example.com";
  other.credentials =
      json::object{{"claudeAiOauth", json::object{{"accessToken", "o"},
                                                  {"expiresAt", Fixture::start_ms + 300'001}}}};
  ASSERT_TRUE(stores::save_slot(service->paths(), other));
  auto switched = f.run(activate_account(service, HarnessKind::ClaudeCode, other.id));
  ASSERT_TRUE(switched) << to_string(switched.error());
  auto account = json::parse(testing::read_file(f.home / ".claude.json"));
  EXPECT_EQ(account.at("oauthAccount").at("accountUuid"), "other-uuid");
  EXPECT_EQ(account.at("numStartups"), 4);
  EXPECT_FALSE(std::filesystem::exists(f.home / ".claude" / ".oauth_refresh.lock"));

  // Forgetting the live Codex login signs Codex out and deletes the slot.
  auto forgot = f.run(forget_account(service, HarnessKind::Codex, first_id));
  ASSERT_TRUE(forgot) << to_string(forgot.error());
  EXPECT_FALSE(std::filesystem::exists(f.home / ".codex" / "auth.json"));
  EXPECT_FALSE(stores::load_slot(f.data, HarnessKind::Codex, first_id));
}

TEST(AgentAccountsBuild, LeftoverSignInHomesAreRemoved) {
  Fixture f;
  const auto accounts = f.data / "agent-accounts";
  testing::write_file(accounts / ".login-crashed" / "auth.json", R"({"tokens":{}})");
  testing::write_file(accounts / ".login-file", "x");
  testing::write_file(accounts / "codex" / "keep.json", "{}");
  // A second name for the files shows what their bytes became before they went.
  std::filesystem::create_hard_link(accounts / ".login-crashed" / "auth.json", f.root / "seen-1");
  std::filesystem::create_hard_link(accounts / ".login-file", f.root / "seen-2");
  f.build();
  EXPECT_EQ(testing::read_file(f.root / "seen-1"), std::string(13, '\0'));
  EXPECT_EQ(testing::read_file(f.root / "seen-2"), std::string(1, '\0'));
  EXPECT_FALSE(std::filesystem::exists(accounts / ".login-crashed"));
  EXPECT_FALSE(std::filesystem::exists(accounts / ".login-file"));
  EXPECT_TRUE(std::filesystem::exists(accounts / "codex" / "keep.json"));
}

}  // namespace
}  // namespace rovedizi::agent_accounts

#include <cerrno>

#include <gtest/gtest.h>

#include <boost/json/parse.hpp>
#include "engine/accounts/agent_accounts/stores/profiles.h"
#include "engine/accounts/agent_accounts/stores/slots.h"
#include "engine/accounts/agent_accounts/testing/fixture.h"
#include "engine/accounts/agent_accounts/usage/cache.h"
#include "engine/accounts/agent_accounts/usage/probes.h"

#include "util/testing/log_capture.h"
#include "util/testing/reserved_port.h"
#include "util/time.h"

namespace rovedizi::agent_accounts::usage {
namespace {

using proto::HarnessKind;

TEST(UsageCache, BackoffTable) {
  struct Case {
    ProbeError error;
    std::uint64_t secs;
  };
  std::vector<Case> cases = {
      {ProbeError::unauthorized(401), 600},
      {ProbeError::rate_limited(5), 30},
      {ProbeError::rate_limited(7200), 3600},
      {ProbeError::rate_limited(std::nullopt), 300},
      {ProbeError::http(503, 10), 30},
      {ProbeError::http(503, 2000), 1800},
      {ProbeError::http(503, std::nullopt), 60},
      {ProbeError::http(404, 5), 900},
      {ProbeError::network(true), 30},
      {ProbeError::network(false), 30},
      {ProbeError::schema(), 900},
      {ProbeError::no_credentials(NoCredentialsReason::missing), 600},
      {ProbeError::untrusted(), 600},
  };
  for (const auto& c : cases)
    EXPECT_EQ(backoff_secs(c.error), c.secs) << probe_error_class(c.error);
}

TEST(UsageCache, FileRoundTripAndDamagedFiles) {
  UsageCache cache;
  UsageEntry ok;
  ok.usage = proto::UsageSnapshot{{{"Session", 0.5f, util::parse_rfc3339("2026-01-02T03:00:00.5Z")},
                                   {"Week", 1.0f, std::nullopt}},
                                  "ChatGPT Plus"};
  ok.fetched_at = 10;
  ok.checked_at = 10;
  cache["codex:k"] = ok;
  UsageEntry failed;
  failed.error = ProbeError::http(503, std::nullopt);
  failed.checked_at = 20;
  failed.retry_at = 80;
  failed.credentials = "abcd";
  cache["claude-code:u"] = failed;
  const std::string text = serialize_usage_cache(cache);
  EXPECT_NE(text.find(R"("resetsAt": "2026-01-02T03:00:00.500Z")"), std::string::npos) << text;
  EXPECT_NE(text.find(R"("retryAfterSecs": null)"), std::string::npos);
  auto loaded = load_usage_cache(text);
  ASSERT_TRUE(loaded);
  EXPECT_EQ(serialize_usage_cache(*loaded), text);
  EXPECT_TRUE(load_usage_cache("{}")->empty());
  for (auto bad : {"nope", R"({"entries":{"a":{"error":{"kind":"weird"}}}})",
                   R"({"entries":{"a":{"checkedAt":"x"}}})", R"({"entries":[]} x)",
                   R"({"entries":{"a":{"checkedAt":1,"checkedAt":2}}})",
                   R"({"entries":{"a":{"usage":{"windows":[{"label":"S","label":"T",)"
                   R"("usedFraction":0.5,"resetsAt":null}]}}}})",
                   R"({"entries":{},"entries":{"a":{"checkedAt":1}}})"})
    EXPECT_FALSE(load_usage_cache(bad)) << bad;
  // A key given twice in "entries" is read with its later entry.
  auto twice = load_usage_cache(R"({"entries":{"a":{"checkedAt":1},"a":{"checkedAt":2}}})");
  ASSERT_TRUE(twice);
  ASSERT_EQ(twice->size(), 1u);
  EXPECT_EQ(twice->at("a").checked_at, 2);
}

TEST(UsageCache, ProbeDecision) {
  UsageEntry entry;
  entry.checked_at = 1'000'000;
  EXPECT_FALSE(probe_due(&entry, "f", 1'000'000 + 29'999));
  EXPECT_TRUE(probe_due(&entry, "f", 1'000'000 + 30'000));
  entry.error = ProbeError::unauthorized(401);
  entry.retry_at = 2'000'000;
  entry.credentials = "f";
  EXPECT_FALSE(probe_due(&entry, "f", 1'100'000));
  EXPECT_TRUE(probe_due(&entry, "g", 1'100'000));  // signed in again: probed at once
  entry.error = ProbeError::http(500, std::nullopt);
  EXPECT_FALSE(probe_due(&entry, "g", 1'100'000));
  EXPECT_TRUE(probe_due(&entry, "g", 2'000'000));
  EXPECT_TRUE(probe_due(nullptr, "f", 0));
}

TEST(UsageCache, RecordingKeepsUsageAcrossFailures) {
  UsageEntry entry;
  record_result(entry, proto::UsageSnapshot{{{"Session", 0.2f, std::nullopt}}, std::nullopt}, "f",
                100);
  record_result(entry, ProbeError::network(true), "f", 200);
  EXPECT_TRUE(entry.usage);
  EXPECT_EQ(entry.fetched_at, 100);
  EXPECT_EQ(entry.retry_at, 200 + 30'000);
  record_result(entry, proto::UsageSnapshot{}, "f", 300);
  EXPECT_FALSE(entry.error);
  EXPECT_FALSE(entry.retry_at);
  EXPECT_FALSE(entry.credentials);
  EXPECT_EQ(entry.checked_at, 300);
}

TEST(UsageCache, ErrorTexts) {
  const std::int64_t now = 10'000'000;
  auto text = [&](ProbeError e, HarnessKind h, bool active,
                  std::optional<std::int64_t> retry_in = {},
                  std::optional<std::string> provider = {}) {
    UsageEntry entry;
    entry.error = e;
    if (retry_in) entry.retry_at = now + *retry_in;
    return usage_error_text(entry, h, provider, active, now);
  };
  EXPECT_EQ(text(ProbeError::unauthorized(401), HarnessKind::Codex, true),
            "Session expired — it refreshes the next time codex runs");
  EXPECT_EQ(text(ProbeError::unauthorized(401), HarnessKind::Codex, false),
            "Session expired — switch to it to refresh");
  EXPECT_EQ(text(ProbeError::unauthorized(401), HarnessKind::Devin, true),
            "Signed out — sign in again");
  EXPECT_EQ(text(ProbeError::unauthorized(401), HarnessKind::Hermes, false),
            "Session expired — it refreshes the next time hermes uses it");
  EXPECT_EQ(text(ProbeError::http(499, std::nullopt), HarnessKind::Codex, true),
            "Usage check failed (499)");
  EXPECT_EQ(text(ProbeError::http(500, std::nullopt), HarnessKind::Codex, true),
            "OpenAI is having trouble (500)");
  EXPECT_EQ(text(ProbeError::http(500, std::nullopt), HarnessKind::Codex, true, 30'000),
            "OpenAI is having trouble (500) — retrying in 30s");
  EXPECT_EQ(
      text(ProbeError::rate_limited(std::nullopt), HarnessKind::Pi, true, 1, "github-copilot"),
      "Rate limited by GitHub — retrying in 1s");
  for (auto [ms, suffix] : std::vector<std::pair<std::int64_t, std::string>>{
           {59'001, "1m"}, {90'500, "2m"}, {3'599'000, "60m"}, {3'600'001, "2h"}})
    EXPECT_EQ(text(ProbeError::network(true), HarnessKind::ClaudeCode, true, ms),
              "Anthropic didn't respond — retrying in " + suffix);
  EXPECT_EQ(text(ProbeError::network(false), HarnessKind::Grok, true, 0), "Couldn't reach xAI");
  EXPECT_EQ(
      text(ProbeError::no_credentials(NoCredentialsReason::missing), HarnessKind::Codex, true),
      std::nullopt);
  EXPECT_EQ(
      text(ProbeError::no_credentials(NoCredentialsReason::api_key), HarnessKind::Codex, true),
      "API keys have no plan usage");
  EXPECT_EQ(text(ProbeError::schema(), HarnessKind::Codex, true),
            "Usage format changed — update rovedizi");
}

// A refused session's text and a failing provider's name for every family, live and not.
TEST(UsageCache, ARefusedSessionSaysWhatItsFamilyDoes) {
  const std::string signed_out = "Signed out — sign in again";
  const std::string switch_to = "Session expired — switch to it to refresh";
  auto runs = [](std::string program) {
    return "Session expired — it refreshes the next time " + program + " runs";
  };
  struct Case {
    HarnessKind harness;
    std::string live;
    std::string saved;
    std::string provider;
  };
  const Case cases[] = {
      {HarnessKind::ClaudeCode, runs("claude"), signed_out, "Anthropic"},
      {HarnessKind::Codex, runs("codex"), switch_to, "OpenAI"},
      {HarnessKind::Cursor, runs("Cursor"), signed_out, "Cursor"},
      {HarnessKind::Devin, signed_out, signed_out, "Devin"},
      {HarnessKind::Grok, runs("grok"), signed_out, "xAI"},
      {HarnessKind::Hermes, runs("hermes"),
       "Session expired — it refreshes the next time hermes uses it", "Nous"},
      {HarnessKind::Pi, runs("pi"), switch_to, "Nous"},
      {HarnessKind::Opencode, runs("opencode"), switch_to, "Nous"},
      {HarnessKind::Antigravity, runs("Antigravity"), signed_out, "Nous"},
      {HarnessKind::Mock, runs("mock"), signed_out, "Nous"},
  };
  ASSERT_EQ(std::size(cases), HarnessKind::kCount);
  for (const auto& c : cases) {
    UsageEntry entry;
    entry.error = ProbeError::unauthorized(401);
    EXPECT_EQ(usage_error_text(entry, c.harness, std::nullopt, true, 0), c.live)
        << c.harness.wire_name();
    EXPECT_EQ(usage_error_text(entry, c.harness, std::nullopt, false, 0), c.saved)
        << c.harness.wire_name();
    EXPECT_EQ(provider_name(c.harness, std::string("nous")), c.provider) << c.harness.wire_name();
  }
}

TEST(UsageProbes, RetryAfterAndReaders) {
  const auto now = std::chrono::system_clock::from_time_t(1'700'000'000);
  EXPECT_EQ(retry_after_secs("120", now), 120u);
  EXPECT_EQ(retry_after_secs("+120", now), 120u);
  EXPECT_EQ(retry_after_secs("Tue, 14 Nov 2023 22:00:00 GMT", now), 0u);
  EXPECT_EQ(retry_after_secs("1\x01", now), std::nullopt);
  auto cursor =
      read_cursor_usage(boost::json::parse(R"({"planUsage":{"limit":100,"totalSpend":150}})"));
  ASSERT_TRUE(cursor);
  EXPECT_FLOAT_EQ(cursor->windows[0].used_fraction, 1.5f);
  auto copilot = read_copilot_user(boost::json::parse(
      R"({"copilot_plan":"individual_pro","quota_snapshots":{"premium_interactions":{"unlimited":true},"chat":{"percent_remaining":120}}})"));
  ASSERT_TRUE(copilot);
  EXPECT_EQ(copilot->plan_label, "Copilot Pro+");
  ASSERT_EQ(copilot->windows.size(), 1u);
  EXPECT_EQ(copilot->windows[0].label, "Chat");
  EXPECT_FLOAT_EQ(copilot->windows[0].used_fraction, 0.f);
  auto grok = read_grok_billing(boost::json::parse(
      R"({"config":{"creditUsagePercent":40,"currentPeriod":{"type":"USAGE_PERIOD_TYPE_DAILY"}}})"));
  ASSERT_TRUE(grok);
  EXPECT_EQ(grok->windows[0].label, "Day");
  EXPECT_FALSE(read_grok_billing(boost::json::parse(R"({"config":{}})")));
}

// Whether an unanswered probe timed out is read from the failure's kind and its system error,
// never from the client's text.
TEST(UsageProbe, AnUnansweredRequestTimedOutByKindOrSystemError) {
  using Kind = util::http::Failure::Kind;
  struct Case {
    util::http::Failure failure;
    bool timed_out;
  } cases[] = {
      {{Kind::Timeout, "Operation timed out after 10000 milliseconds", 0}, true},
      {{Kind::Timeout, "the request's time limit passed", 0}, true},
      {{Kind::Transport, "Failed to connect: Connection timed out", ETIMEDOUT}, true},
      {{Kind::Transport, "Failed to connect: Connection refused", ECONNREFUSED}, false},
      {{Kind::Transport, "Timeout was reached", 0}, false},
      {{Kind::Silence, "no data", 0}, false},
      {{Kind::Cancelled, "cancelled", 0}, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(unanswered(c.failure), ProbeError::network(c.timed_out)) << c.failure.message;
  }
}

// Two lists whose writes overtake each other on the pool: the text serialized last stays.
TEST(UsageCache, AnOvertakenWriteLeavesTheNewerFile) {
  testing::Fixture f;
  UsageCacheWriter writer;
  const auto older = writer.next();
  const auto newer = writer.next();
  ASSERT_TRUE(writer.write(f.data, newer, R"({"entries":{"b":{"checkedAt":2}}})"));
  ASSERT_TRUE(writer.write(f.data, older, R"({"entries":{"a":{"checkedAt":1}}})"));
  const auto file = usage_cache_path(f.data);
  EXPECT_EQ(testing::read_file(file), R"({"entries":{"b":{"checkedAt":2}}})");
  EXPECT_EQ(testing::mode_of(file), 0600u);
  EXPECT_EQ(testing::mode_of(file.parent_path()), 0700u);
}

// A refused saved Grok login is refreshed with a form body whose values are encoded, so a
// refresh token holding "&", "+" or "=" reaches the issuer as it was stored.
TEST(UsageProbes, GrokRefreshEncodesTheFormValues) {
  using util::http::testing::Route;
  testing::Fixture f;
  Route billing{200, R"({"config":{"creditUsagePercent":25}})"};
  billing.on_request = [](const util::http::testing::Received& got, Route& reply) {
    if (got.headers.at("authorization") == "Bearer old-key") reply.status = 401;
  };
  f.fake.route("/v1/billing?format=credits", billing);
  f.fake.route("/oauth2/token", Route{200, R"({"access_token":"new-key","expires_in":60})"});
  auto service = f.build();
  Slot login;
  login.harness = HarnessKind::Grok;
  login.account_key = "grok-user";
  login.id = stores::slot_id(HarnessKind::Grok, login.account_key);
  login.profile.email = "g@x.ai";
  login.credentials = boost::json::object{{"key", "old-key"},
                                          {"refresh_token", "r&t+1=2"},
                                          {"oidc_client_id", "cli ent"},
                                          {"oidc_issuer", f.fake.base() + "/"}};
  auto result = f.run(refresh_usage(service, HarnessKind::Grok, login, false));
  ASSERT_TRUE(std::holds_alternative<proto::UsageSnapshot>(result));
  EXPECT_FLOAT_EQ(std::get<proto::UsageSnapshot>(result).windows.at(0).used_fraction, 0.25f);
  std::optional<std::string> body;
  for (const auto& got : f.fake.received())
    if (got.target == "/oauth2/token") body = got.body;
  EXPECT_EQ(body, "grant_type=refresh_token&refresh_token=r%26t%2B1%3D2&client_id=cli+ent");
}

// Who a Pi or OpenCode provider token belongs to: the Anthropic profile keyed by its uuid or its
// e-mail, a failure remembered for 300 seconds, and a Copilot login on a foreign enterprise host
// named without asking anyone.
TEST(ProviderProfiles, AnthropicAndEnterpriseLookups) {
  using util::http::testing::Route;
  testing::Fixture f;
  f.fake.route("/api/oauth/profile",
               Route{200, R"({"account":{"email_address":"a@example.com","full_name":"Ann"},)"
                          R"("organization":{"name":"Org","organization_type":"claude_max",)"
                          R"("rate_limit_tier":"default_claude_max_20x"}})"});
  auto service = f.build();
  auto profile_requests = [&] {
    int n = 0;
    for (const auto& got : f.fake.received())
      if (got.target == "/api/oauth/profile") ++n;
    return n;
  };
  auto anthropic =
      f.run(stores::fetch_profile(service, "anthropic", boost::json::object{{"access", "tok-a"}},
                                  stores::ProviderFamily::anthropic, HarnessKind::Pi));
  ASSERT_TRUE(anthropic);
  EXPECT_EQ(anthropic->account_key, "anthropic:a@example.com");
  EXPECT_EQ(anthropic->profile.display_name, "Ann");
  EXPECT_EQ(anthropic->profile.organization, "Org");
  EXPECT_EQ(anthropic->profile.plan, "Claude Max 20\u00d7");
  EXPECT_EQ(anthropic->store_key, "anthropic");
  EXPECT_TRUE(anthropic->profile_authoritative);

  // A token the provider refuses: one request, then none for 300 seconds.
  f.fake.route("/api/oauth/profile", Route{401, "{}"});
  auto refused_credentials = boost::json::object{{"access", "tok-b"}};
  for (int i = 0; i < 2; ++i) {
    EXPECT_FALSE(f.run(stores::fetch_profile(service, "anthropic", refused_credentials,
                                             stores::ProviderFamily::anthropic, HarnessKind::Pi)));
  }
  EXPECT_EQ(profile_requests(), 2);
  f.now_ms += 300'001;
  EXPECT_FALSE(f.run(stores::fetch_profile(service, "anthropic", refused_credentials,
                                           stores::ProviderFamily::anthropic, HarnessKind::Pi)));
  EXPECT_EQ(profile_requests(), 3);

  const auto before = f.fake.received().size();
  auto enterprise = f.run(stores::fetch_profile(
      service, "github-copilot",
      boost::json::object{{"refresh", "gho_x"}, {"enterpriseUrl", "  Tickets.Example.COM/x "}},
      stores::ProviderFamily::copilot, HarnessKind::Opencode));
  ASSERT_TRUE(enterprise);
  EXPECT_EQ(enterprise->profile.email, "GitHub Enterprise account \u00b7 tickets.example.com");
  EXPECT_EQ(enterprise->profile.plan, "GitHub Copilot");
  EXPECT_TRUE(enterprise->account_key.starts_with("github-copilot:enterprise:"));
  EXPECT_EQ(f.fake.received().size(), before);
}

// A probe that got no answer says in its log line whether it failed while connecting.
TEST(UsageProbes, AnUnansweredProbeLogsWhetherItWasConnecting) {
  testing::Fixture f;
  auto service = f.build();
  util::testing::LogCapture log;
  auto request = service->request(
      "GET", "http://127.0.0.1:" + std::to_string(util::testing::refusing_port()) + "/usage");
  auto answer = f.run(probe_json(service, std::move(request), "codex", "usage"));
  ASSERT_TRUE(std::holds_alternative<ProbeError>(answer));
  EXPECT_EQ(log.count("agent usage probe failed provider=codex step=usage class=network "
                      "connect=true"),
            1u)
      << log.text();
}

// A refused saved Claude login is refreshed; lifetimes beyond any clock from the token
// endpoint are held to a century instead of overflowing the expiry arithmetic.
TEST(UsageProbes, ClaudeRefreshHoldsHugeLifetimesToACentury) {
  using util::http::testing::Route;
  testing::Fixture f;
  Route usage{200, R"({"five_hour":{"utilization":40,"resets_at":null}})"};
  usage.on_request = [](const util::http::testing::Received& got, Route& reply) {
    if (got.headers.at("authorization") == "Bearer old-token") reply.status = 401;
  };
  f.fake.route("/api/oauth/usage", usage);
  f.fake.route("/console/v1/oauth/token",
               Route{200, R"({"access_token":"new-token","expires_in":9223372036854775807,)"
                          R"("refresh_token_expires_in":9223372036854775807})"});
  auto service = f.build();
  Slot login;
  login.harness = HarnessKind::ClaudeCode;
  login.account_key = "claude-user";
  login.id = stores::slot_id(HarnessKind::ClaudeCode, login.account_key);
  login.profile.email = "c@example.com";
  login.credentials =
      boost::json::object{{"claudeAiOauth", boost::json::object{{"accessToken", "old-token"},
                                                                {"refreshToken", "refresh-1"},
                                                                {"expiresAt", 1}}}};
  auto result = f.run(refresh_usage(service, HarnessKind::ClaudeCode, login, false));
  ASSERT_TRUE(std::holds_alternative<proto::UsageSnapshot>(result));
  auto saved = stores::load_slot(service->paths().data_dir, HarnessKind::ClaudeCode, login.id);
  ASSERT_TRUE(saved);
  const auto& state = saved->credentials.at("claudeAiOauth").as_object();
  constexpr std::int64_t kCenturyMs = 100LL * 365 * 86400 * 1000;
  EXPECT_EQ(state.at("accessToken"), "new-token");
  EXPECT_EQ(state.at("expiresAt").as_int64(), service->now_ms() + kCenturyMs);
  EXPECT_EQ(state.at("refreshTokenExpiresAt").as_int64(), service->now_ms() + kCenturyMs);
}

}  // namespace
}  // namespace rovedizi::agent_accounts::usage

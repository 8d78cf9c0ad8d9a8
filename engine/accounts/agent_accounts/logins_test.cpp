// Browser and device-code sign-ins: Claude, ChatGPT and GitHub, their refusals and relays.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>

#include <sys/socket.h>
#include <unistd.h>
#include <atomic>
#include <sstream>
#include <thread>

#include <openssl/sha.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/json/parse.hpp>
#include <boost/url/parse.hpp>

#include "engine/accounts/agent_accounts/accounts.h"
#include "engine/accounts/agent_accounts/logins/sign_in.h"
#include "engine/accounts/agent_accounts/stores/paths.h"
#include "engine/accounts/agent_accounts/stores/slots.h"
#include "engine/accounts/agent_accounts/testing/sign_in.h"
#include "util/blocking.h"
#include "util/testing/reserved_port.h"

namespace rovedizi::agent_accounts {
namespace {

namespace asio = boost::asio;
namespace json = boost::json;
using proto::HarnessKind;
using testing::Fixture;
using testing::get;
using testing::poll_until_settled;
using testing::query;
using util::http::testing::Route;

// Scripts the two answers a browser Claude sign-in needs after its callback: the token exchange,
// then the profile. The token answer names no account, so the id, email, name and plan the sign-in
// test checks come from the profile. The scope text has two spaces in a row, and that test counts
// three scopes from it: "a", an empty one and "b".
void claude_token_routes(Fixture& f) {
  f.fake.route(
      "/platform/v1/oauth/token",
      Route{200,
            R"({"access_token":"at-1","refresh_token":"rt-1","expires_in":28800,"scope":"a  b"})"});
  // The `claude_pro` organization type is the source of both plan spellings checked later: "Pro"
  // in the slot's profile and "pro" as the credentials' `subscriptionType`.
  f.fake.route(
      "/api/oauth/profile",
      Route{
          200,
          R"({"account":{"uuid":"acc-uuid","email_address":"new@example.com","full_name":"New Person"},
                 "organization":{"uuid":"org-1","name":"Org","organization_type":"claude_pro"}})"});
}

// A printed sign-in URL runs to the first white space, Unicode's included, or quote or angle
// bracket; other non-ASCII text is part of it.
TEST(FindUrlOnHosts, EndsAtWhiteSpaceAndKeepsOtherNonAsciiText) {
  const std::string_view domains[] = {"auth.example.com"};
  struct Case {
    std::string text;
    // Empty when the text holds no URL on one of the allowed hosts.
    std::optional<std::string> url;
  };
  // The rows also fix two rules besides where a URL ends. A closing full stop is dropped, so
  // `/café/é.` gives `/café/é`. The host must be the allowed domain or a subdomain of it:
  // `auth.example.com.évil.test` merely begins with the domain, so it is passed over and the
  // search goes on to `sub.auth.example.com` later in the same text.
  const Case cases[] = {
      {"Open https://auth.example.com/device?name=Zoë now",
       "https://auth.example.com/device?name=Zoë"},
      {"https://auth.example.com/café/é.", "https://auth.example.com/café/é"},
      {"https://auth.example.com/a\u00a0then", "https://auth.example.com/a"},
      {"https://auth.example.com/b\u3000then", "https://auth.example.com/b"},
      {"https://auth.example.com/c\u2028then", "https://auth.example.com/c"},
      {"(see \"https://auth.example.com/d\").", "https://auth.example.com/d"},
      {"<https://auth.example.com/e>", "https://auth.example.com/e"},
      {"https://auth.example.com.évil.test/x https://sub.auth.example.com/f",
       "https://sub.auth.example.com/f"},
      {"https://other.test/ré", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(find_url_on_hosts(c.text, domains), c.url) << c.text;
}

// Takes one sign-in through its loopback listener in order: requests that must leave the attempt
// pending, the real callback, then the saved login. The strays have to come first, because the
// accepted callback ends the listener.
TEST(ClaudeSignIn, LoopbackCallbackStrayRequestsThenTheCode) {
  Fixture f;
  claude_token_routes(f);
  auto service = f.build();
  auto start = f.run(start_login(service, StartLoginRequest{HarnessKind::ClaudeCode, {}, {}}));
  ASSERT_TRUE(start) << to_string(start.error());
  EXPECT_EQ(start->mode, rpc_types::LoginMode::browser);
  ASSERT_TRUE(start->callbackPort);
  const std::uint16_t port = *start->callbackPort;
  // The token request must repeat the redirect address of the authorize URL exactly, so this value
  // is compared with the request body further down.
  const std::string redirect = "http://localhost:" + std::to_string(port) + "/callback";
  const std::string state = query(start->url, "state");
  const std::string challenge = query(start->url, "code_challenge");
  // Comparing the whole URL pins the order and percent-encoding of its parameters as well. The
  // state and challenge were read out of this same URL, so this check says nothing about their
  // values; the length checks and the digest comparison below do that.
  EXPECT_EQ(
      start->url,
      "https://claude.ai/cai/oauth/"
      "authorize?code=true&client_id=4be07f31-a2c8-4f6d-9b53-0c7e8ad214b9"
      "&response_type=code&redirect_uri=http%3A%2F%2Flocalhost%3A" +
          std::to_string(port) +
          "%2Fcallback&scope=org%3Acreate_api_key%20user%3Aprofile%20user%3Ainference%20user%"
          "3Asessions%3Aclaude_code%20user%3Amcp_servers%20user%3Afile_upload%20user%3Aplugins"
          "&code_challenge=" +
          challenge + "&code_challenge_method=S256&state=" + state);
  // 43 characters is 32 bytes in base64url without padding: 256 bits at 6 bits a character is
  // 42.7, rounded up. For the challenge, those 32 bytes are a SHA-256 digest.
  EXPECT_EQ(state.size(), 43u);
  EXPECT_EQ(challenge.size(), 43u);

  // Browsers ask for an icon on their own, so a path other than the callback's has to be answered
  // without settling the sign-in.
  auto favicon = f.run(get(port, "/favicon.ico"));
  ASSERT_TRUE(favicon);
  EXPECT_EQ(favicon->status, 404);
  // A callback whose state is not this sign-in's gets a refusal page, and its code is not
  // exchanged.
  auto stray = f.run(get(port, "/callback?state=other&code=x"));
  ASSERT_TRUE(stray);
  EXPECT_EQ(stray->status, 400);
  EXPECT_EQ(stray->body, "Unknown sign-in.");
  // Even with the right state, a POST gets no reply at all, and its code must not use up the
  // attempt.
  EXPECT_FALSE(f.run(get(port, "/callback?state=" + state + "&code=x", "POST")));
  // Checks all three requests above at once: had one of them settled the attempt, the real
  // callback below would have nothing to complete.
  EXPECT_EQ(f.run(poll_login(service, start->loginId))->status, rpc_types::LoginStatus::pending);

  auto done = f.run(get(port, "/callback?state=" + state + "&code=the-code"));
  ASSERT_TRUE(done);
  EXPECT_EQ(done->status, 302);
  EXPECT_EQ(done->header("location"),
            "https://platform.claude.com/oauth/code/success?app=claude-code");
  // The headers come in a fixed order: the page's own, then its length, then how it ends.
  const std::vector<util::http::Header> sent = {
      {"location", "https://platform.claude.com/oauth/code/success?app=claude-code"},
      {"content-length", "0"},
      {"connection", "close"},
      {"cache-control", "no-store"}};
  EXPECT_EQ(done->headers, sent);
  // The browser's page and the client's status are separate results: the client learns the outcome
  // by polling with its login id.
  auto polled = f.run(poll_until_settled(service, start->loginId));
  ASSERT_TRUE(polled);
  EXPECT_EQ(polled->status, rpc_types::LoginStatus::done)
      << (polled->message ? *polled->message : "");
  // The token request proves the verifier behind the challenge.
  json::value body;
  // Keeps the last matching request. With no match, `body` stays null and the assertion below
  // stops the test before `at` is called on it.
  for (const auto& r : f.fake.received())
    if (r.target == "/platform/v1/oauth/token") body = json::parse(r.body);
  ASSERT_TRUE(body.is_object());
  EXPECT_EQ(body.at("code"), "the-code");
  EXPECT_EQ(body.at("redirect_uri").as_string(), redirect);
  const std::string verifier(body.at("code_verifier").as_string());
  // In PKCE's S256 method the challenge is the base64url form of the verifier's SHA-256 digest.
  // The challenge went out in the URL and the verifier follows in the token request, so
  // recomputing one from the other shows that both belong to one sign-in.
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(verifier.data()), verifier.size(), digest);
  // The view is given its size explicitly because a digest can contain zero bytes, which would cut
  // a C string short.
  EXPECT_EQ(util::base64url_encode(
                std::string_view(reinterpret_cast<const char*>(digest), sizeof digest)),
            challenge);
  // Saved, and live because Claude Code had no login.
  auto slot = stores::load_slot(f.data, HarnessKind::ClaudeCode,
                                stores::slot_id(HarnessKind::ClaudeCode, "acc-uuid"));
  ASSERT_TRUE(slot);
  EXPECT_EQ(slot->profile.plan, "Pro");
  EXPECT_EQ(slot->profile.display_name, "New Person");
  const auto& oauth_state = slot->credentials.at("claudeAiOauth");
  // `expires_in` is in seconds and the stored expiry in milliseconds: 28800 s becomes 28,800,000
  // ms. The exact match relies on the fixture's clock still standing at `start_ms`.
  EXPECT_EQ(oauth_state.at("expiresAt"), Fixture::start_ms + 28'800'000);
  EXPECT_EQ(oauth_state.at("scopes").as_array().size(), 3u);
  EXPECT_EQ(oauth_state.at("subscriptionType"), "pro");
  // The live login is spread over two files: the account goes into `.claude.json` in the home
  // folder, the tokens into `.claude/.credentials.json`, which only its owner may read or write.
  auto account = json::parse(testing::read_file(f.home / ".claude.json"));
  EXPECT_EQ(account.at("oauthAccount").at("emailAddress"), "new@example.com");
  EXPECT_EQ(testing::mode_of(f.home / ".claude" / ".credentials.json"), 0600u);
  // The listener is gone.
  EXPECT_FALSE(f.run(get(port, "/callback?state=" + state + "&code=again")));
}

TEST(ClaudeSignIn, ADeniedCallbackEndsTheSignIn) {
  Fixture f;
  auto service = f.build();
  auto start = f.run(start_login(service, StartLoginRequest{HarnessKind::ClaudeCode, {}, {}}));
  ASSERT_TRUE(start);
  const std::string state = query(start->url, "state");
  // The callback carries an empty `code` beside the `error`. The error has to win, so that the
  // page gives the reason for the refusal and not a complaint about the code.
  auto page =
      f.run(get(*start->callbackPort, "/callback?state=" + state + "&code=&error=access_denied"));
  ASSERT_TRUE(page);
  EXPECT_EQ(page->status, 400);
  EXPECT_NE(page->body.find("Claude sign-in failed: access_denied"), std::string::npos);
  // The client gets the same text as the browser page, so either one is enough to tell why the
  // sign-in failed.
  auto polled = f.run(poll_until_settled(service, start->loginId));
  ASSERT_TRUE(polled);
  EXPECT_EQ(polled->status, rpc_types::LoginStatus::error);
  EXPECT_EQ(polled->message, "Claude sign-in failed: access_denied");
  // A settled failure is reported once: the poll above took the attempt out of the table, so the
  // next one finds nothing.
  EXPECT_EQ(to_string(f.run(poll_login(service, start->loginId)).error()),
            "This sign-in attempt expired — start again.");
}

// This flow has no listener: the user pastes `code#state` and `complete_login` checks the state
// before it exchanges the code. The refusals run first because each must leave the attempt usable
// for the completion that succeeds at the end.
TEST(ClaudeSignIn, PastedCodeRefusalsAndExchange) {
  Fixture f;
  f.fake.route(
      "/console/v1/oauth/token",
      Route{
          200,
          R"({"access_token":"a","refresh_token":"r","account":{"email_address":"p@example.com"}})"});
  auto service = f.build();
  // Starting needs no port, so this returns its result directly instead of through a coroutine.
  // The null last argument means that no receiver takes the credentials, so the login is filed in
  // this service's own store.
  auto start = oauth::start_claude_paste_login(*service, HarnessKind::ClaudeCode, nullptr);
  EXPECT_EQ(start.mode, rpc_types::LoginMode::paste_code);
  EXPECT_FALSE(start.callbackPort);
  EXPECT_TRUE(start.url.starts_with("https://claude.ai/oauth/authorize?code=true&"));
  // The redirect is a hosted page and not a loopback address, which is why there is no callback
  // port to report.
  EXPECT_NE(
      start.url.find("redirect_uri=https%3A%2F%2Fconsole.anthropic.com%2Foauth%2Fcode%2Fcallback"),
      std::string::npos);
  const std::string state = query(start.url, "state");
  EXPECT_EQ(f.run(poll_login(service, start.loginId))->status, rpc_types::LoginStatus::pending);
  EXPECT_EQ(to_string(f.run(complete_login(service, "unknown", "x")).error()),
            "This sign-in attempt expired — start again.");
  // The part after `#` is compared with the attempt's state; here "other" does not match.
  EXPECT_EQ(to_string(f.run(complete_login(service, start.loginId, "code#other")).error()),
            "That code belongs to a different sign-in — start again.");
  // The state matches this time, but trimming the white space before `#` leaves no code. The fake
  // would have answered an exchange with tokens, so the refusal has to come from the engine's own
  // check.
  EXPECT_EQ(to_string(f.run(complete_login(service, start.loginId, "  #" + state + " ")).error()),
            "That code looks empty — paste the whole code.");
  auto listed = f.run(complete_login(service, start.loginId, " pasted#" + state + "\n"));
  ASSERT_TRUE(listed) << to_string(listed.error());
  ASSERT_FALSE(listed->accounts.empty());
  EXPECT_EQ(listed->accounts[0].email, "p@example.com");
  // The token answer has an email address but no account uuid, so the slot id is derived from the
  // email.
  EXPECT_EQ(listed->accounts[0].id, stores::slot_id(HarnessKind::ClaudeCode, "p@example.com"));
  // Holds for each exchange sent, so it also shows that the refused pastes reached no token
  // endpoint: "code" or an empty code would fail here. The accepted one was sent without its
  // surrounding space and newline.
  for (const auto& r : f.fake.received()) {
    if (r.target == "/console/v1/oauth/token") {
      EXPECT_EQ(json::parse(r.body).at("code"), "pasted");
    }
  }
  // A successful exchange uses the attempt up, so pasting the same text again is refused without
  // another exchange.
  EXPECT_EQ(to_string(f.run(complete_login(service, start.loginId, "pasted#" + state)).error()),
            "This sign-in attempt expired — start again.");
}

// A token answer whose lifetime no clock can hold gives an expiry a century ahead, not an
// overflowed one.
TEST(ClaudeSignIn, AHugeTokenLifetimeIsHeldToACentury) {
  Fixture f;
  // The lifetime is the largest signed 64-bit integer. Turning it from seconds into milliseconds,
  // or adding the clock to it, would overflow unless it is limited first.
  f.fake.route("/console/v1/oauth/token",
               Route{200, R"({"access_token":"a","refresh_token":"r","expires_in":)"
                          R"(9223372036854775807,"account":{"email_address":"h@example.com"}})"});
  auto service = f.build();
  auto start = oauth::start_claude_paste_login(*service, HarnessKind::ClaudeCode, nullptr);
  const std::string state = query(start.url, "state");
  auto listed = f.run(complete_login(service, start.loginId, "pasted#" + state));
  ASSERT_TRUE(listed) << to_string(listed.error());
  auto slot = stores::load_slot(service->paths().data_dir, HarnessKind::ClaudeCode,
                                stores::slot_id(HarnessKind::ClaudeCode, "h@example.com"));
  ASSERT_TRUE(slot);
  // A century here is 36,500 days without leap days: 36,500 × 86,400 s × 1000 = 3,153,600,000,000
  // ms. That does not fit 32 bits, so the product is computed as `long long`.
  EXPECT_EQ(slot->credentials.at("claudeAiOauth").at("expiresAt").as_int64(),
            service->now_ms() + 100LL * 365 * 86400 * 1000);
}

// A listener the test holds, standing for a program outside the engine holding the port.
struct HeldPort {
  // Binds with the port left at zero, which makes the system pick a free one, then reads that port
  // back. Listening on it is what makes a later attempt to listen on the same address and port
  // fail.
  HeldPort() {
    fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    ::listen(fd, 1);
    // Goes in as the size of the buffer and comes back as the size of the address written, so it
    // must be set before the call.
    socklen_t len = sizeof addr;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
    port = ntohs(addr.sin_port);
  }
  // Closing the socket frees the port, so the object has to outlive the sign-in that is meant to
  // be refused.
  ~HeldPort() { ::close(fd); }
  int fd = -1;
  std::uint16_t port = 0;
};

TEST(ChatGptSignIn, PortHeldOutsideIsRefused) {
  Fixture f;
  HeldPort held;
  auto settings = f.settings_for(f.fake.base());
  settings.chatgpt_callback_port = held.port;
  // Built by hand instead of with `f.build()`, because the callback port has to be in the settings
  // when the service is made. Assigning it to `f.service` puts the fixture in charge of it.
  f.service = build_agent_accounts(f.io.get_executor(), f.data, f.env(), nullptr, settings);
  auto start = f.run(start_login(f.service, StartLoginRequest{HarnessKind::Opencode, {}, {}}));
  ASSERT_FALSE(start);
  EXPECT_EQ(to_string(start.error()),
            "Port " + std::to_string(held.port) +
                " is in use — another ChatGPT sign-in (codex login, OpenCode or Pi) "
                "is running. Finish or cancel it, then try again.");
  // The refused start must leave no entry behind, or the table would hold an attempt that no
  // callback could complete.
  EXPECT_TRUE(f.service->pending().ids().empty());
}

// Runs two sign-ins on one service and one configured port: Pi's, which succeeds, and then one for
// OpenCode that fails with a credential in its error text.
TEST(ChatGptSignIn, SignsPiInAndMasksSecretsOnTheFailurePage) {
  Fixture f;
  // The account id sits inside a nested object whose claim name is a URL. It has to come out of
  // the id token, since the token answer has no other field for it, and it ends up as `accountId`
  // in Pi's login file.
  json::object claims{{"https://api.openai.com/auth", json::object{{"chatgpt_account_id", "acc-9"},
                                                                   {"chatgpt_plan_type", "plus"}}},
                      {"email", "pi@example.com"}};
  const std::string id_token = testing::jwt(claims);
  // The raw string ends just inside the opening quote of `id_token`, and the last piece closes the
  // quote and the object. A JWT can be spliced in unescaped because it is made of base64url
  // characters and dots.
  f.fake.route(
      "/openai/oauth/token",
      Route{
          200,
          R"({"access_token":"acc-tok","refresh_token":"ref-tok","expires_in":864000,"id_token":")" +
              id_token + "\"}"});
  auto settings = f.settings_for(f.fake.base());
  // The ChatGPT callback port comes from the settings, so the test has to provide one that nothing
  // else is using.
  settings.chatgpt_callback_port = util::testing::reserved_port();
  f.service = build_agent_accounts(f.io.get_executor(), f.data, f.env(), nullptr, settings);
  auto start = f.run(start_login(f.service, StartLoginRequest{HarnessKind::Pi, {}, {}}));
  ASSERT_TRUE(start) << to_string(start.error());
  EXPECT_EQ(start->callbackPort, settings.chatgpt_callback_port);
  EXPECT_TRUE(
      start->url.starts_with(f.fake.base() + "/openai/oauth/authorize?response_type=code&"));
  // The `originator` parameter tells the provider which harness the sign-in is for.
  EXPECT_TRUE(start->url.ends_with("&originator=pi"));
  const std::string state = query(start->url, "state");
  auto page = f.run(get(*start->callbackPort, "/auth/callback?state=" + state + "&code=c1"));
  ASSERT_TRUE(page);
  EXPECT_EQ(page->status, 200);
  EXPECT_NE(page->body.find("Signed in to ChatGPT."), std::string::npos);
  auto polled = f.run(poll_until_settled(f.service, start->loginId));
  EXPECT_EQ(polled->status, rpc_types::LoginStatus::done);
  auto pi = json::parse(testing::read_file(f.home / ".pi" / "agent" / "auth.json"));
  EXPECT_EQ(pi.at("openai-codex").at("access"), "acc-tok");
  EXPECT_EQ(pi.at("openai-codex").at("accountId"), "acc-9");
  // 864000 s is ten days, stored as 864,000,000 ms after the fixture's start time.
  EXPECT_EQ(pi.at("openai-codex").at("expires"), Fixture::start_ms + 864'000'000);
  // This token request is form-encoded where Claude's is JSON, so the redirect address is looked
  // for in its percent-encoded form.
  for (const auto& r : f.fake.received()) {
    if (r.target == "/openai/oauth/token") {
      EXPECT_NE(r.body.find("redirect_uri=http%3A%2F%2Flocalhost%3A"), std::string::npos) << r.body;
    }
  }

  // A failure text carrying a credential is masked on the page the browser shows.
  auto again = f.run(start_login(f.service, StartLoginRequest{HarnessKind::Opencode, {}, {}}));
  ASSERT_TRUE(again) << to_string(again.error());
  const std::string state2 = query(again->url, "state");
  auto failed =
      f.run(get(*again->callbackPort, "/auth/callback?state=" + state2 +
                                          "&error_description=Bearer%20sk-live-secret-123456789"));
  ASSERT_TRUE(failed);
  EXPECT_EQ(failed->status, 400);
  // Both checks are needed: the first alone would pass on a page that dropped the error text
  // altogether, and the second shows that the text is still there with the secret part replaced.
  EXPECT_EQ(failed->body.find("sk-live-secret-123456789"), std::string::npos) << failed->body;
  EXPECT_NE(failed->body.find("[redacted]"), std::string::npos) << failed->body;
}

// The ChatGPT sign-in holds a lifetime no clock can hold to a century too.
TEST(ChatGptSignIn, AHugeTokenLifetimeIsHeldToACentury) {
  Fixture f;
  // There is no plan claim here, and the sign-in must still complete without one.
  json::object claims{
      {"https://api.openai.com/auth", json::object{{"chatgpt_account_id", "acc-9"}}},
      {"email", "pi@example.com"}};
  f.fake.route("/openai/oauth/token",
               Route{200, R"({"access_token":"acc-tok","refresh_token":"ref-tok",)"
                          R"("expires_in":9223372036854775807,"id_token":")" +
                              testing::jwt(claims) + "\"}"});
  auto settings = f.settings_for(f.fake.base());
  settings.chatgpt_callback_port = util::testing::reserved_port();
  f.service = build_agent_accounts(f.io.get_executor(), f.data, f.env(), nullptr, settings);
  auto start = f.run(start_login(f.service, StartLoginRequest{HarnessKind::Pi, {}, {}}));
  ASSERT_TRUE(start) << to_string(start.error());
  const std::string state = query(start->url, "state");
  auto page = f.run(get(*start->callbackPort, "/auth/callback?state=" + state + "&code=c1"));
  ASSERT_TRUE(page);
  EXPECT_EQ(f.run(poll_until_settled(f.service, start->loginId))->status,
            rpc_types::LoginStatus::done);
  auto pi = json::parse(testing::read_file(f.home / ".pi" / "agent" / "auth.json"));
  // The same limit as for Claude, counted from the fixture's clock and written in Pi's own file as
  // milliseconds.
  EXPECT_EQ(pi.at("openai-codex").at("expires"), Fixture::start_ms + 100LL * 365 * 86400 * 1000);
}

// A fake endpoint that holds each request until the test releases it. Declared after the
// fixture, so a test that fails on the way still releases it and the fake can stop.
struct HeldAnswer {
  // Set on the fake server's thread and read by the test, hence atomic. Once it is true, the
  // request has reached the endpoint and its answer is still held back.
  std::atomic<bool> asked{false};
  // Stays true once set, so requests after the release are answered without waiting.
  std::atomic<bool> released{false};
  ~HeldAnswer() { released = true; }
  // Returns the given answer with a hook that blocks the serving thread until the release. The
  // hook keeps a pointer to this object, so the object must stay where it is while the route can
  // still be asked.
  Route route(Route answer) {
    answer.on_request = [this](const auto&, Route&) {
      asked = true;
      while (!released) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    };
    return answer;
  }
};

// A browser sign-in cancelled while its code exchange was on its way used to file the login
// that exchange brought back; now the sign-in is abandoned: the browser's callback gets no page
// and nothing is saved or signed in.
TEST(BrowserSignIn, CancelledDuringTheCodeExchangeFilesNothing) {
  struct Case {
    HarnessKind harness;
    std::string token_path;
    std::string tokens;
    std::string callback_path;
    std::filesystem::path live_login;  // under the home folder
  };
  json::object claims{
      {"https://api.openai.com/auth", json::object{{"chatgpt_account_id", "acc-9"}}},
      {"email", "pi@example.com"}};
  const Case cases[] = {
      {HarnessKind::ClaudeCode, "/platform/v1/oauth/token",
       R"({"access_token":"at-1","refresh_token":"rt-1",)"
       R"("account":{"uuid":"acc-uuid","email_address":"new@example.com"}})",
       "/callback", std::filesystem::path(".claude") / ".credentials.json"},
      {HarnessKind::Pi, "/openai/oauth/token",
       R"({"access_token":"acc-tok","refresh_token":"ref-tok","id_token":")" +
           testing::jwt(claims) + "\"}",
       "/auth/callback", std::filesystem::path(".pi") / "agent" / "auth.json"},
  };
  // Each case gets its own fixture and home folder, so a file left by one harness cannot affect
  // the checks for the next.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.token_path);
    Fixture f;
    HeldAnswer exchange;
    f.fake.route(c.token_path, exchange.route(Route{200, c.tokens}));
    f.fake.route("/api/oauth/profile", Route{500, ""});
    auto settings = f.settings_for(f.fake.base());
    settings.chatgpt_callback_port = util::testing::reserved_port();
    f.service = build_agent_accounts(f.io.get_executor(), f.data, f.env(), nullptr, settings);
    auto service = f.service;
    auto start = f.run(start_login(service, StartLoginRequest{c.harness, {}, {}}));
    ASSERT_TRUE(start) << to_string(start.error());
    ASSERT_TRUE(start->callbackPort);
    const std::string callback =
        c.callback_path + "?state=" + query(start->url, "state") + "&code=the-code";
    // The two layers mean different things: the outer is empty until the request has ended, the
    // inner is empty when it ended without a response. The wait below needs the outer filled, and
    // the check after it needs the inner empty.
    std::optional<std::optional<util::http::Response>> page;
    // Spawned instead of run to its end, because the callback's reply waits for the exchange,
    // which stays held until the test has cancelled.
    asio::co_spawn(f.io, get(*start->callbackPort, callback),
                   [&](std::exception_ptr, std::optional<util::http::Response> reply) {
                     page = std::move(reply);
                   });
    // Cancelling before the exchange has reached the endpoint would test an easier case, so the
    // test waits for the request first.
    ASSERT_TRUE(testing::eventually(f, [&] { return exchange.asked.load(); }));
    cancel_login(*service, start->loginId);
    // The release comes after the cancel, so the tokens return to a sign-in that is already
    // cancelled.
    exchange.released = true;
    // Finding no files proves something only when nothing is left to write them, so this waits for
    // the service's tasks to end as well as for the browser's request.
    ASSERT_TRUE(testing::eventually(f, [&] { return page && service->tasks().size() == 0; }));
    EXPECT_FALSE(*page);
    // The saved slot and the harness's own login file are separate writes, so both are checked.
    EXPECT_TRUE(stores::list_slots(f.data, c.harness).empty());
    EXPECT_FALSE(std::filesystem::exists(f.home / c.live_login));
  }
}

// Two completions of one pasted code at the same time used to both exchange it; now the first
// takes the attempt and the second finds none. A failed exchange leaves the attempt to retry.
TEST(ClaudeSignIn, APastedCodeIsExchangedOnceAndRetriedAfterAFailure) {
  using Completion = std::expected<AgentAccountsSnapshot, LoginError>;
  std::optional<Completion> first, second;  // outlive the fixture, whose loop may still answer
  Fixture f;
  const std::string token_path = "/console/v1/oauth/token";
  // The first exchange is rejected so that the attempt has to survive a failure. The same path
  // gets a successful answer further down.
  f.fake.route(token_path, Route{400, R"({"error":"invalid_grant"})"});
  auto service = f.build();
  auto start = oauth::start_claude_paste_login(*service, HarnessKind::ClaudeCode, nullptr);
  const std::string pasted = "pasted#" + query(start.url, "state");
  auto rejected = f.run(complete_login(service, start.loginId, pasted));
  ASSERT_FALSE(rejected);
  EXPECT_EQ(rejected.error().what, LoginError::Case::ClaudeCodeRejected);
  // Still pending after the rejection, so the same pasted text can be used again below.
  EXPECT_EQ(f.run(poll_login(service, start.loginId))->status, rpc_types::LoginStatus::pending);

  HeldAnswer exchange;
  f.fake.route(token_path, exchange.route(Route{200, R"({"access_token":"a","refresh_token":"r",)"
                                                     R"("account":{"email_address":"p@x.com"}})"}));
  // Makes a completion handler that stores the result in the given variable. It holds a reference
  // to that variable, which therefore has to exist for as long as the loop may run the handler.
  auto keep = [](std::optional<Completion>& into) {
    return [&into](std::exception_ptr, Completion got) { into = std::move(got); };
  };
  // Both completions are queued before the loop runs again, so they compete for the same attempt.
  asio::co_spawn(f.io, complete_login(service, start.loginId, pasted), keep(first));
  asio::co_spawn(f.io, complete_login(service, start.loginId, pasted), keep(second));
  // The second completion has to finish while the first one's exchange is still held, which shows
  // that it is refused at once and does not wait for the first one's outcome.
  ASSERT_TRUE(testing::eventually(f, [&] { return exchange.asked.load() && second; }));
  exchange.released = true;
  ASSERT_TRUE(testing::eventually(f, [&] { return first.has_value(); }));
  ASSERT_TRUE(*first) << to_string(first->error());
  EXPECT_EQ((*first)->accounts.at(0).email, "p@x.com");
  ASSERT_FALSE(*second);
  EXPECT_EQ(second->error().what, LoginError::Case::Expired);
  int exchanges = 0;
  // Each comparison adds 0 or 1. Had both completions exchanged the code, the total would be 3:
  // one rejected and two answered.
  for (const auto& target : f.fake.requests()) exchanges += target == token_path;
  EXPECT_EQ(exchanges, 2);  // the rejected one and the one that signed in
}

// A pasted code's completion cancelled while its exchange was out used to file the login that
// exchange brought back: the attempt was out of the table, so the cancel found nothing to stop
// and answered "ok" all the same. Now the cancel stops the exchange: the completion answers
// "cancelled", nothing is filed here or handed to the sign-in's receiver, and the attempt is gone.
TEST(ClaudeSignIn, APastedCodeCancelledDuringItsExchangeFilesNothing) {
  using Completion = std::expected<AgentAccountsSnapshot, LoginError>;
  for (const bool handed_over : {false, true}) {
    SCOPED_TRACE(handed_over ? "handed to a receiver" : "filed here");
    std::optional<Completion> completed;  // outlives the fixture, whose loop may still answer
    bool received = false;
    Fixture f;
    HeldAnswer exchange;
    f.fake.route("/console/v1/oauth/token",
                 exchange.route(Route{200, R"({"access_token":"a","refresh_token":"r",)"
                                           R"("account":{"email_address":"p@x.com"}})"}));
    auto service = f.build();
    // Left null for the case that files the login here; the other case replaces it with a receiver
    // that records being called.
    std::shared_ptr<ClaudeCredentialSink> sink;
    if (handed_over) {
      // The receiver reports success, so a login wrongly handed to it would be seen through
      // `received` and not be hidden behind an error.
      sink = std::make_shared<ClaudeCredentialSink>(
          [&received](json::object) -> asio::awaitable<std::expected<void, engine::KeptError>> {
            received = true;
            co_return std::expected<void, engine::KeptError>{};
          });
    }
    auto start = oauth::start_claude_paste_login(*service, HarnessKind::ClaudeCode, sink);
    const std::string pasted = "pasted#" + query(start.url, "state");
    asio::co_spawn(f.io, complete_login(service, start.loginId, pasted),
                   [&](std::exception_ptr, Completion got) { completed = std::move(got); });
    ASSERT_TRUE(testing::eventually(f, [&] { return exchange.asked.load(); }));
    cancel_login(*service, start.loginId);
    exchange.released = true;
    ASSERT_TRUE(testing::eventually(f, [&] { return completed.has_value(); }));
    ASSERT_FALSE(*completed);
    // The completion had already taken the attempt, so it learns of the cancel itself and answers
    // "cancelled". "Expired" is the answer for a caller that finds no attempt, as the last poll
    // does.
    EXPECT_EQ(completed->error().what, LoginError::Case::Cancelled);
    EXPECT_FALSE(received);
    EXPECT_TRUE(stores::list_slots(f.data, HarnessKind::ClaudeCode).empty());
    EXPECT_FALSE(std::filesystem::exists(f.home / ".claude" / ".credentials.json"));
    EXPECT_EQ(f.run(poll_login(service, start.loginId)).error().what, LoginError::Case::Expired);
  }
}

// GitHub's answer to the device-code request: the code to show, polled with no pause.
void github_device_code_route(Fixture& f) {
  f.fake.route("/github/login/device/code",
               Route{200, R"({"device_code":"dev-1","user_code":"ABCD-1234",)"
                          R"("verification_uri":"https://github.com/login/device","interval":0})"});
}

TEST(GithubDeviceSignIn, ShowsTheCodeAndReportsADecline) {
  Fixture f;
  github_device_code_route(f);
  // GitHub reports device-flow errors in the body of a 200 answer, so the decline has to be
  // recognized by the `error` field and not by the HTTP status.
  f.fake.route("/github/login/oauth/access_token", Route{200, R"({"error":"access_denied"})"});
  auto service = f.build();
  auto start =
      f.run(start_login(service, StartLoginRequest{HarnessKind::Opencode, "github-copilot", {}}));
  ASSERT_TRUE(start) << to_string(start.error());
  EXPECT_EQ(start->url, "https://github.com/login/device");
  EXPECT_FALSE(start->callbackPort);
  // Polled straight after the start, while the sign-in is still waiting: the pending message is
  // where the user sees the code, and the decline's text takes its place once the attempt settles.
  auto first = f.run(poll_login(service, start->loginId));
  EXPECT_EQ(first->message, "Enter the code ABCD-1234 on GitHub.");
  auto polled = f.run(poll_until_settled(service, start->loginId));
  EXPECT_EQ(polled->status, rpc_types::LoginStatus::error);
  EXPECT_EQ(polled->message, "The sign-in was declined on GitHub.");
  for (const auto& r : f.fake.received()) {
    if (r.target == "/github/login/device/code") {
      EXPECT_EQ(r.body, "client_id=Kq7Rz2mXp9Tn4Wd8Hs6Y&scope=read%3Auser");
    }
  }
}

// GitHub's interval is held to the sign-in's own deadline: a huge one waits, and can be
// cancelled, instead of overflowing the poll timer.
TEST(GithubDeviceSignIn, AHugeIntervalWaitsAndIsCancelled) {
  Fixture f;
  f.fake.route("/github/login/device/code",
               Route{200, R"({"device_code":"dev-1","user_code":"ABCD-1234",)"
                          R"("verification_uri":"https://github.com/login/device",)"
                          R"("interval":9223372036854775807})"});
  auto service = f.build();
  auto start =
      f.run(start_login(service, StartLoginRequest{HarnessKind::Opencode, "github-copilot", {}}));
  ASSERT_TRUE(start) << to_string(start.error());
  EXPECT_EQ(f.run(poll_login(service, start->loginId))->status, rpc_types::LoginStatus::pending);
  cancel_login(*service, start->loginId);
  // The task is waiting on its poll timer at this point, so it can end here only if the cancel
  // wakes it.
  ASSERT_TRUE(testing::eventually(f, [&] { return service->tasks().size() == 0; }));
  // No token request went out, so the huge interval was really waited on and did not wrap round to
  // an immediate poll.
  for (const auto& target : f.fake.requests())
    EXPECT_NE(target, "/github/login/oauth/access_token");
}

// A device-code sign-in cancelled while a poll was on its way used to file the token that poll
// brought back; now the cancelled sign-in saves and signs in nothing.
TEST(GithubDeviceSignIn, CancelledDuringAPollFilesNothing) {
  Fixture f;
  github_device_code_route(f);
  HeldAnswer poll;
  f.fake.route("/github/login/oauth/access_token",
               poll.route(Route{200, R"({"access_token":"gho-approved"})"}));
  // With this answer in place, a sign-in that ignored the cancel could run to its end and file the
  // login, which gives the checks below something to catch.
  f.fake.route("/github-api/user", Route{200, R"({"id":7,"login":"octo"})"});
  auto service = f.build();
  auto start =
      f.run(start_login(service, StartLoginRequest{HarnessKind::Opencode, "github-copilot", {}}));
  ASSERT_TRUE(start) << to_string(start.error());
  ASSERT_TRUE(testing::eventually(f, [&] { return poll.asked.load(); }));
  cancel_login(*service, start->loginId);
  poll.released = true;
  ASSERT_TRUE(testing::eventually(f, [&] { return service->tasks().size() == 0; }));
  const auto paths = service->paths();
  EXPECT_TRUE(stores::list_slots(paths.data_dir, HarnessKind::Opencode).empty());
  EXPECT_FALSE(std::filesystem::exists(paths.opencode_auth_file));
  // The user lookup follows the token, so its absence shows that the sign-in stopped as soon as
  // the held poll came back.
  for (const auto& target : f.fake.requests()) EXPECT_NE(target, "/github-api/user");
}

// A browser's callback written on a plain socket, so that no call on the blocking pool waits
// for the sign-in's page.
struct BrowserCallback {
  // Connects and sends the request without reading a reply. The system completes the connection
  // for a listening socket on its own, so this works while the engine's loop is not running.
  BrowserCallback(std::uint16_t port, const std::string& target) {
    fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // Leaves `sent` false, which the test asserts on; the destructor still closes the socket.
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) return;
    const std::string request =
        "GET " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n";
    // True only when one call took the whole request. `MSG_NOSIGNAL` turns a connection closed by
    // the other end into an error instead of a signal that would kill the test process.
    sent = ::send(fd, request.data(), request.size(), MSG_NOSIGNAL) ==
           static_cast<ssize_t>(request.size());
  }
  ~BrowserCallback() { ::close(fd); }
  int fd = -1;
  bool sent = false;
};

// A cancel that came while a sign-in's last answer before filing (the Claude profile, the
// ChatGPT tokens, the GitHub user) was back but not yet taken up by the engine thread used to
// set the sign-in's stop only in a step queued behind that answer: the sign-in went on to save
// and sign in the login after the cancel had answered. Now the stop holds from the cancel on.
TEST(SignIns, CancelledWithTheirLastAnswerAlreadyBackFileNothing) {
  struct Case {
    StartLoginRequest request;
    std::string held_path;      // the last answer before the login is filed
    std::string callback_path;  // none for the device code
    // Asks the service's own paths for the login file, since they exist only once the case's
    // service is built. The lambdas in the table capture nothing, so they convert to this plain
    // function pointer.
    std::filesystem::path (*live_login)(const AgentStorePaths&);
  };
  json::object claims{
      {"https://api.openai.com/auth", json::object{{"chatgpt_account_id", "acc-9"}}},
      {"email", "pi@example.com"}};
  const Case cases[] = {
      {{HarnessKind::ClaudeCode, {}, {}},
       "/api/oauth/profile",
       "/callback",
       [](const AgentStorePaths& p) { return p.claude_credentials_file(); }},
      {{HarnessKind::Pi, {}, {}},
       "/openai/oauth/token",
       "/auth/callback",
       [](const AgentStorePaths& p) { return p.pi_dir / "auth.json"; }},
      {{HarnessKind::Opencode, "github-copilot", {}},
       "/github-api/user",
       "",
       [](const AgentStorePaths& p) { return p.opencode_auth_file; }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.held_path);
    Fixture f;
    HeldAnswer last;
    github_device_code_route(f);
    // Every case gets the full set of answers, so that without the cancel each sign-in could reach
    // the point of filing. Which one is held depends on the case: Claude's profile follows its
    // tokens, GitHub's user follows its token, and for ChatGPT the tokens themselves come last.
    const std::pair<std::string, Route> answers[] = {
        {"/platform/v1/oauth/token",
         Route{200, R"({"access_token":"at-1","refresh_token":"rt-1",)"
                    R"("account":{"uuid":"acc-uuid","email_address":"new@example.com"}})"}},
        {"/api/oauth/profile",
         Route{200, R"({"account":{"uuid":"acc-uuid","email_address":"new@example.com"}})"}},
        {"/openai/oauth/token",
         Route{200, R"({"access_token":"acc-tok","refresh_token":"ref-tok","id_token":")" +
                        testing::jwt(claims) + "\"}"}},
        {"/github/login/oauth/access_token", Route{200, R"({"access_token":"gho-1"})"}},
        {"/github-api/user", Route{200, R"({"id":7,"login":"octo"})"}},
    };
    for (const auto& [path, answer] : answers)
      f.fake.route(path, path == c.held_path ? last.route(answer) : answer);
    auto settings = f.settings_for(f.fake.base());
    settings.chatgpt_callback_port = util::testing::reserved_port();
    f.service = build_agent_accounts(f.io.get_executor(), f.data, f.env(), nullptr, settings);
    auto service = f.service;
    auto start = f.run(start_login(service, c.request));
    ASSERT_TRUE(start) << to_string(start.error());
    // Stays empty for the device code, which has no callback. For the others it keeps the
    // connection open until the case ends.
    std::optional<BrowserCallback> browser;
    if (!c.callback_path.empty()) {
      ASSERT_TRUE(start->callbackPort);
      browser.emplace(*start->callbackPort,
                      c.callback_path + "?state=" + query(start->url, "state") + "&code=the-code");
      ASSERT_TRUE(browser->sent);
    }
    ASSERT_TRUE(testing::eventually(f, [&] { return last.asked.load(); }));
    // The answer comes back and its completion is queued on the engine's loop, which is not
    // running: the cancel below comes before the sign-in takes that answer up.
    last.released = true;
    // Waits for the pool's jobs without running the loop. Waiting with `eventually` would run it,
    // and the sign-in would take the answer up before the cancel.
    ASSERT_TRUE(util::wait_for_blocking_jobs(std::chrono::seconds(30)));
    cancel_login(*service, start->loginId);
    ASSERT_TRUE(testing::eventually(f, [&] { return service->tasks().size() == 0; }));
    // A file write handed to the pool could still be under way after the last task has gone, so
    // the pool is drained before the files are looked for.
    util::wait_for_blocking_jobs(std::chrono::seconds(30));
    EXPECT_TRUE(stores::list_slots(f.data, c.request.harness).empty());
    EXPECT_FALSE(std::filesystem::exists(c.live_login(service->paths())));
  }
}

// Covers three separate refusals: a provider that is left to the harness's own login, a provider
// the engine cannot add, and a harness without agent logins.
TEST(SignIns, RefusalsOfProvidersTheEngineDoesNotAdd) {
  Fixture f;
  auto service = f.build();
  EXPECT_EQ(
      to_string(
          f.run(start_login(service, StartLoginRequest{HarnessKind::Pi, "anthropic", {}})).error()),
      "Claude logins for Pi stay with pi's own /login — rovedizi only mints Claude Code logins for "
      "Claude Code.");
  EXPECT_EQ(
      to_string(
          f.run(start_login(service, StartLoginRequest{HarnessKind::Opencode, "xai", {}})).error()),
      "rovedizi can't add a xai login for opencode — sign in with `opencode` itself.");
  EXPECT_EQ(
      to_string(f.run(start_login(service, StartLoginRequest{HarnessKind::Mock, {}, {}})).error()),
      "agent logins are not supported for Mock");
  cancel_login(*service, "no-such-login");  // harmless
}

TEST(SignInRelay, ReplaysTheCallbackForTheRegisteredDeviceOnly) {
  Fixture f;
  util::http::testing::HttpServer listener;
  Route redirect{302, ""};
  // The upper-case name checks that the relay finds the header whatever its case, as HTTP
  // requires.
  redirect.headers = {"LOCATION: /done"};
  listener.route("/auth/callback?code=x&state=y", redirect);
  auto service = f.build();
  const std::uint16_t port = static_cast<std::uint16_t>(std::stoi(listener.base().substr(17)));
  service->relay().register_login("login-1", port, "device-a");
  auto relayed =
      f.run(relay_login_callback(service, "login-1", "device-a", "/auth/callback?code=x&state=y"));
  ASSERT_TRUE(relayed) << to_string(relayed.error());
  EXPECT_EQ(relayed->status, 302);
  EXPECT_EQ(relayed->location, "/done");
  EXPECT_EQ(listener.requests().back(), "/auth/callback?code=x&state=y");
  // A caller without a device id counts as another device once the login is registered to one; the
  // missing id does not act as a wildcard.
  auto foreign = f.run(relay_login_callback(service, "login-1", std::nullopt, "/x"));
  ASSERT_FALSE(foreign);
  // The relay's own refusal is kept whole, not as its text.
  EXPECT_EQ(foreign.error().what, LoginError::Case::RelayRefused);
  // The cause is a variant, and `get_if` gives null when it holds some other kind of error, so the
  // pointer is asserted before it is read.
  const auto* refusal = std::get_if<preview::LoginRelayError>(&foreign.error().cause);
  ASSERT_NE(refusal, nullptr);
  EXPECT_EQ(refusal->what, preview::LoginRelayError::Case::OtherDevice);
  EXPECT_EQ(to_string(foreign.error()), "this sign-in callback belongs to another device");
  EXPECT_EQ(to_string(f.run(relay_login_callback(service, "login-2", "device-a", "/x")).error()),
            "no sign-in is waiting for this callback");
  // The refused paths are an empty one, one without a leading slash, ones with a space or a tab,
  // and one that is too long at 1 + 8192 = 8193 characters. The login and device are valid here,
  // so the path alone causes the refusal.
  for (std::string bad : {std::string(), std::string("x"), std::string("/a b"),
                          std::string("/a\tb"), "/" + std::string(8192, 'a')})
    EXPECT_EQ(to_string(f.run(relay_login_callback(service, "login-1", "device-a", bad)).error()),
              "not a sign-in callback path");
  // 1 + 8191 = 8192 characters is the longest path accepted. No route was set for it, so success
  // here means that the listener's answer was relayed, whatever its status.
  EXPECT_TRUE(
      f.run(relay_login_callback(service, "login-1", "device-a", "/" + std::string(8191, 'a'))));
}

TEST(ClaudeSignIn, CancellingEndsTheListenerTask) {
  Fixture f;
  auto service = f.build();
  auto start = f.run(start_login(service, StartLoginRequest{HarnessKind::ClaudeCode, {}, {}}));
  ASSERT_TRUE(start);
  cancel_login(*service, start->loginId);
  // A loop that has run out of work stays stopped, and running it again would return at once,
  // until it is restarted.
  f.io.restart();
  // Returns early when no work is left, or after two seconds. The loop counts as stopped only in
  // the first case, so a listener still waiting for connections would fail the check below.
  f.io.run_for(std::chrono::seconds(2));
  EXPECT_TRUE(f.io.stopped());
  EXPECT_FALSE(f.run(get(*start->callbackPort, "/favicon.ico")));
}

TEST(PendingSignIns, AnAttemptLivesNineHundredSeconds) {
  Fixture f;
  auto service = f.build();
  auto start = f.run(start_login(service, StartLoginRequest{HarnessKind::ClaudeCode, {}, {}}));
  ASSERT_TRUE(start);
  // Moves the fixture's clock, so no real time passes. At exactly 900,000 ms the attempt is still
  // kept.
  f.now_ms += 900'000;
  auto kept = f.run(poll_login(service, start->loginId));
  ASSERT_TRUE(kept);
  EXPECT_EQ(kept->status, rpc_types::LoginStatus::pending);
  // One millisecond past the limit ends the attempt, which also shows that the poll just before
  // did not extend its life.
  f.now_ms += 1;
  EXPECT_EQ(to_string(f.run(poll_login(service, start->loginId)).error()),
            "This sign-in attempt expired — start again.");
}

}  // namespace
}  // namespace rovedizi::agent_accounts

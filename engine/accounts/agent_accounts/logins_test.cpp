#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>

#include <sys/socket.h>
#include <unistd.h>
#include <sstream>
#include <thread>

#include <openssl/sha.h>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/json/parse.hpp>
#include <boost/url/parse.hpp>

#include "engine/accounts/agent_accounts/accounts.h"
#include "engine/accounts/agent_accounts/logins/oauth_flows.h"
#include "engine/accounts/agent_accounts/logins/sign_in.h"
#include "engine/accounts/agent_accounts/stores/live_logins.h"
#include "engine/accounts/agent_accounts/stores/slots.h"
#include "engine/accounts/agent_accounts/test_fixture.h"
#include "harness/testing/live_run.h"
#include "util/http/client.h"

namespace rovedizi::agent_accounts {
namespace {

namespace asio = boost::asio;
namespace json = boost::json;
using proto::HarnessKind;
using testing::Fixture;
using util::http::testing::Route;

// A GET to the sign-in's loopback listener: status and body, or nothing when it closed.
asio::awaitable<std::optional<util::http::Response>> get(std::uint16_t port, std::string target,
                                                         std::string method = "GET") {
  util::http::Request request;
  request.method = method;
  request.url = "http://127.0.0.1:" + std::to_string(port) + target;
  request.no_proxy = true;
  request.max_redirects = 0;
  request.total_timeout = std::chrono::seconds(15);
  if (method == "POST") request.body = "";
  auto sending = util::http::send(std::move(request), {});
  auto reply = co_await std::move(sending);
  if (!reply) co_return std::nullopt;
  co_return std::move(*reply);
}

asio::awaitable<void> sleep_ms(int ms) {
  asio::steady_timer timer(co_await asio::this_coro::executor, std::chrono::milliseconds(ms));
  co_await timer.async_wait(asio::use_awaitable);
}

// Polls until the attempt is no longer pending (or the deadline passes).
asio::awaitable<std::expected<AgentLoginPoll, std::string>> poll_until_settled(
    AgentAccountsPtr service, std::string id, int limit_ms = 20'000) {
  for (int waited = 0;; waited += 50) {
    auto polling = poll_login(service, id);
    auto polled = co_await std::move(polling);
    if (!polled || polled->status != rpc_types::LoginStatus::pending || waited > limit_ms)
      co_return polled;
    co_await sleep_ms(50);
  }
}

// Polls until the attempt shows a message (the program may print its code a moment after the
// address the start waited for), or is no longer pending, or the deadline passes.
asio::awaitable<std::expected<AgentLoginPoll, std::string>> poll_until_message(
    AgentAccountsPtr service, std::string id, int limit_ms = 20'000) {
  for (int waited = 0;; waited += 50) {
    auto polling = poll_login(service, id);
    auto polled = co_await std::move(polling);
    if (!polled || polled->message || polled->status != rpc_types::LoginStatus::pending ||
        waited > limit_ms)
      co_return polled;
    co_await sleep_ms(50);
  }
}

std::string query(const std::string& url, const std::string& name) {
  return oauth::query_param(url, name).value_or("");
}

void claude_token_routes(Fixture& f) {
  f.fake.route(
      "/platform/v1/oauth/token",
      Route{200,
            R"({"access_token":"at-1","refresh_token":"rt-1","expires_in":28800,"scope":"a  b"})"});
  f.fake.route(
      "/api/oauth/profile",
      Route{
          200,
          R"({"account":{"uuid":"acc-uuid","email_address":"new@example.com","full_name":"New Person"},
                 "organization":{"uuid":"org-1","name":"Org","organization_type":"claude_pro"}})"});
}

TEST(ClaudeSignIn, LoopbackCallbackStrayRequestsThenTheCode) {
  Fixture f;
  claude_token_routes(f);
  auto service = f.build();
  auto start = f.run(start_login(service, StartLoginRequest{HarnessKind::ClaudeCode, {}, {}}));
  ASSERT_TRUE(start) << start.error();
  EXPECT_EQ(start->mode, rpc_types::LoginMode::browser);
  ASSERT_TRUE(start->callbackPort);
  const std::uint16_t port = *start->callbackPort;
  const std::string redirect = "http://localhost:" + std::to_string(port) + "/callback";
  const std::string state = query(start->url, "state");
  const std::string challenge = query(start->url, "code_challenge");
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
  EXPECT_EQ(state.size(), 43u);
  EXPECT_EQ(challenge.size(), 43u);

  auto favicon = f.run(get(port, "/favicon.ico"));
  ASSERT_TRUE(favicon);
  EXPECT_EQ(favicon->status, 404);
  auto stray = f.run(get(port, "/callback?state=other&code=x"));
  ASSERT_TRUE(stray);
  EXPECT_EQ(stray->status, 400);
  EXPECT_EQ(stray->body, "Unknown sign-in.");
  EXPECT_FALSE(f.run(get(port, "/callback?state=" + state + "&code=x", "POST")));
  EXPECT_EQ(f.run(poll_login(service, start->loginId))->status, rpc_types::LoginStatus::pending);

  auto done = f.run(get(port, "/callback?state=" + state + "&code=the-code"));
  ASSERT_TRUE(done);
  EXPECT_EQ(done->status, 302);
  EXPECT_EQ(done->header("location"),
            "https://platform.claude.com/oauth/code/success?app=claude-code");
  auto polled = f.run(poll_until_settled(service, start->loginId));
  ASSERT_TRUE(polled);
  EXPECT_EQ(polled->status, rpc_types::LoginStatus::done)
      << (polled->message ? *polled->message : "");
  // The token request proves the verifier behind the challenge.
  json::value body;
  for (const auto& r : f.fake.received())
    if (r.target == "/platform/v1/oauth/token") body = json::parse(r.body);
  ASSERT_TRUE(body.is_object());
  EXPECT_EQ(body.at("code"), "the-code");
  EXPECT_EQ(body.at("redirect_uri").as_string(), redirect);
  const std::string verifier(body.at("code_verifier").as_string());
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(verifier.data()), verifier.size(), digest);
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
  EXPECT_EQ(oauth_state.at("expiresAt"), Fixture::start_ms + 28'800'000);
  EXPECT_EQ(oauth_state.at("scopes").as_array().size(), 3u);
  EXPECT_EQ(oauth_state.at("subscriptionType"), "pro");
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
  auto page =
      f.run(get(*start->callbackPort, "/callback?state=" + state + "&code=&error=access_denied"));
  ASSERT_TRUE(page);
  EXPECT_EQ(page->status, 400);
  EXPECT_NE(page->body.find("Claude sign-in failed: access_denied"), std::string::npos);
  auto polled = f.run(poll_until_settled(service, start->loginId));
  ASSERT_TRUE(polled);
  EXPECT_EQ(polled->status, rpc_types::LoginStatus::error);
  EXPECT_EQ(polled->message, "Claude sign-in failed: access_denied");
  EXPECT_EQ(f.run(poll_login(service, start->loginId)).error(),
            "This sign-in attempt expired — start again.");
}

TEST(ClaudeSignIn, PastedCodeRefusalsAndExchange) {
  Fixture f;
  f.fake.route(
      "/console/v1/oauth/token",
      Route{
          200,
          R"({"access_token":"a","refresh_token":"r","account":{"email_address":"p@example.com"}})"});
  auto service = f.build();
  auto start = oauth::start_claude_paste_login(*service, nullptr);
  EXPECT_EQ(start.mode, rpc_types::LoginMode::paste_code);
  EXPECT_FALSE(start.callbackPort);
  EXPECT_TRUE(start.url.starts_with("https://claude.ai/oauth/authorize?code=true&"));
  EXPECT_NE(
      start.url.find("redirect_uri=https%3A%2F%2Fconsole.anthropic.com%2Foauth%2Fcode%2Fcallback"),
      std::string::npos);
  const std::string state = query(start.url, "state");
  EXPECT_EQ(f.run(poll_login(service, start.loginId))->status, rpc_types::LoginStatus::pending);
  EXPECT_EQ(f.run(complete_login(service, "unknown", "x")).error(),
            "This sign-in attempt expired — start again.");
  EXPECT_EQ(f.run(complete_login(service, start.loginId, "code#other")).error(),
            "That code belongs to a different sign-in — start again.");
  EXPECT_EQ(f.run(complete_login(service, start.loginId, "  #" + state + " ")).error(),
            "That code looks empty — paste the whole code.");
  auto listed = f.run(complete_login(service, start.loginId, " pasted#" + state + "\n"));
  ASSERT_TRUE(listed) << listed.error();
  ASSERT_FALSE(listed->accounts.empty());
  EXPECT_EQ(listed->accounts[0].email, "p@example.com");
  EXPECT_EQ(listed->accounts[0].id, stores::slot_id(HarnessKind::ClaudeCode, "p@example.com"));
  for (const auto& r : f.fake.received()) {
    if (r.target == "/console/v1/oauth/token") {
      EXPECT_EQ(json::parse(r.body).at("code"), "pasted");
    }
  }
  EXPECT_EQ(f.run(complete_login(service, start.loginId, "pasted#" + state)).error(),
            "This sign-in attempt expired — start again.");
}

// A listener the test holds, standing for a program outside the engine holding the port.
struct HeldPort {
  HeldPort() {
    fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    ::listen(fd, 1);
    socklen_t len = sizeof addr;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
    port = ntohs(addr.sin_port);
  }
  ~HeldPort() { ::close(fd); }
  int fd = -1;
  std::uint16_t port = 0;
};

std::uint16_t free_port() {
  HeldPort held;
  return held.port;
}

TEST(ChatGptSignIn, PortHeldOutsideIsRefused) {
  Fixture f;
  HeldPort held;
  auto settings = f.settings_for(f.fake.base());
  settings.chatgpt_callback_port = held.port;
  f.service = build_agent_accounts(f.io.get_executor(), f.data, f.env(), nullptr, settings);
  auto start = f.run(start_login(f.service, StartLoginRequest{HarnessKind::Opencode, {}, {}}));
  ASSERT_FALSE(start);
  EXPECT_EQ(start.error(), "Port " + std::to_string(held.port) +
                               " is in use — another ChatGPT sign-in (codex login, OpenCode or Pi) "
                               "is running. Finish or cancel it, then try again.");
  EXPECT_TRUE(f.service->pending().ids().empty());
}

TEST(ChatGptSignIn, SignsPiInAndMasksSecretsOnTheFailurePage) {
  Fixture f;
  json::object claims{{"https://api.openai.com/auth", json::object{{"chatgpt_account_id", "acc-9"},
                                                                   {"chatgpt_plan_type", "plus"}}},
                      {"email", "pi@example.com"}};
  const std::string id_token = testing::jwt(claims);
  f.fake.route(
      "/openai/oauth/token",
      Route{
          200,
          R"({"access_token":"acc-tok","refresh_token":"ref-tok","expires_in":864000,"id_token":")" +
              id_token + "\"}"});
  auto settings = f.settings_for(f.fake.base());
  settings.chatgpt_callback_port = free_port();
  f.service = build_agent_accounts(f.io.get_executor(), f.data, f.env(), nullptr, settings);
  auto start = f.run(start_login(f.service, StartLoginRequest{HarnessKind::Pi, {}, {}}));
  ASSERT_TRUE(start) << start.error();
  EXPECT_EQ(start->callbackPort, settings.chatgpt_callback_port);
  EXPECT_TRUE(
      start->url.starts_with(f.fake.base() + "/openai/oauth/authorize?response_type=code&"));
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
  EXPECT_EQ(pi.at("openai-codex").at("expires"), Fixture::start_ms + 864'000'000);
  for (const auto& r : f.fake.received()) {
    if (r.target == "/openai/oauth/token") {
      EXPECT_NE(r.body.find("redirect_uri=http%3A%2F%2Flocalhost%3A"), std::string::npos) << r.body;
    }
  }

  // A failure text carrying a credential is masked on the page the browser shows.
  auto again = f.run(start_login(f.service, StartLoginRequest{HarnessKind::Opencode, {}, {}}));
  ASSERT_TRUE(again) << again.error();
  const std::string state2 = query(again->url, "state");
  auto failed =
      f.run(get(*again->callbackPort, "/auth/callback?state=" + state2 +
                                          "&error_description=Bearer%20sk-live-secret-123456789"));
  ASSERT_TRUE(failed);
  EXPECT_EQ(failed->status, 400);
  EXPECT_EQ(failed->body.find("sk-live-secret-123456789"), std::string::npos) << failed->body;
  EXPECT_NE(failed->body.find("[redacted]"), std::string::npos) << failed->body;
}

TEST(GithubDeviceSignIn, ShowsTheCodeAndReportsADecline) {
  Fixture f;
  f.fake.route(
      "/github/login/device/code",
      Route{
          200,
          R"({"device_code":"dev-1","user_code":"ABCD-1234","verification_uri":"https://github.com/login/device","interval":0})"});
  f.fake.route("/github/login/oauth/access_token", Route{200, R"({"error":"access_denied"})"});
  auto service = f.build();
  auto start =
      f.run(start_login(service, StartLoginRequest{HarnessKind::Opencode, "github-copilot", {}}));
  ASSERT_TRUE(start) << start.error();
  EXPECT_EQ(start->url, "https://github.com/login/device");
  EXPECT_FALSE(start->callbackPort);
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

TEST(SignIns, RefusalsOfProvidersTheEngineDoesNotAdd) {
  Fixture f;
  auto service = f.build();
  EXPECT_EQ(
      f.run(start_login(service, StartLoginRequest{HarnessKind::Pi, "anthropic", {}})).error(),
      "Claude logins for Pi stay with pi's own /login — rovedizi only mints Claude Code logins for "
      "Claude Code.");
  EXPECT_EQ(
      f.run(start_login(service, StartLoginRequest{HarnessKind::Opencode, "xai", {}})).error(),
      "rovedizi can't add a xai login for opencode — sign in with `opencode` itself.");
  EXPECT_EQ(f.run(start_login(service, StartLoginRequest{HarnessKind::Mock, {}, {}})).error(),
            "agent logins are not supported for Mock");
  cancel_login(*service, "no-such-login");  // harmless
}

TEST(SignInRelay, ReplaysTheCallbackForTheRegisteredDeviceOnly) {
  Fixture f;
  util::http::testing::HttpServer listener;
  Route redirect{302, ""};
  redirect.headers = {"LOCATION: /done"};
  listener.route("/auth/callback?code=x&state=y", redirect);
  auto service = f.build();
  const std::uint16_t port = static_cast<std::uint16_t>(std::stoi(listener.base().substr(17)));
  service->relay().register_login("login-1", port, "device-a");
  auto relayed =
      f.run(relay_login_callback(service, "login-1", "device-a", "/auth/callback?code=x&state=y"));
  ASSERT_TRUE(relayed) << relayed.error();
  EXPECT_EQ(relayed->status, 302);
  EXPECT_EQ(relayed->location, "/done");
  EXPECT_EQ(listener.requests().back(), "/auth/callback?code=x&state=y");
  EXPECT_EQ(f.run(relay_login_callback(service, "login-1", std::nullopt, "/x")).error(),
            "this sign-in callback belongs to another device");
  EXPECT_EQ(f.run(relay_login_callback(service, "login-2", "device-a", "/x")).error(),
            "no sign-in is waiting for this callback");
  for (std::string bad : {std::string(), std::string("x"), std::string("/a b"),
                          std::string("/a\tb"), "/" + std::string(8192, 'a')})
    EXPECT_EQ(f.run(relay_login_callback(service, "login-1", "device-a", bad)).error(),
              "not a sign-in callback path");
  EXPECT_TRUE(
      f.run(relay_login_callback(service, "login-1", "device-a", "/" + std::string(8191, 'a'))));
}

// A stand-in for `codex login`: prints its sign-in URL, leaves a child of its own in the group
// (as npm's node launcher leaves the native program), and writes auth.json when told to.
std::filesystem::path write_codex_stand_in(const std::filesystem::path& dir) {
  const auto script = dir / "codex";
  testing::write_file(
      script,
      "#!/bin/sh\n"
      "echo \"Starting local login server on http://localhost:1455.\"\n"
      "echo \"If your browser did not open, navigate to this URL to authenticate:\"\n"
      "printf "
      "'\\033[94mhttps://auth.openai.com/oauth/"
      "authorize?response_type=code&redirect_uri=http%%3A%%2F%%2F127.0.0.1%%3A1455%%2Fauth%%"
      "2Fcallback&state=s\\033[0m.\\n'\n"
      "sleep 300 &\n"
      "echo $! > \"$CODEX_HOME/child.pid\"\n"
      "while [ ! -f \"$CODEX_HOME/go\" ]; do sleep 0.05; done\n"
      "cp \"$CODEX_HOME/go\" \"$CODEX_HOME/auth.json\"\n"
      "sleep 300\n");
  std::filesystem::permissions(script, std::filesystem::perms::owner_all);
  return script;
}

// Running, not a zombie waiting for its reaper.
bool alive(pid_t pid) {
  if (::kill(pid, 0) != 0) return false;
  auto stat = testing::read_file("/proc/" + std::to_string(pid) + "/stat");
  auto close = stat.rfind(')');
  return close != std::string::npos && close + 2 < stat.size() && stat[close + 2] != 'Z';
}

// Runs the engine's loop until `done` holds, or about four seconds.
template <class F>
bool eventually(Fixture& f, F done) {
  for (int i = 0; i < 200; ++i) {
    if (done()) return true;
    f.io.restart();
    f.io.run_for(std::chrono::milliseconds(20));
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return done();
}

TEST(ProgramSignIn, CodexLoginImportsTheNewLoginAndCancelEndsTheWholeGroup) {
  Fixture f;
  const auto bin = f.root / "bin";
  ::setenv("CODEX_EXECUTABLE", write_codex_stand_in(bin).c_str(), 1);
  ::setenv("ROVEDIZI_NO_LOGIN_SHELL", "1", 1);  // the stand-in needs no login-shell PATH
  auto service = f.build();
  auto start = f.run(start_login(service, StartLoginRequest{HarnessKind::Codex, {}, {}}));
  ASSERT_TRUE(start) << start.error();
  EXPECT_EQ(start->url,
            "https://auth.openai.com/oauth/"
            "authorize?response_type=code&redirect_uri=http%3A%2F%2F127.0.0.1%3A1455%2Fauth%"
            "2Fcallback&state=s");
  EXPECT_EQ(start->callbackPort, 1455);
  const auto home = f.data / "agent-accounts" / (".login-" + start->loginId);
  EXPECT_EQ(testing::mode_of(home), 0700u);
  // The finished sign-in: auth.json in the sign-in home is imported and made live.
  json::object auth{
      {"tokens", json::object{{"id_token", testing::codex_id_token("n@example.com", "plus")}}}};
  testing::write_file(home / "go", util::json_compact(auth));
  auto polled = f.run(poll_until_settled(service, start->loginId));
  ASSERT_TRUE(polled) << polled.error();
  EXPECT_EQ(polled->status, rpc_types::LoginStatus::done);
  EXPECT_TRUE(stores::load_slot(f.data, HarnessKind::Codex,
                                stores::slot_id(HarnessKind::Codex, "user-1::acct-1")));
  EXPECT_EQ(json::parse(testing::read_file(f.home / ".codex" / "auth.json")), json::value(auth));
  EXPECT_TRUE(eventually(f, [&] { return !std::filesystem::exists(home); }));

  // A second sign-in, cancelled: the program and the child it left are both gone.
  auto second = f.run(start_login(service, StartLoginRequest{HarnessKind::Codex, {}, {}}));
  ASSERT_TRUE(second);
  const auto home2 = f.data / "agent-accounts" / (".login-" + second->loginId);
  pid_t child = 0;
  for (int i = 0; i < 100 && !child; ++i) {
    auto text = testing::read_file(home2 / "child.pid");
    if (!text.empty()) child = std::stoi(text);
    if (!child) {
      f.io.restart();
      f.io.run_for(std::chrono::milliseconds(20));
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  }
  ASSERT_GT(child, 0);
  EXPECT_TRUE(alive(child));
  cancel_login(*service, second->loginId);
  EXPECT_TRUE(eventually(f, [&] { return !alive(child); }));
  EXPECT_TRUE(eventually(f, [&] { return !std::filesystem::exists(home2); }));
  ::unsetenv("CODEX_EXECUTABLE");
}

}  // namespace
}  // namespace rovedizi::agent_accounts

namespace rovedizi::agent_accounts {
namespace {

TEST(ClaudeSignIn, CancellingEndsTheListenerTask) {
  Fixture f;
  auto service = f.build();
  auto start = f.run(start_login(service, StartLoginRequest{HarnessKind::ClaudeCode, {}, {}}));
  ASSERT_TRUE(start);
  cancel_login(*service, start->loginId);
  f.io.restart();
  f.io.run_for(std::chrono::seconds(2));
  EXPECT_TRUE(f.io.stopped());
  EXPECT_FALSE(f.run(get(*start->callbackPort, "/favicon.ico")));
}

}  // namespace
}  // namespace rovedizi::agent_accounts

namespace rovedizi::agent_accounts {
namespace {

TEST(ProgramSignIn, HermesShowsItsCodeAndFinishesInItsOwnStore) {
  Fixture f;
  ::setenv("ROVEDIZI_NO_LOGIN_SHELL", "1", 1);
  const auto script = f.root / "bin" / "hermes";
  testing::write_file(script,
                      "#!/bin/sh\n"
                      "mkdir -p \"$HERMES_HOME\"\n"
                      "echo \"$@ $HERMES_SHARED_AUTH_DIR\" > \"$HERMES_HOME/args\"\n"
                      "echo \"Open https://portal.nousresearch.com/device/verify to sign in\"\n"
                      "echo \"Your code:\"\n"
                      "echo \"  WXYZ-1234\"\n"
                      "while [ ! -f \"$HERMES_HOME/go\" ]; do sleep 0.05; done\n"
                      "exit 0\n");
  std::filesystem::permissions(script, std::filesystem::perms::owner_all);
  f.vars["HERMES_EXECUTABLE"] = script.string();
  auto service = f.build();
  auto start = f.run(start_login(service, StartLoginRequest{HarnessKind::Hermes, "nous", {}}));
  ASSERT_TRUE(start) << start.error();
  EXPECT_EQ(start->url, "https://portal.nousresearch.com/device/verify");
  const auto home = f.data / "agent-accounts" / (".login-" + start->loginId);
  auto polled = f.run(poll_until_message(service, start->loginId));
  ASSERT_TRUE(polled);
  EXPECT_EQ(polled->message, "Enter the code WXYZ-1234 when asked.");
  EXPECT_EQ(testing::read_file(f.home / ".hermes" / "args"),
            "auth add nous --type oauth --no-browser " + (home / "shared").string() + "\n");
  testing::write_file(f.home / ".hermes" / "go", "");
  auto done = f.run(poll_until_settled(service, start->loginId));
  ASSERT_TRUE(done);
  EXPECT_EQ(done->status, rpc_types::LoginStatus::done);
  EXPECT_EQ(
      f.run(start_login(service, StartLoginRequest{HarnessKind::Hermes, "anthropic", {}})).error(),
      "rovedizi can't add a anthropic login for hermes — sign in with `hermes` itself.");
}

}  // namespace
}  // namespace rovedizi::agent_accounts

namespace rovedizi::agent_accounts {
namespace {

// A stand-in for the Cursor shim's sign-in mode: its arguments, an "auth-url" line, then the
// minted key in the store path once told to (or, by its first argument, other endings).
std::filesystem::path write_cursor_shim(const std::filesystem::path& dir) {
  const auto script = dir / "cursor-shim";
  testing::write_file(
      script,
      "#!/bin/sh\n"
      "home=$(dirname \"$2\")\n"
      "echo \"$@\" > \"$home/args\"\n"
      "echo '{\"ev\":\"auth-url\",\"url\":\"https://cursor.com/loginDeepControl?"
      "challenge=c&uuid=u\"}'\n"
      "[ -f \"$home/../quit\" ] && exit 0\n"
      "[ -f \"$home/../fail\" ] && { echo '{\"ev\":\"fatal\",\"message\":"
      "\"cursor login failed: sk-ant-api03-secretsecretsecret\"}'; exit 1; }\n"
      "while [ ! -f \"$home/go\" ]; do sleep 0.05; done\n"
      "printf '{\"apiKey\":\"key_cursor_1\",\"email\":\"c@example.com\"}' > \"$2\"\n"
      "echo '{\"ev\":\"logged-in\",\"email\":\"c@example.com\"}'\n");
  std::filesystem::permissions(script, std::filesystem::perms::owner_all);
  return script;
}

TEST(ProgramSignIn, CursorThroughItsShimImportsTheMintedKey) {
  Fixture f;
  ::setenv("ROVEDIZI_NO_LOGIN_SHELL", "1", 1);
  f.vars["CURSOR_SDK_SHIM_EXECUTABLE"] = write_cursor_shim(f.root / "bin").string();
  auto service = f.build();
  auto start = f.run(start_login(service, StartLoginRequest{HarnessKind::Cursor, {}, {}}));
  ASSERT_TRUE(start) << start.error();
  EXPECT_EQ(start->url, "https://cursor.com/loginDeepControl?challenge=c&uuid=u");
  EXPECT_FALSE(start->callbackPort);
  const auto home = f.data / "agent-accounts" / (".login-" + start->loginId);
  EXPECT_EQ(testing::read_file(home / "args"), "login " + (home / "auth.json").string() + "\n");
  testing::write_file(home / "go", "");
  auto polled = f.run(poll_until_settled(service, start->loginId));
  ASSERT_TRUE(polled) << polled.error();
  EXPECT_EQ(polled->status, rpc_types::LoginStatus::done);
  EXPECT_TRUE(stores::load_slot(f.data, HarnessKind::Cursor,
                                stores::slot_id(HarnessKind::Cursor, "c@example.com")));
  EXPECT_EQ(json::parse(testing::read_file(f.home / ".cursor" / "sdk" / "auth.json")),
            json::parse(R"({"apiKey":"key_cursor_1","email":"c@example.com"})"));
  EXPECT_TRUE(eventually(f, [&] { return !std::filesystem::exists(home); }));

  // A shim that ends without a key, and one that reports a failure (its secret masked).
  testing::write_file(f.data / "agent-accounts" / "quit", "");
  auto quit = f.run(start_login(service, StartLoginRequest{HarnessKind::Cursor, {}, {}}));
  ASSERT_TRUE(quit);
  auto ended = f.run(poll_until_settled(service, quit->loginId));
  ASSERT_TRUE(ended);
  EXPECT_EQ(ended->status, rpc_types::LoginStatus::error);
  EXPECT_EQ(ended->message, "The sign-in finished without credentials.");
  EXPECT_TRUE(eventually(f, [&] {
    return !std::filesystem::exists(f.data / "agent-accounts" / (".login-" + quit->loginId));
  }));
  std::filesystem::remove(f.data / "agent-accounts" / "quit");
  testing::write_file(f.data / "agent-accounts" / "fail", "");
  auto fail = f.run(start_login(service, StartLoginRequest{HarnessKind::Cursor, {}, {}}));
  ASSERT_TRUE(fail);
  auto failed = f.run(poll_until_settled(service, fail->loginId));
  ASSERT_TRUE(failed);
  EXPECT_EQ(failed->status, rpc_types::LoginStatus::error);
  ASSERT_TRUE(failed->message);
  EXPECT_TRUE(failed->message->starts_with("cursor login failed: ")) << *failed->message;
  EXPECT_EQ(failed->message->find("secretsecret"), std::string::npos) << *failed->message;
}

}  // namespace
}  // namespace rovedizi::agent_accounts

namespace rovedizi::agent_accounts {
namespace {

std::string sign_in_agent() {
  return (std::filesystem::path(ROVEDIZI_SOURCE_DIR) / "tests/fakes/acp_sign_in_agent.py").string();
}

std::vector<json::object> agent_log(const std::filesystem::path& file) {
  std::vector<json::object> out;
  std::istringstream in(testing::read_file(file));
  for (std::string line; std::getline(in, line);)
    if (!line.empty()) out.push_back(json::parse(line).as_object());
  return out;
}

TEST(AcpSignIn, DevinFindsItsRecordedLinkAndFilesTheSavedCredentials) {
  Fixture f;
  ::setenv("ROVEDIZI_NO_LOGIN_SHELL", "1", 1);
  const auto log = f.root / "devin.log";
  f.vars["DEVIN_EXECUTABLE"] = sign_in_agent();
  // The agent's environment comes from the engine's own plus the sign-in's.
  ::setenv("SIGN_IN_LOG", log.c_str(), 1);
  ::setenv("SIGN_IN_METHODS", "devin-browser", 1);
  // A link with an explicit port is no Devin sign-in page; the browser's link is.
  ::setenv("SIGN_IN_LINKS", "out:https://app.devin.ai:8443/auth/cli/x", 1);
  ::setenv("SIGN_IN_BROWSER_URL",
           "https://app.devin.ai/auth/cli/abc?redirect_uri=http%3A%2F%2F127.0.0.1%3A5678%2Fcb", 1);
  ::setenv("SIGN_IN_GO", (f.root / "go").c_str(), 1);
  ::setenv("SIGN_IN_WRITE_FILE", "$XDG_DATA_HOME/devin/credentials.toml", 1);
  ::setenv("SIGN_IN_WRITE_TEXT", "windsurf_api_key = \"wk-devin-1234\"\n", 1);
  auto service = f.build();
  auto start = f.run(start_login(service, StartLoginRequest{HarnessKind::Devin, {}, "device-b"}));
  ASSERT_TRUE(start) << start.error();
  EXPECT_EQ(start->url, "");
  EXPECT_FALSE(start->callbackPort);
  const auto home = f.data / "agent-accounts" / (".login-" + start->loginId);
  EXPECT_EQ(testing::mode_of(home / "data"), 0700u);
  EXPECT_EQ(testing::mode_of(home / "browser-url"), 0600u);
  // Pending with the browser's link (found by the watcher) and its loopback port, which the
  // requesting device may now relay to.
  std::optional<AgentLoginPoll> seen;
  EXPECT_TRUE(eventually(f, [&] {
    auto polled = f.run(poll_login(service, start->loginId));
    if (polled && polled->url) seen = *polled;
    return seen.has_value();
  }));
  ASSERT_TRUE(seen);
  EXPECT_EQ(seen->status, rpc_types::LoginStatus::pending);
  EXPECT_EQ(seen->url,
            "https://app.devin.ai/auth/cli/abc?redirect_uri=http%3A%2F%2F127.0.0.1%3A5678%2Fcb");
  EXPECT_EQ(seen->callbackPort, 5678);
  EXPECT_TRUE(service->relay().contains(start->loginId));
  testing::write_file(f.root / "go", "");
  auto done = f.run(poll_until_settled(service, start->loginId));
  ASSERT_TRUE(done) << done.error();
  EXPECT_EQ(done->status, rpc_types::LoginStatus::done) << done->message.value_or("");
  EXPECT_EQ(
      stores::toml_to_json(testing::read_file(f.home / ".local/share/devin/credentials.toml")),
      stores::toml_to_json("windsurf_api_key = \"wk-devin-1234\"\n"));
  EXPECT_FALSE(std::filesystem::exists(home));
  auto entries = agent_log(log);
  ASSERT_FALSE(entries.empty());
  const auto& env = entries.front().at("env").as_object();
  EXPECT_EQ(env.at("XDG_DATA_HOME"), json::value((home / "data").string()));
  EXPECT_EQ(env.at("BROWSER"),
            json::value((f.data / "agent-accounts" / ".record-browser").string()));
  EXPECT_EQ(entries.front().at("cwd"), json::value(f.home.string()));
  EXPECT_EQ(entries.front().at("args"), json::parse(R"(["acp"])"));

  // Success without saved credentials fails, and the home still goes.
  ::unsetenv("SIGN_IN_WRITE_FILE");
  auto again = f.run(start_login(service, StartLoginRequest{HarnessKind::Devin, {}, {}}));
  ASSERT_TRUE(again);
  auto empty = f.run(poll_until_settled(service, again->loginId));
  ASSERT_TRUE(empty);
  EXPECT_EQ(empty->message, "Devin reported a successful sign-in, but saved no credentials.");
  EXPECT_FALSE(std::filesystem::exists(f.data / "agent-accounts" / (".login-" + again->loginId)));

  // Cancelled while the agent waits: the agent goes with its group.
  std::filesystem::remove(f.root / "go");
  const auto pid_file = f.root / "agent.pid";
  ::setenv("SIGN_IN_CHILD_PID", pid_file.c_str(), 1);
  auto waiting = f.run(start_login(service, StartLoginRequest{HarnessKind::Devin, {}, {}}));
  ASSERT_TRUE(waiting);
  EXPECT_TRUE(eventually(f, [&] { return !testing::read_file(pid_file).empty(); }));
  const pid_t child = std::stoi(testing::read_file(pid_file));
  EXPECT_TRUE(alive(child));
  cancel_login(*service, waiting->loginId);
  EXPECT_TRUE(eventually(f, [&] { return !alive(child); }));
  for (const char* name : {"SIGN_IN_LOG", "SIGN_IN_METHODS", "SIGN_IN_LINKS", "SIGN_IN_BROWSER_URL",
                           "SIGN_IN_GO", "SIGN_IN_WRITE_TEXT", "SIGN_IN_CHILD_PID"})
    ::unsetenv(name);
}

TEST(AcpSignIn, DevinUrlTest) {
  struct Case {
    const char* url;
    bool ok;
  };
  const Case cases[] = {
      {"https://app.devin.ai/auth/cli/x", true},
      {"  https://windsurf.com/editor/signin  ", true},
      {"https://codeium.com/editor/signin/more?x=1", true},
      {"https://windsurf.com/editor/signinx", false},
      {"https://app.devin.ai/auth/cli", false},
      {"https://app.devin.ai:443/auth/cli/x", false},
      {"https://user@app.devin.ai/auth/cli/x", false},
      {"http://app.devin.ai/auth/cli/x", false},
      {"https://devin.ai.example.com/auth/cli/x", false},
      {"https://app.devin.ai/auth/cli/x?redirect_uri=http%3A%2F%2Flocalhost%2Fcb", false},
      {"https://app.devin.ai/auth/cli/x?redirect_uri=http%3A%2F%2F%5B%3A%3A1%5D%3A9%2Fcb", true},
      {"https://app.devin.ai/auth/cli/x?redirect_uri=https%3A%2F%2Flocalhost%3A9%2Fcb", false},
      {"https://app.devin.ai/auth/cli/x?redirect_uri=http%3A%2F%2Fevil.com%3A9%2Fcb", false},
  };
  for (const auto& c : cases) EXPECT_EQ(is_sign_in_url(c.url), c.ok) << c.url;
}

TEST(AcpSignIn, AntigravityPublishesItsFirstLinkAndChecksTheSavedLogin) {
  Fixture f;
  ::setenv("ROVEDIZI_NO_LOGIN_SHELL", "1", 1);
  const auto log = f.root / "agy.log";
  f.vars["ANTIGRAVITY_ACP_EXECUTABLE"] = sign_in_agent();
  ::setenv("SIGN_IN_LOG", log.c_str(), 1);
  ::setenv("SIGN_IN_LINKS", "err:https://accounts.example/first);out:https://accounts.example/2",
           1);
  ::setenv("SIGN_IN_GO", (f.root / "go").c_str(), 1);
  ::setenv("SIGN_IN_WRITE_FILE", "$GEMINI_HOME/antigravity-acp/acp_token.json", 1);
  auto service = f.build();
  auto start = f.run(start_login(service, StartLoginRequest{HarnessKind::Antigravity, {}, {}}));
  ASSERT_TRUE(start) << start.error();
  std::optional<std::string> url;
  EXPECT_TRUE(eventually(f, [&] {
    auto polled = f.run(poll_login(service, start->loginId));
    if (polled && polled->url) url = polled->url;
    return url.has_value();
  }));
  EXPECT_EQ(url, "https://accounts.example/first");
  testing::write_file(f.root / "go", "");
  auto done = f.run(poll_until_settled(service, start->loginId));
  ASSERT_TRUE(done) << done.error();
  EXPECT_EQ(done->status, rpc_types::LoginStatus::done) << done->message.value_or("");
  auto entries = agent_log(log);
  ASSERT_FALSE(entries.empty());
  EXPECT_EQ(entries.front().at("env").at("GEMINI_HOME"),
            json::value((f.home / ".gemini").string()));
  EXPECT_EQ(entries.front().at("env").at("BROWSER"),
            json::value((f.data / "agent-accounts" / ".noop-browser").string()));
  for (const auto& e : entries) {
    if (e.contains("method") && e.at("method") == "authenticate") {
      EXPECT_EQ(e.at("params"), json::parse(R"({"methodId":"oauth-personal"})"));
    }
  }

  // A configured business sign-in whose token file never appears: the success is refused.
  ::unsetenv("SIGN_IN_WRITE_FILE");
  ::setenv("SIGN_IN_METHODS", "oauth-personal,oauth-business", 1);
  testing::write_file(f.home / ".gemini" / "antigravity-acp" / "settings.json",
                      "# business login\nauth: {\n  type: oauth-business\n}\n");
  auto business = f.run(start_login(service, StartLoginRequest{HarnessKind::Antigravity, {}, {}}));
  ASSERT_TRUE(business);
  auto refused = f.run(poll_until_settled(service, business->loginId));
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->message.value_or(""),
            "Antigravity reported a successful sign-in, but no login was saved in " +
                (f.home / ".gemini" / "antigravity-acp").string() + ".");
  // Settings the server does not offer: nothing is asked of it.
  ::setenv("SIGN_IN_METHODS", "oauth-personal", 1);
  auto unoffered = f.run(start_login(service, StartLoginRequest{HarnessKind::Antigravity, {}, {}}));
  ASSERT_TRUE(unoffered);
  auto unadvertised = f.run(poll_until_settled(service, unoffered->loginId));
  ASSERT_TRUE(unadvertised);
  EXPECT_EQ(unadvertised->message.value_or(""),
            "harness protocol error: Antigravity's configured auth method oauth-business is not "
            "advertised by the server; available methods: oauth-personal");
  for (const char* name : {"SIGN_IN_LOG", "SIGN_IN_METHODS", "SIGN_IN_LINKS", "SIGN_IN_GO"})
    ::unsetenv(name);
}

}  // namespace
}  // namespace rovedizi::agent_accounts

namespace rovedizi::agent_accounts {
namespace {

// The Cloud connect's completion as a test sees it: the auth.json it got, and its answer.
struct Completion {
  std::shared_ptr<std::optional<json::object>> got =
      std::make_shared<std::optional<json::object>>();
  CodexLoginCompletion step() const {
    auto out = got;
    return [out](json::object auth) -> asio::awaitable<std::expected<void, std::string>> {
      *out = std::move(auth);
      co_return std::expected<void, std::string>{};
    };
  }
};

TEST(CloudConnect, CodexLoginEndsInTheCompletionAndLeavesNoHome) {
  Fixture f;
  const auto bin = f.root / "bin";
  ::setenv("CODEX_EXECUTABLE", write_codex_stand_in(bin).c_str(), 1);
  ::setenv("ROVEDIZI_NO_LOGIN_SHELL", "1", 1);
  auto service = f.build();
  Completion completion;
  EXPECT_EQ(f.run(codex_cli_login(completion.step(), service, HarnessKind::Grok)).error(),
            "Grok sign-ins can't be connected to Cloud");
  auto start = f.run(codex_cli_login(completion.step(), service, HarnessKind::Codex));
  ASSERT_TRUE(start) << start.error();
  EXPECT_EQ(start->callbackPort, 1455);
  EXPECT_TRUE(start->url.starts_with("https://auth.openai.com/oauth/authorize?"));
  const auto home = f.data / "agent-accounts" / (".login-" + start->loginId);
  // Tokens without a refresh token are not finished yet. (Written here: the stand-in, never
  // told to go, writes nothing.)
  json::object partial{{"tokens", json::object{{"id_token", "i"}, {"access_token", "a"}}}};
  testing::write_file(home / "auth.json", util::json_compact(partial));
  auto pending = f.run(poll_login(service, start->loginId));
  ASSERT_TRUE(pending);
  EXPECT_EQ(pending->status, rpc_types::LoginStatus::pending);
  json::object full{
      {"tokens", json::object{{"id_token", "i"}, {"access_token", "a"}, {"refresh_token", "r"}}}};
  testing::write_file(home / "auth.json", util::json_compact(full));
  auto done = f.run(poll_until_settled(service, start->loginId, 30'000));
  ASSERT_TRUE(done) << done.error();
  EXPECT_EQ(done->status, rpc_types::LoginStatus::done) << done->message.value_or("");
  ASSERT_TRUE(*completion.got);
  EXPECT_EQ(**completion.got, full);
  EXPECT_TRUE(eventually(f, [&] { return !std::filesystem::exists(home); }));
  ::unsetenv("CODEX_EXECUTABLE");
}

TEST(CloudConnect, ProgramEndingsAndTheApiKeyLogin) {
  Fixture f;
  ::setenv("ROVEDIZI_NO_LOGIN_SHELL", "1", 1);
  const auto script = f.root / "bin" / "codex";
  struct Case {
    const char* body;
    std::string error;
  };
  const Case cases[] = {
      {"exit 0\n", "The sign-in finished without credentials."},
      {"echo starting\necho 'token sk-ant-api03-secretsecretsecret expired'\nexit 1\n",
       "token sk-ant-api03-***** expired"},
      {"exit 1\n", "sign-in failed"},
  };
  auto service = f.build();
  Completion completion;
  for (const auto& c : cases) {
    testing::write_file(script, std::string("#!/bin/sh\n") + c.body);
    std::filesystem::permissions(script, std::filesystem::perms::owner_all);
    ::setenv("CODEX_EXECUTABLE", script.c_str(), 1);
    auto start = f.run(codex_cli_login(completion.step(), service, HarnessKind::Codex));
    ASSERT_FALSE(start) << c.body;
    if (c.error.find("*****") != std::string::npos) {
      EXPECT_EQ(start.error().find("secretsecret"), std::string::npos) << start.error();
    } else {
      EXPECT_EQ(start.error(), c.error) << c.body;
    }
  }
  // An API-key login cannot be refreshed by Cloud.
  testing::write_file(script,
                      "#!/bin/sh\necho https://auth.openai.com/oauth/authorize?x=1\n"
                      "printf '{\"OPENAI_API_KEY\":\"sk-1\"}' > \"$CODEX_HOME/auth.json\"\n"
                      "sleep 300\n");
  auto start = f.run(codex_cli_login(completion.step(), service, HarnessKind::Codex));
  ASSERT_TRUE(start) << start.error();
  auto refused = f.run(poll_until_settled(service, start->loginId));
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->message,
            "Codex signed in with an API key, which Cloud can't refresh — sign in with ChatGPT, "
            "or save the key as an OpenAI API key instead.");
  EXPECT_FALSE(*completion.got);
  EXPECT_TRUE(eventually(f, [&] {
    for (const auto& e : std::filesystem::directory_iterator(f.data / "agent-accounts"))
      if (e.path().filename().string().starts_with(".login-")) return false;
    return true;
  }));
  ::unsetenv("CODEX_EXECUTABLE");
}

}  // namespace
}  // namespace rovedizi::agent_accounts

namespace rovedizi::agent_accounts {
namespace {

// True when nothing listens on 127.0.0.1:port (a bind succeeds).
bool port_free(std::uint16_t port) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  int on = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  const bool free = ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  ::close(fd);
  return free;
}

// The real `codex login` (npm's node launcher and its native program) in a private home: its
// URL and port, the import of the login it writes, and the port free again afterwards, also
// after a cancel.
TEST(RealCodex, SignsInThroughItsOwnLoginAndFreesItsPort) {
  std::string why;
  auto codex =
      harness::testing::npm_install(ROVEDIZI_NPM_CODEX_DIR, "@openai/codex@0.177.3", "codex", why);
  if (!codex) GTEST_SKIP() << "codex is not installable here: " << why;
  if (!port_free(1455)) GTEST_SKIP() << "port 1455 is in use by another test";
  Fixture f;
  ::setenv("CODEX_EXECUTABLE", codex->c_str(), 1);
  ::setenv("ROVEDIZI_NO_LOGIN_SHELL", "1", 1);
  auto service = f.build();
  auto start = f.run(start_login(service, StartLoginRequest{HarnessKind::Codex, {}, {}}));
  ASSERT_TRUE(start) << start.error();
  auto url = boost::urls::parse_absolute_uri(start->url);
  ASSERT_TRUE(url) << start->url;
  EXPECT_EQ(url->host(), "auth.openai.com") << start->url;
  EXPECT_EQ(start->callbackPort, 1455) << start->url;
  EXPECT_FALSE(port_free(1455));
  const auto home = f.data / "agent-accounts" / (".login-" + start->loginId);
  EXPECT_EQ(testing::mode_of(home), 0700u);
  // The finished sign-in, as codex writes it.
  json::object auth{
      {"OPENAI_API_KEY", nullptr},
      {"tokens", json::object{{"id_token", testing::codex_id_token("r@example.com", "plus")},
                              {"access_token", "at"},
                              {"refresh_token", "rt"},
                              {"account_id", "acct-1"}}},
      {"last_refresh", "2026-12-17T00:00:00Z"}};
  testing::write_file(home / "auth.json", util::json_compact(auth));
  auto done = f.run(poll_until_settled(service, start->loginId));
  ASSERT_TRUE(done) << done.error();
  EXPECT_EQ(done->status, rpc_types::LoginStatus::done);
  EXPECT_EQ(json::parse(testing::read_file(f.home / ".codex" / "auth.json")), json::value(auth));
  EXPECT_TRUE(eventually(f, [&] { return !std::filesystem::exists(home); }));
  EXPECT_TRUE(eventually(f, [&] { return port_free(1455); }));

  // Cancelled while it waits: the launcher and the native program holding the port both go.
  auto second = f.run(start_login(service, StartLoginRequest{HarnessKind::Codex, {}, {}}));
  ASSERT_TRUE(second) << second.error();
  EXPECT_FALSE(port_free(1455));
  cancel_login(*service, second->loginId);
  EXPECT_TRUE(eventually(f, [&] { return port_free(1455); }));
  EXPECT_TRUE(eventually(f, [&] {
    return !std::filesystem::exists(f.data / "agent-accounts" / (".login-" + second->loginId));
  }));
  ::unsetenv("CODEX_EXECUTABLE");
}

}  // namespace
}  // namespace rovedizi::agent_accounts

namespace rovedizi::agent_accounts {
namespace {

TEST(ProgramSignIn, GrokShowsItsDeviceCodeAndImportsItsLogin) {
  Fixture f;
  ::setenv("ROVEDIZI_NO_LOGIN_SHELL", "1", 1);
  const auto script = f.root / "bin" / "grok";
  testing::write_file(
      script,
      "#!/bin/sh\n"
      "echo \"$@\" > \"$GROK_HOME/args\"\n"
      "echo \"Open \\033[1mhttps://accounts.x.ai/device\\033[0m in a browser,\"\n"
      "echo \"Enter code: WDJB-MJHT\"\n"
      "while [ ! -f \"$GROK_HOME/go\" ]; do sleep 0.05; done\n"
      "printf '{\"https://auth.x.ai\":{\"key\":\"xai-1\",\"email\":\"g@example.com\","
      "\"user_id\":\"u-9\",\"oidc_issuer\":\"https://auth.x.ai\"}}' > "
      "\"$GROK_HOME/auth.json\"\n");
  std::filesystem::permissions(script, std::filesystem::perms::owner_all);
  f.vars["GROK_EXECUTABLE"] = script.string();
  auto service = f.build();
  auto start = f.run(start_login(service, StartLoginRequest{HarnessKind::Grok, {}, {}}));
  ASSERT_TRUE(start) << start.error();
  EXPECT_EQ(start->url, "https://accounts.x.ai/device");
  const auto home = f.data / "agent-accounts" / (".login-" + start->loginId);
  EXPECT_EQ(testing::read_file(home / "args"), "--no-auto-update login --device-auth\n");
  auto polled = f.run(poll_until_message(service, start->loginId));
  ASSERT_TRUE(polled);
  EXPECT_EQ(polled->status, rpc_types::LoginStatus::pending);
  EXPECT_EQ(polled->message, "Enter the code WDJB-MJHT when asked.");
  testing::write_file(home / "go", "");
  auto done = f.run(poll_until_settled(service, start->loginId));
  ASSERT_TRUE(done) << done.error();
  EXPECT_EQ(done->status, rpc_types::LoginStatus::done) << done->message.value_or("");
  auto live = json::parse(testing::read_file(f.home / ".grok" / "auth.json"));
  EXPECT_EQ(live.at("https://auth.x.ai").at("key"), "xai-1") << live;
  EXPECT_TRUE(eventually(f, [&] { return !std::filesystem::exists(home); }));
}

TEST(PendingSignIns, AnAttemptLivesNineHundredSeconds) {
  Fixture f;
  auto service = f.build();
  auto start = f.run(start_login(service, StartLoginRequest{HarnessKind::ClaudeCode, {}, {}}));
  ASSERT_TRUE(start);
  f.now_ms += 900'000;
  auto kept = f.run(poll_login(service, start->loginId));
  ASSERT_TRUE(kept);
  EXPECT_EQ(kept->status, rpc_types::LoginStatus::pending);
  f.now_ms += 1;
  EXPECT_EQ(f.run(poll_login(service, start->loginId)).error(),
            "This sign-in attempt expired — start again.");
}

}  // namespace
}  // namespace rovedizi::agent_accounts

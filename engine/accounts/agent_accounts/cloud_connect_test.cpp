// The Cloud connect of a Codex login, and the real Codex program's own sign-in.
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
#include "engine/accounts/agent_accounts/stores/slots.h"
#include "engine/accounts/agent_accounts/testing/sign_in.h"
#include "harness/testing/live_run.h"

namespace rovedizi::agent_accounts {
namespace {

namespace asio = boost::asio;
namespace json = boost::json;
using proto::HarnessKind;
using testing::eventually;
using testing::Fixture;
using testing::poll_until_settled;
using testing::write_codex_stand_in;

// A receiver's refusal of the handed-over login, as its own error value.
struct VaultRefusal {
  std::string display() const { return "the vault refused the credential"; }
};

// The Cloud connect's completion as a test sees it: the auth.json it got, and its answer.
struct Completion {
  std::shared_ptr<std::optional<json::object>> got =
      std::make_shared<std::optional<json::object>>();
  CodexLoginCompletion step() const {
    auto out = got;
    return [out](json::object auth) -> asio::awaitable<std::expected<void, engine::KeptError>> {
      *out = std::move(auth);
      co_return std::expected<void, engine::KeptError>{};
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
  EXPECT_EQ(
      to_string(f.run(codex_cli_login(completion.step(), service, HarnessKind::Grok)).error()),
      "Grok sign-ins can't be connected to Cloud");
  auto start = f.run(codex_cli_login(completion.step(), service, HarnessKind::Codex));
  ASSERT_TRUE(start) << to_string(start.error());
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
  ASSERT_TRUE(done) << to_string(done.error());
  EXPECT_EQ(done->status, rpc_types::LoginStatus::done) << done->message.value_or("");
  ASSERT_TRUE(*completion.got);
  EXPECT_EQ(**completion.got, full);
  EXPECT_TRUE(eventually(f, [&] { return !std::filesystem::exists(home); }));
  ::unsetenv("CODEX_EXECUTABLE");
}

// A Claude sign-in handed to Cloud ends as the hand-over does: a refused upload is the
// sign-in's failure, never a "done", and nothing is filed locally.
TEST(CloudConnect, ClaudeLoginEndsAsTheCompletionAnswers) {
  using util::http::testing::Route;
  Fixture f;
  f.fake.route("/platform/v1/oauth/token",
               Route{200, R"({"access_token":"at-1","refresh_token":"rt-1","expires_in":60})"});
  f.fake.route("/api/oauth/profile",
               Route{200, R"({"account":{"uuid":"acc-uuid","email_address":"c@example.com"}})"});
  auto service = f.build();
  auto got = std::make_shared<std::optional<json::object>>();
  CodexLoginCompletion refusing =
      [got](json::object login) -> asio::awaitable<std::expected<void, engine::KeptError>> {
    *got = std::move(login);
    co_return std::unexpected(engine::KeptError(VaultRefusal{}));
  };
  auto start = f.run(codex_cli_login(refusing, service, HarnessKind::ClaudeCode));
  ASSERT_TRUE(start) << to_string(start.error());
  ASSERT_TRUE(start->callbackPort);
  const std::string state = testing::query(start->url, "state");
  auto reply =
      f.run(testing::get(*start->callbackPort, "/callback?state=" + state + "&code=the-code"));
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->status, 400);
  auto polled = f.run(poll_until_settled(service, start->loginId));
  ASSERT_TRUE(polled) << to_string(polled.error());
  EXPECT_EQ(polled->status, rpc_types::LoginStatus::error);
  EXPECT_EQ(polled->message, "the vault refused the credential");
  ASSERT_TRUE(*got);
  EXPECT_EQ((*got)->at("profile").at("email"), "c@example.com");
  EXPECT_EQ((*got)->at("credential").at("accessToken"), "at-1");
  EXPECT_TRUE(stores::list_slots(f.data, HarnessKind::ClaudeCode).empty());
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
      EXPECT_EQ(to_string(start.error()).find("secretsecret"), std::string::npos)
          << to_string(start.error());
    } else {
      EXPECT_EQ(to_string(start.error()), c.error) << c.body;
    }
  }
  // An API-key login cannot be refreshed by Cloud.
  testing::write_file(script,
                      "#!/bin/sh\necho https://auth.openai.com/oauth/authorize?x=1\n"
                      "printf '{\"OPENAI_API_KEY\":\"sk-1\"}' > \"$CODEX_HOME/auth.json\"\n"
                      "sleep 300\n");
  auto start = f.run(codex_cli_login(completion.step(), service, HarnessKind::Codex));
  ASSERT_TRUE(start) << to_string(start.error());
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
  auto codex = harness::testing::npm_install(ROVEDIZI_NPM_CODEX_DIR,
                                             harness::testing::kCodexNpmPackage, "codex", why);
  if (!codex) GTEST_SKIP() << "codex is not installable here: " << why;
  if (!port_free(1455)) GTEST_SKIP() << "port 1455 is in use by another test";
  Fixture f;
  ::setenv("CODEX_EXECUTABLE", codex->c_str(), 1);
  ::setenv("ROVEDIZI_NO_LOGIN_SHELL", "1", 1);
  auto service = f.build();
  auto start = f.run(start_login(service, StartLoginRequest{HarnessKind::Codex, {}, {}}));
  ASSERT_TRUE(start) << to_string(start.error());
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
  ASSERT_TRUE(done) << to_string(done.error());
  EXPECT_EQ(done->status, rpc_types::LoginStatus::done);
  EXPECT_EQ(json::parse(testing::read_file(f.home / ".codex" / "auth.json")), json::value(auth));
  EXPECT_TRUE(eventually(f, [&] { return !std::filesystem::exists(home); }));
  EXPECT_TRUE(eventually(f, [&] { return port_free(1455); }));

  // Cancelled while it waits: the launcher and the native program holding the port both go.
  auto second = f.run(start_login(service, StartLoginRequest{HarnessKind::Codex, {}, {}}));
  ASSERT_TRUE(second) << to_string(second.error());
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

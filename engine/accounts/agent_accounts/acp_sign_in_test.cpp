// Sign-ins of agents that speak the Agent Client Protocol: Devin and Antigravity.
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
#include "engine/accounts/agent_accounts/testing/sign_in.h"

namespace rovedizi::agent_accounts {
namespace {

namespace asio = boost::asio;
namespace json = boost::json;
using proto::HarnessKind;
using testing::alive;
using testing::eventually;
using testing::Fixture;
using testing::poll_until_settled;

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
  ASSERT_TRUE(start) << to_string(start.error());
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
  ASSERT_TRUE(done) << to_string(done.error());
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
  ASSERT_TRUE(start) << to_string(start.error());
  std::optional<std::string> url;
  EXPECT_TRUE(eventually(f, [&] {
    auto polled = f.run(poll_login(service, start->loginId));
    if (polled && polled->url) url = polled->url;
    return url.has_value();
  }));
  EXPECT_EQ(url, "https://accounts.example/first");
  testing::write_file(f.root / "go", "");
  auto done = f.run(poll_until_settled(service, start->loginId));
  ASSERT_TRUE(done) << to_string(done.error());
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

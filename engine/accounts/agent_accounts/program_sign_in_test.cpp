// Sign-ins that run the agent program's own login: Codex, Hermes, Cursor and Grok.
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
using testing::poll_until_message;
using testing::poll_until_settled;
using testing::write_codex_stand_in;

TEST(ProgramSignIn, CodexLoginImportsTheNewLoginAndCancelEndsTheWholeGroup) {
  Fixture f;
  const auto bin = f.root / "bin";
  ::setenv("CODEX_EXECUTABLE", write_codex_stand_in(bin).c_str(), 1);
  ::setenv("ROVEDIZI_NO_LOGIN_SHELL", "1", 1);  // the stand-in needs no login-shell PATH
  auto service = f.build();
  auto start = f.run(start_login(service, StartLoginRequest{HarnessKind::Codex, {}, {}}));
  ASSERT_TRUE(start) << to_string(start.error());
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
  ASSERT_TRUE(polled) << to_string(polled.error());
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
  // The program writes its child's pid once it has started it.
  ASSERT_TRUE(eventually(f, [&] {
    auto text = testing::read_file(home2 / "child.pid");
    if (!text.empty() && text.back() == '\n') child = std::stoi(text);
    return child > 0;
  }));
  ASSERT_GT(child, 0);
  EXPECT_TRUE(alive(child));
  cancel_login(*service, second->loginId);
  EXPECT_TRUE(eventually(f, [&] { return !alive(child); }));
  EXPECT_TRUE(eventually(f, [&] { return !std::filesystem::exists(home2); }));
  ::unsetenv("CODEX_EXECUTABLE");
}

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
  ASSERT_TRUE(start) << to_string(start.error());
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
      to_string(f.run(start_login(service, StartLoginRequest{HarnessKind::Hermes, "anthropic", {}}))
                    .error()),
      "rovedizi can't add a anthropic login for hermes — sign in with `hermes` itself.");
}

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
  ASSERT_TRUE(start) << to_string(start.error());
  EXPECT_EQ(start->url, "https://cursor.com/loginDeepControl?challenge=c&uuid=u");
  EXPECT_FALSE(start->callbackPort);
  const auto home = f.data / "agent-accounts" / (".login-" + start->loginId);
  EXPECT_EQ(testing::read_file(home / "args"), "login " + (home / "auth.json").string() + "\n");
  testing::write_file(home / "go", "");
  auto polled = f.run(poll_until_settled(service, start->loginId));
  ASSERT_TRUE(polled) << to_string(polled.error());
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
  ASSERT_TRUE(start) << to_string(start.error());
  EXPECT_EQ(start->url, "https://accounts.x.ai/device");
  const auto home = f.data / "agent-accounts" / (".login-" + start->loginId);
  EXPECT_EQ(testing::read_file(home / "args"), "--no-auto-update login --device-auth\n");
  auto polled = f.run(poll_until_message(service, start->loginId));
  ASSERT_TRUE(polled);
  EXPECT_EQ(polled->status, rpc_types::LoginStatus::pending);
  EXPECT_EQ(polled->message, "Enter the code WDJB-MJHT when asked.");
  testing::write_file(home / "go", "");
  auto done = f.run(poll_until_settled(service, start->loginId));
  ASSERT_TRUE(done) << to_string(done.error());
  EXPECT_EQ(done->status, rpc_types::LoginStatus::done) << done->message.value_or("");
  auto live = json::parse(testing::read_file(f.home / ".grok" / "auth.json"));
  EXPECT_EQ(live.at("https://auth.x.ai").at("key"), "xai-1") << live;
  EXPECT_TRUE(eventually(f, [&] { return !std::filesystem::exists(home); }));
}

}  // namespace
}  // namespace rovedizi::agent_accounts

// Agent sign-ins over RPC on a real engine: Cursor through a scripted stand-in of its shim's
// sign-in mode (CURSOR_SDK_SHIM_EXECUTABLE): StartAgentLogin answers the shim's "auth-url" link
// when it is on Cursor's own hosts, PollAgentLogin follows it to the imported login, and
// CancelAgentLogin ends the shim and removes its sign-in home. Devin and Antigravity sign in
// over their ACP servers, played by tests/fakes/acp_sign_in_agent.py.
#include <gtest/gtest.h>
#include <signal.h>

#include <boost/json.hpp>

#include <filesystem>
#include <fstream>

#include "tests/testing/chat_engine.h"
#include "util/json_write.h"

namespace rovedizi {
namespace {

namespace fs = std::filesystem;
namespace json = boost::json;
using tests::Engine;
using tests::eventually;
using tests::TempDir;

// The stand-in: records its pid and arguments by the sign-in home's name, prints the link
// (another host's when the "offhost" marker exists), writes the minted key once the test
// drops "go" into its home, then reports the login.
fs::path write_cursor_shim(const fs::path& bin) {
  fs::create_directories(bin);
  const fs::path script = bin / "cursor-shim";
  std::ofstream(script)
      << "#!/bin/sh\n"
         "bin=$(dirname \"$0\")\n"
         "home=$(dirname \"$2\")\n"
         "name=$(basename \"$home\")\n"
         "echo $$ > \"$bin/$name.pid\"\n"
         "echo \"$@\" > \"$bin/$name.args\"\n"
         "if [ -f \"$bin/offhost\" ]; then\n"
         "  echo '{\"ev\":\"auth-url\",\"url\":\"https://cursor.com.example.net/login\"}'\n"
         "else\n"
         "  echo '{\"ev\":\"auth-url\",\"url\":\"https://cursor.com/loginDeepControl?"
         "challenge=c&uuid=u\"}'\n"
         "fi\n"
         "while [ ! -f \"$home/go\" ]; do sleep 0.05; done\n"
         "printf '{\"apiKey\":\"key_cursor_1\",\"email\":\"c@example.com\"}' > \"$2\"\n"
         "echo '{\"ev\":\"logged-in\",\"email\":\"c@example.com\"}'\n";
  fs::permissions(script, fs::perms::owner_all);
  return script;
}

std::string read_text(const fs::path& path) {
  std::ifstream in(path);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

class CursorSignIn : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(home_);
    engine_ = std::make_unique<Engine>(
        dir_, std::map<std::string, std::optional<std::string>>{
                  {"HOME", home_.string()},
                  {"CURSOR_SDK_SHIM_EXECUTABLE", write_cursor_shim(bin_).string()},
                  {"CURSOR_API_KEY", std::nullopt},
                  {"ROVEDIZI_NO_LOGIN_SHELL", "1"},
                  {"ROVEDIZI_ADAPTER_PREWARM", "0"}});
    ASSERT_TRUE(engine_->listening()) << engine_->process().child().err();
  }
  json::value call(const std::string& method, const json::object& params) {
    return engine_->value(method, util::json_compact(params));
  }
  fs::path sign_in_home(const std::string& login_id) const {
    return engine_->process().data_dir() / "agent-accounts" / (".login-" + login_id);
  }
  json::value poll(const std::string& login_id) {
    return call("PollAgentLogin", {{"loginId", login_id}});
  }

  TempDir dir_;
  fs::path home_ = dir_.path() / "home";
  fs::path bin_ = dir_.path() / "bin";
  std::unique_ptr<Engine> engine_;
};

TEST_F(CursorSignIn, TheShimsLinkLeadsToTheImportedLogin) {
  auto start = call("StartAgentLogin", {{"harness", "cursor"}});
  ASSERT_TRUE(start.is_object()) << util::json_compact(start);
  EXPECT_EQ(start.at("url"), "https://cursor.com/loginDeepControl?challenge=c&uuid=u");
  EXPECT_EQ(start.at("mode"), "browser");
  EXPECT_FALSE(start.as_object().contains("callbackPort"));
  const std::string id(start.at("loginId").as_string());
  const fs::path home = sign_in_home(id);
  EXPECT_EQ(read_text(bin_ / (".login-" + id + ".args")),
            "login " + (home / "auth.json").string() + "\n");
  EXPECT_EQ(poll(id).at("status"), "pending");

  std::ofstream(home / "go").close();
  json::value polled;
  ASSERT_TRUE(eventually(
      [&] {
        polled = poll(id);
        return polled.is_object() && polled.at("status") != "pending";
      },
      std::chrono::seconds(30)));
  EXPECT_EQ(polled.at("status"), "done") << util::json_compact(polled);
  // The minted key is Cursor's live login and a saved slot of the account list.
  EXPECT_EQ(json::parse(read_text(home_ / ".cursor" / "sdk" / "auth.json")),
            json::parse(R"({"apiKey":"key_cursor_1","email":"c@example.com"})"));
  auto listed = call("ListAgentAccounts", {});
  ASSERT_TRUE(listed.is_object()) << util::json_compact(listed);
  bool found = false;
  for (const auto& row : listed.at("accounts").as_array()) {
    if (row.at("harness") == "cursor" &&
        util::json_compact(row).find("c@example.com") != std::string::npos)
      found = true;
  }
  EXPECT_TRUE(found) << util::json_compact(listed);
  EXPECT_TRUE(eventually([&] { return !fs::exists(home); }, std::chrono::seconds(30)));
  EXPECT_TRUE(engine_->stop());
}

TEST_F(CursorSignIn, ALinkOffCursorsHostsIsNotPassedOnAndCancelEndsTheShim) {
  std::ofstream(bin_ / "offhost").close();
  auto start = call("StartAgentLogin", {{"harness", "cursor"}});
  ASSERT_TRUE(start.is_object()) << util::json_compact(start);
  EXPECT_EQ(start.at("url"), "");
  const std::string id(start.at("loginId").as_string());
  const int pid = std::stoi(read_text(bin_ / (".login-" + id + ".pid")));
  EXPECT_EQ(::kill(pid, 0), 0);
  EXPECT_EQ(util::json_compact(call("CancelAgentLogin", {{"loginId", id}})), R"({"ok":true})");
  // The shim's whole group is ended and reaped, and its home with whatever it held is gone.
  EXPECT_TRUE(eventually([&] { return ::kill(pid, 0) != 0; }, std::chrono::seconds(30)));
  EXPECT_TRUE(eventually([&] { return !fs::exists(sign_in_home(id)); }, std::chrono::seconds(30)));
  EXPECT_EQ(poll(id), json::value("error: This sign-in attempt expired — start again."));
  // A second cancel of the same id still answers ok.
  EXPECT_EQ(util::json_compact(call("CancelAgentLogin", {{"loginId", id}})), R"({"ok":true})");
  EXPECT_TRUE(engine_->stop());
}

std::string sign_in_agent() {
  return (fs::path(ROVEDIZI_SOURCE_DIR) / "tests/fakes/acp_sign_in_agent.py").string();
}

// PollAgentLogin until it answers a link (pending) or ends; the last answer.
json::value poll_for_link(Engine& engine, const std::string& login_id) {
  json::value polled;
  eventually(
      [&] {
        polled = engine.value("PollAgentLogin", R"({"loginId":")" + login_id + R"("})");
        return !polled.is_object() || polled.at("status") != "pending" ||
               polled.as_object().contains("url");
      },
      std::chrono::seconds(30));
  return polled;
}

json::value poll_until_settled(Engine& engine, const std::string& login_id) {
  json::value polled;
  eventually(
      [&] {
        polled = engine.value("PollAgentLogin", R"({"loginId":")" + login_id + R"("})");
        return !polled.is_object() || polled.at("status") != "pending";
      },
      std::chrono::seconds(60));
  return polled;
}

TEST(AcpSignInRpc, DevinAndAntigravitySignInThroughTheirAcpServers) {
  TempDir dir;
  const fs::path home = dir.path() / "home";
  const fs::path go = dir.path() / "go";
  fs::create_directories(home);
  Engine engine(
      dir, {{"HOME", home.string()},
            {"XDG_DATA_HOME", (dir.path() / "xdg").string()},
            {"DEVIN_EXECUTABLE", sign_in_agent()},
            {"ANTIGRAVITY_ACP_EXECUTABLE", sign_in_agent()},
            {"ROVEDIZI_NO_LOGIN_SHELL", "1"},
            {"ROVEDIZI_ADAPTER_PREWARM", "0"},
            // What the scripted agent plays (it runs with the engine's environment).
            {"SIGN_IN_METHODS", "devin-browser,oauth-personal"},
            {"SIGN_IN_BROWSER_URL",
             "https://app.devin.ai/auth/cli/abc?redirect_uri=http%3A%2F%2F127.0.0.1%3A5678%2Fcb"},
            {"SIGN_IN_LINKS", "out:https://accounts.example/first"},
            {"SIGN_IN_GO", go.string()},
            {"SIGN_IN_WRITE_FILE", "$XDG_DATA_HOME/devin/credentials.toml"},
            {"SIGN_IN_WRITE_TEXT", "windsurf_api_key = \"wk-devin-1234\"\n"}});
  ASSERT_TRUE(engine.listening()) << engine.process().child().err();

  // Devin: its browser link, with the loopback port the callback relay may reach.
  auto devin = engine.value("StartAgentLogin", R"({"harness":"devin"})");
  ASSERT_TRUE(devin.is_object()) << util::json_compact(devin);
  const std::string devin_id(devin.at("loginId").as_string());
  auto link = poll_for_link(engine, devin_id);
  ASSERT_TRUE(link.is_object()) << util::json_compact(link);
  EXPECT_EQ(link.at("status"), "pending");
  EXPECT_EQ(link.at("url"),
            "https://app.devin.ai/auth/cli/abc?redirect_uri=http%3A%2F%2F127.0.0.1%3A5678%2Fcb");
  EXPECT_EQ(link.at("callbackPort"), 5678);
  std::ofstream(go).close();
  auto done = poll_until_settled(engine, devin_id);
  ASSERT_TRUE(done.is_object()) << util::json_compact(done);
  EXPECT_EQ(done.at("status"), "done") << util::json_compact(done);
  // The saved credentials are filed into Devin's own folder under XDG_DATA_HOME (rewritten in
  // the engine's form).
  EXPECT_NE(read_text(dir.path() / "xdg" / "devin" / "credentials.toml").find("wk-devin-1234"),
            std::string::npos);

  // Antigravity: the first link it prints; without a saved login its success is refused.
  fs::remove(go);
  auto agy = engine.value("StartAgentLogin", R"({"harness":"antigravity"})");
  ASSERT_TRUE(agy.is_object()) << util::json_compact(agy);
  const std::string agy_id(agy.at("loginId").as_string());
  auto agy_link = poll_for_link(engine, agy_id);
  ASSERT_TRUE(agy_link.is_object()) << util::json_compact(agy_link);
  EXPECT_EQ(agy_link.at("url"), "https://accounts.example/first");
  std::ofstream(go).close();
  auto refused = poll_until_settled(engine, agy_id);
  ASSERT_TRUE(refused.is_object()) << util::json_compact(refused);
  EXPECT_EQ(refused.at("status"), "error");
  EXPECT_TRUE(util::json_compact(refused).find("Antigravity reported a successful sign-in") !=
              std::string::npos)
      << util::json_compact(refused);
  EXPECT_FALSE(fs::exists(engine.process().data_dir() / "agent-accounts" / (".login-" + agy_id)));
  EXPECT_TRUE(engine.stop());
}

}  // namespace
}  // namespace rovedizi

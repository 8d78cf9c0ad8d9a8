// Agent accounts and sign-ins over RPC on a real engine: Cursor through a scripted stand-in of
// its shim's sign-in mode (CURSOR_SDK_SHIM_EXECUTABLE): StartAgentLogin answers the shim's
// "auth-url" link when it is on Cursor's own hosts, PollAgentLogin follows it to the imported
// login, and CancelAgentLogin ends the shim and removes its sign-in home. Devin and Antigravity
// sign in over their ACP servers, played by tests/fakes/acp_sign_in_agent.py. The account list
// of Claude Code's and Codex's own login files, the refusals of switching and forgetting, the
// Claude sign-in on its loopback callback (the provider's token and profile hosts played by
// tests/fakes/provider_proxy.py behind HTTPS_PROXY), Grok and Hermes through stand-ins of their
// programs, and the end of pending sign-ins when the engine stops.
#include <gtest/gtest.h>
#include <openssl/sha.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/time.h>

#include <boost/json.hpp>

#include <filesystem>
#include <fstream>

#include "tests/testing/appended_lines.h"
#include "tests/testing/chat_engine.h"
#include "tests/testing/url_query.h"
#include "util/base64.h"
#include "util/json_write.h"
#include "util/read_file.h"

namespace rovedizi {
namespace {

namespace fs = std::filesystem;
namespace json = boost::json;
using tests::Engine;
using tests::eventually;
using tests::query_value;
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

// The engine's environment here: the temp home, and none of the login locations or proxies the
// machine's own variables could name.
std::map<std::string, std::optional<std::string>> engine_env(const fs::path& home) {
  std::map<std::string, std::optional<std::string>> env{
      {"HOME", home.string()}, {"ROVEDIZI_NO_LOGIN_SHELL", "1"}, {"ROVEDIZI_ADAPTER_PREWARM", "0"}};
  for (const char* name :
       {"CODEX_HOME", "CLAUDE_CONFIG_DIR", "XDG_DATA_HOME", "GROK_HOME", "HERMES_HOME",
        "PI_CODING_AGENT_DIR", "GEMINI_HOME", "OPENCODE_AUTH_CONTENT", "HTTPS_PROXY", "https_proxy",
        "ALL_PROXY", "all_proxy", "NO_PROXY", "no_proxy", "SSL_CERT_FILE"})
    env[name] = std::nullopt;
  return env;
}

mode_t mode_of(const fs::path& path) {
  return static_cast<mode_t>(fs::status(path).permissions() & fs::perms::mask);
}

std::string jwt(const json::object& claims) {
  return util::base64url_encode(R"({"alg":"none"})") + "." +
         util::base64url_encode(util::json_compact(claims)) + ".sig";
}

std::string sha256_base64url(const std::string& text) {
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(text.data()), text.size(), digest);
  return util::base64url_encode(
      std::string_view(reinterpret_cast<const char*>(digest), sizeof digest));
}

std::vector<std::string> keys_of(const json::value& value) {
  std::vector<std::string> keys;
  for (const auto& member : value.as_object()) keys.emplace_back(member.key());
  return keys;
}

// Providers' public hosts played by tests/fakes/provider_proxy.py: the engine goes through it
// as its HTTPS proxy and trusts the CA it made.
struct ProviderProxy {
  ProviderProxy(fs::path dir, const std::vector<std::string>& hosts) : folder(std::move(dir)) {
    fs::create_directories(folder);
    std::vector<std::string> argv{
        "/usr/bin/python3", std::string(ROVEDIZI_SOURCE_DIR) + "/tests/fakes/provider_proxy.py",
        folder.string()};
    argv.insert(argv.end(), hosts.begin(), hosts.end());
    child = std::make_unique<app::testing::Child>(argv, app::testing::environment_with({}), folder,
                                                  false);
    eventually([&] { return child->out().find('\n') != std::string::npos; },
               std::chrono::seconds(60));
    const std::string out = child->out();
    if (out.starts_with("PORT ")) port = std::stoi(out.substr(5));
  }
  ~ProviderProxy() {
    child->signal(SIGTERM);
    child->wait();
  }
  void apply(std::map<std::string, std::optional<std::string>>& env) const {
    const std::string url = "http://127.0.0.1:" + std::to_string(port);
    env["HTTPS_PROXY"] = url;
    env["https_proxy"] = url;
    env["SSL_CERT_FILE"] = (folder / "ca.pem").string();
  }
  void route(const std::string& request, int status, json::value body) {
    routes[request] = json::object{{"status", status}, {"body", std::move(body)}};
    std::ofstream(folder / "routes.json") << json::serialize(routes);
  }
  // The requests that reached `host` at `path` (its query left out), in arrival order.
  std::vector<json::object> requests(const std::string& host, const std::string& path) const {
    std::vector<json::object> out;
    for (const auto& line : tests::appended_lines(folder / "requests.jsonl")) {
      auto entry = json::parse(line).as_object();
      const std::string target(entry.at("path").as_string());
      if (entry.at("host") == host.c_str() && target.substr(0, target.find('?')) == path)
        out.push_back(std::move(entry));
    }
    return out;
  }

  fs::path folder;
  std::unique_ptr<app::testing::Child> child;
  int port = 0;
  json::object routes;
};

// One GET to a sign-in's loopback listener and the whole answer as it came; empty when nothing
// listens there.
std::string raw_get(std::uint16_t port, const std::string& target) {
  namespace asio = boost::asio;
  asio::io_context io;
  asio::ip::tcp::socket socket(io);
  boost::system::error_code ec;
  socket.connect({asio::ip::make_address("127.0.0.1"), port}, ec);
  if (ec) return {};
  timeval limit{60, 0};
  ::setsockopt(socket.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  const std::string request =
      "GET " + target + " HTTP/1.1\r\nHost: localhost:" + std::to_string(port) + "\r\n\r\n";
  asio::write(socket, asio::buffer(request), ec);
  std::string answer;
  char buffer[4096];
  while (!ec) {
    const auto n = socket.read_some(asio::buffer(buffer), ec);
    answer.append(buffer, n);
  }
  return answer;
}

bool port_free(std::uint16_t port) {
  namespace asio = boost::asio;
  asio::io_context io;
  asio::ip::tcp::acceptor acceptor(io);
  boost::system::error_code ec;
  acceptor.open(asio::ip::tcp::v4(), ec);
  acceptor.set_option(asio::ip::tcp::acceptor::reuse_address(true), ec);
  acceptor.bind({asio::ip::make_address("127.0.0.1"), port}, ec);
  return !ec;
}

// Running, not a zombie waiting for its reaper.
bool alive(pid_t pid) {
  if (::kill(pid, 0) != 0) return false;
  // The process may end between the two looks: its stat file then cannot be read.
  auto read = util::read_file("/proc/" + std::to_string(pid) + "/stat");
  if (!read) return false;
  const std::string& stat = *read;
  const auto close = stat.rfind(')');
  return close != std::string::npos && close + 2 < stat.size() && stat[close + 2] != 'Z';
}

std::vector<std::string> sign_in_homes(const fs::path& data_dir) {
  std::vector<std::string> out;
  std::error_code ec;
  for (fs::directory_iterator it(data_dir / "agent-accounts", ec), end; !ec && it != end;
       it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (name.starts_with(".login-")) out.push_back(name);
  }
  return out;
}

std::int64_t now_ms() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// Claude Code's two files as the program keeps them on Linux, and a Codex ChatGPT login whose
// plan and identity are the ID token's claims.
void write_program_logins(const fs::path& home) {
  fs::create_directories(home / ".claude");
  fs::create_directories(home / ".codex");
  std::ofstream(home / ".claude.json") << R"({
    "numStartups": 4, "installMethod": "npm", "userID": "u-1",
    "oauthAccount": {"accountUuid": "claude-uuid", "emailAddress": "c@example.com",
                     "organizationUuid": "org-uuid", "displayName": "Cee",
                     "organizationName": "Org", "organizationType": "claude_max",
                     "organizationRateLimitTier": "default_claude_max_20x"}})";
  std::ofstream(home / ".claude" / ".credentials.json") << R"({"claudeAiOauth":{
    "accessToken":"sk-ant-oat01-access","refreshToken":"sk-ant-ort01-refresh",
    "expiresAt":9999999999999,"scopes":["user:inference","user:profile"],
    "subscriptionType":"max"}})";
  const json::object claims{
      {"email", "x@example.com"},
      {"name", "Codex User"},
      {"https://api.openai.com/auth", json::object{{"chatgpt_account_id", "acct-1"},
                                                   {"chatgpt_user_id", "user-1"},
                                                   {"chatgpt_plan_type", "plus"}}}};
  const json::object auth{{"OPENAI_API_KEY", nullptr},
                          {"tokens", json::object{{"id_token", jwt(claims)},
                                                  {"access_token", "codex-access"},
                                                  {"refresh_token", "codex-refresh"},
                                                  {"account_id", "acct-1"}}},
                          {"last_refresh", "2026-12-17T00:00:00Z"}};
  std::ofstream(home / ".codex" / "auth.json") << util::json_compact(auth);
}

TEST(AgentAccountsRpc, ListsTheProgramsLoginsAndSavesEachAsAPrivateSlot) {
  TempDir dir;
  const fs::path home = dir.path() / "home";
  write_program_logins(home);
  Engine engine(dir, engine_env(home));
  ASSERT_TRUE(engine.listening()) << engine.process().child().err();
  const auto before = now_ms();
  auto listed = engine.value("ListAgentAccounts", "{}");
  const auto after = now_ms();
  ASSERT_TRUE(listed.is_object()) << util::json_compact(listed);
  EXPECT_EQ(keys_of(listed), (std::vector<std::string>{"accounts", "warnings"}));
  EXPECT_EQ(listed.at("warnings"), json::array());  // no Keychain on this platform
  const auto& rows = listed.at("accounts").as_array();
  ASSERT_EQ(rows.size(), 2u) << util::json_compact(listed);
  // Each row in its key order, with the slot id and saving time the engine gave it.
  struct Row {
    const char* harness;
    std::string rest;
  };
  const Row expected[] = {
      {"claude-code",
       R"("email":"c@example.com","planLabel":"Max 20×","active":true,"usageWindows":[],)"
       R"("displayName":"Cee","organization":"Org","authKind":"oauth","switchable":true,)"},
      {"codex",
       R"("email":"x@example.com","planLabel":"ChatGPT Plus","active":true,"usageWindows":[],)"
       R"("displayName":"Codex User","authKind":"oauth","switchable":true,)"},
  };
  const fs::path accounts = engine.process().data_dir() / "agent-accounts";
  for (std::size_t i = 0; i < rows.size(); ++i) {
    SCOPED_TRACE(expected[i].harness);
    const std::string id(rows[i].at("id").as_string());
    EXPECT_EQ(id.size(), 16u);
    EXPECT_EQ(id.find_first_not_of("0123456789abcdef"), std::string::npos) << id;
    const auto saved_at = rows[i].at("savedAt").as_int64();
    EXPECT_GE(saved_at, before);
    EXPECT_LE(saved_at, after);
    EXPECT_EQ(util::json_compact(rows[i]), R"({"id":")" + id + R"(","harness":")" +
                                               expected[i].harness + R"(",)" + expected[i].rest +
                                               R"("savedAt":)" + std::to_string(saved_at) + "}");
    // The live login is saved as a slot only its owner can read.
    const fs::path slot = accounts / expected[i].harness / (id + ".json");
    EXPECT_EQ(mode_of(slot), 0600u);
    EXPECT_EQ(mode_of(slot.parent_path()), 0700u);
  }
  EXPECT_EQ(mode_of(accounts), 0700u);
  EXPECT_TRUE(engine.stop());
}

TEST(AgentAccountsRpc, SwitchAndForgetRefusalsAreExact) {
  TempDir dir;
  const fs::path home = dir.path() / "home";
  fs::create_directories(home);
  Engine engine(dir, engine_env(home));
  ASSERT_TRUE(engine.listening()) << engine.process().child().err();
  struct Case {
    const char* method;
    const char* harness;
    const char* account;
    const char* error;
  };
  const Case cases[] = {
      {"ForgetAgentAccount", "codex", "0123456789abcde", "Unknown account."},
      {"ForgetAgentAccount", "codex", "0123456789abcdef0", "Unknown account."},
      {"ForgetAgentAccount", "claude-code", "0123456789ABCDEF", "Unknown account."},
      {"ForgetAgentAccount", "hermes", "0123456789abcdef",
       "Hermes keeps this login in its own credential pool — remove it with `hermes auth "
       "remove`."},
      {"ActivateAgentAccount", "codex", "0123456789abcdef",
       "That saved login no longer exists — refresh and try again."},
      {"ActivateAgentAccount", "claude-code", "0123456789abcdef",
       "That saved login no longer exists — refresh and try again."},
      {"ActivateAgentAccount", "hermes", "0123456789abcdef",
       "Hermes picks from its own credential pool — rovedizi doesn't reorder it. Use `hermes "
       "auth` to manage it."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.method) + " " + c.harness + " " + c.account);
    const json::object params{{"accountId", c.account}, {"harness", c.harness}};
    EXPECT_EQ(engine.value(c.method, util::json_compact(params)),
              json::value(std::string("error: ") + c.error));
  }
  // Forgetting a saved login that does not exist removes nothing and answers the list.
  auto forgotten =
      engine.value("ForgetAgentAccount", R"({"accountId":"0123456789abcdef","harness":"codex"})");
  EXPECT_EQ(util::json_compact(forgotten), R"({"accounts":[],"warnings":[]})");
  EXPECT_TRUE(engine.stop());
}

// Claude's token and profile endpoints answering the sign-in of a Max 20× account.
void route_claude_tokens(ProviderProxy& proxy) {
  proxy.route("POST platform.claude.com/v1/oauth/token", 200,
              json::parse(R"({"access_token":"sk-ant-oat01-new","refresh_token":"sk-ant-ort01-new",
                             "expires_in":28800,"scope":"user:inference user:profile"})"));
  proxy.route("GET api.anthropic.com/api/oauth/profile", 200, json::parse(R"({
      "account":{"uuid":"acc-uuid","email_address":"new@example.com","full_name":"New Person"},
      "organization":{"uuid":"org-1","name":"Org","organization_type":"claude_max",
                      "rate_limit_tier":"default_claude_max_20x"}})"));
}

class ClaudeSignInRpc : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(home_);
    route_claude_tokens(proxy_);
    auto env = engine_env(home_);
    proxy_.apply(env);
    engine_ = std::make_unique<Engine>(dir_, env);
    ASSERT_TRUE(engine_->listening()) << engine_->process().child().err();
  }
  json::value poll(const std::string& id) {
    return engine_->value("PollAgentLogin", R"({"loginId":")" + id + R"("})");
  }

  TempDir dir_;
  fs::path home_ = dir_.path() / "home";
  ProviderProxy proxy_{dir_.path() / "proxy", {"platform.claude.com", "api.anthropic.com"}};
  std::unique_ptr<Engine> engine_;
};

TEST_F(ClaudeSignInRpc, TheLoopbackCallbackExchangesTheCodeAndSavesTheLogin) {
  auto start = engine_->value("StartAgentLogin", R"({"harness":"claude-code"})");
  ASSERT_TRUE(start.is_object()) << util::json_compact(start);
  EXPECT_EQ(keys_of(start), (std::vector<std::string>{"loginId", "url", "mode", "callbackPort"}));
  EXPECT_EQ(start.at("mode"), "browser");
  const std::string id(start.at("loginId").as_string());
  const std::string url(start.at("url").as_string());
  const auto port = static_cast<std::uint16_t>(start.at("callbackPort").as_int64());
  EXPECT_TRUE(url.starts_with("https://claude.ai/cai/oauth/authorize?code=true&client_id=")) << url;
  EXPECT_EQ(query_value(url, "redirect_uri"),
            "http%3A%2F%2Flocalhost%3A" + std::to_string(port) + "%2Fcallback");
  EXPECT_EQ(query_value(url, "code_challenge_method"), "S256");
  const std::string state = query_value(url, "state");
  const std::string challenge = query_value(url, "code_challenge");
  ASSERT_FALSE(state.empty());

  // Stray requests are answered and the listener keeps waiting.
  EXPECT_TRUE(raw_get(port, "/favicon.ico").starts_with("HTTP/1.1 404 Not Found\r\n"));
  const std::string stray = raw_get(port, "/callback?state=other&code=x");
  EXPECT_TRUE(stray.starts_with("HTTP/1.1 400 Bad Request\r\n")) << stray;
  EXPECT_TRUE(stray.ends_with("\r\n\r\nUnknown sign-in.")) << stray;
  EXPECT_EQ(util::json_compact(poll(id)), R"({"status":"pending","url":")" + url +
                                              R"(","callbackPort":)" + std::to_string(port) + "}");
  EXPECT_TRUE(proxy_.requests("platform.claude.com", "/v1/oauth/token").empty());

  const std::string done = raw_get(port, "/callback?state=" + state + "&code=the-code");
  EXPECT_TRUE(done.starts_with("HTTP/1.1 302 Found\r\n")) << done;
  EXPECT_NE(done.find("\r\nLocation: https://platform.claude.com/oauth/code/success?app=claude-code"
                      "\r\n"),
            std::string::npos)
      << done;
  // The token request proves the verifier behind the URL's challenge.
  auto tokens = proxy_.requests("platform.claude.com", "/v1/oauth/token");
  ASSERT_EQ(tokens.size(), 1u);
  EXPECT_EQ(tokens[0].at("method"), "POST");
  auto body = json::parse(tokens[0].at("body").as_string());
  EXPECT_EQ(body.at("grant_type"), "authorization_code");
  EXPECT_EQ(body.at("code"), "the-code");
  EXPECT_EQ(body.at("state"), state.c_str());
  EXPECT_EQ(body.at("redirect_uri"),
            ("http://localhost:" + std::to_string(port) + "/callback").c_str());
  EXPECT_EQ(sha256_base64url(std::string(body.at("code_verifier").as_string())), challenge);
  auto profiles = proxy_.requests("api.anthropic.com", "/api/oauth/profile");
  ASSERT_EQ(profiles.size(), 1u);
  EXPECT_EQ(profiles[0].at("headers").at("authorization"), "Bearer sk-ant-oat01-new");

  json::value polled;
  ASSERT_TRUE(eventually(
      [&] {
        polled = poll(id);
        return polled.is_object() && polled.at("status") != "pending";
      },
      std::chrono::seconds(30)));
  EXPECT_EQ(util::json_compact(polled), R"({"status":"done"})");
  // Saved, and live because Claude Code had no login.
  auto listed = engine_->value("ListAgentAccounts", "{}");
  ASSERT_TRUE(listed.is_object()) << util::json_compact(listed);
  const auto& rows = listed.at("accounts").as_array();
  ASSERT_EQ(rows.size(), 1u) << util::json_compact(listed);
  EXPECT_EQ(rows[0].at("email"), "new@example.com");
  EXPECT_EQ(rows[0].at("planLabel"), "Max 20×");
  EXPECT_EQ(rows[0].at("displayName"), "New Person");
  EXPECT_EQ(rows[0].at("active"), true);
  auto live = json::parse(read_text(home_ / ".claude" / ".credentials.json"));
  EXPECT_EQ(live.at("claudeAiOauth").at("accessToken"), "sk-ant-oat01-new");
  EXPECT_EQ(mode_of(home_ / ".claude" / ".credentials.json"), 0600u);
  EXPECT_EQ(json::parse(read_text(home_ / ".claude.json")).at("oauthAccount").at("emailAddress"),
            "new@example.com");
  // The listener is closed.
  EXPECT_EQ(raw_get(port, "/callback?state=" + state + "&code=again"), "");
  EXPECT_TRUE(engine_->stop());
}

// Claude Code signed in to another account keeps it: the new login is only saved.
TEST_F(ClaudeSignInRpc, ANewLoginOfAnotherAccountIsSavedButNotMadeLive) {
  write_program_logins(home_);
  auto start = engine_->value("StartAgentLogin", R"({"harness":"claude-code"})");
  ASSERT_TRUE(start.is_object()) << util::json_compact(start);
  const std::string id(start.at("loginId").as_string());
  const std::string state = query_value(std::string(start.at("url").as_string()), "state");
  const auto port = static_cast<std::uint16_t>(start.at("callbackPort").as_int64());
  EXPECT_TRUE(raw_get(port, "/callback?state=" + state + "&code=c").starts_with("HTTP/1.1 302"));
  EXPECT_EQ(util::json_compact(poll_until_settled(*engine_, id)), R"({"status":"done"})");
  auto live = json::parse(read_text(home_ / ".claude" / ".credentials.json"));
  EXPECT_EQ(live.at("claudeAiOauth").at("accessToken"), "sk-ant-oat01-access");
  EXPECT_EQ(json::parse(read_text(home_ / ".claude.json")).at("oauthAccount").at("emailAddress"),
            "c@example.com");
  auto listed = engine_->value("ListAgentAccounts", "{}");
  ASSERT_TRUE(listed.is_object()) << util::json_compact(listed);
  std::map<std::string, bool> claude_rows;
  for (const auto& row : listed.at("accounts").as_array())
    if (row.at("harness") == "claude-code")
      claude_rows[std::string(row.at("email").as_string())] = row.at("active").as_bool();
  EXPECT_EQ(claude_rows,
            (std::map<std::string, bool>{{"c@example.com", true}, {"new@example.com", false}}));
  EXPECT_TRUE(engine_->stop());
}

TEST_F(ClaudeSignInRpc, ADeniedCallbackEndsTheSignIn) {
  auto start = engine_->value("StartAgentLogin", R"({"harness":"claude-code"})");
  ASSERT_TRUE(start.is_object()) << util::json_compact(start);
  const std::string id(start.at("loginId").as_string());
  const std::string state = query_value(std::string(start.at("url").as_string()), "state");
  const auto port = static_cast<std::uint16_t>(start.at("callbackPort").as_int64());
  const std::string page = raw_get(port, "/callback?state=" + state + "&error=access_denied");
  EXPECT_TRUE(page.starts_with("HTTP/1.1 400 Bad Request\r\n")) << page;
  EXPECT_NE(page.find("Claude sign-in failed: access_denied"), std::string::npos) << page;
  json::value polled;
  ASSERT_TRUE(eventually(
      [&] {
        polled = poll(id);
        return polled.is_object() && polled.at("status") != "pending";
      },
      std::chrono::seconds(30)));
  EXPECT_EQ(util::json_compact(polled),
            R"({"status":"error","message":"Claude sign-in failed: access_denied"})");
  EXPECT_TRUE(proxy_.requests("platform.claude.com", "/v1/oauth/token").empty());
  EXPECT_TRUE(engine_->stop());
}

// A stand-in for an agent program's sign-in (its first argument `first`; any other run, such as
// the engine's version check, only prints a version): records its pid and the pid of a child it
// leaves in its process group (as npm's launchers leave their native program) under `bin`, runs
// `body`, waits for `bin`/NAME.go, then runs `finish`.
fs::path write_stand_in(const fs::path& bin, const std::string& name, const std::string& first,
                        const std::string& body, const std::string& finish) {
  fs::create_directories(bin);
  const fs::path script = bin / name;
  const std::string at = (bin / name).string();
  std::ofstream(script) << "#!/bin/sh\n"
                           "[ \"$1\" = \"" +
                               first + "\" ] || { echo \"" + name +
                               " 1.0.0\"; exit 0; }\n"
                               "echo $$ > \"" +
                               at +
                               ".pid\"\n"
                               "sleep 300 &\n"
                               "echo $! > \"" +
                               at + ".child\"\n"
                        << body << "while [ ! -f \"" + at + ".go\" ]; do sleep 0.05; done\n"
                        << "kill $! 2>/dev/null\n"
                        << finish;
  fs::permissions(script, fs::perms::owner_all);
  return script;
}

fs::path write_grok(const fs::path& bin) {
  const std::string args = (bin / "grok.args").string();
  return write_stand_in(
      bin, "grok", "--no-auto-update",
      "echo \"$@\" > \"" + args +
          "\"\n"
          "echo \"Open \\033[1mhttps://accounts.x.ai/device\\033[0m in a browser,\"\n"
          "echo \"Enter code: WDJB-MJHT\"\n",
      "printf '{\"https://auth.x.ai\":{\"key\":\"xai-1\",\"email\":\"g@example.com\","
      "\"user_id\":\"u-9\",\"oidc_issuer\":\"https://auth.x.ai\"}}' > \"$GROK_HOME/auth.json\"\n");
}

fs::path write_hermes(const fs::path& bin) {
  const std::string args = (bin / "hermes.args").string();
  return write_stand_in(
      bin, "hermes", "auth",
      "echo \"$@ $HERMES_SHARED_AUTH_DIR\" > \"" + args +
          "\"\n"
          "echo \"Open https://portal.nousresearch.com/device/verify to sign in\"\n"
          "echo \"Your code:\"\n"
          "echo \"  WXYZ-1234\"\n",
      "exit 0\n");
}

pid_t pid_in(const fs::path& file) {
  pid_t pid = 0;
  eventually(
      [&] {
        const std::string text = read_text(file);
        if (!text.empty() && text.back() == '\n') pid = std::stoi(text);
        return pid > 0;
      },
      std::chrono::seconds(30));
  return pid;
}

class ProgramSignInRpc : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(home_);
    auto env = engine_env(home_);
    env["GROK_EXECUTABLE"] = write_grok(bin_).string();
    env["HERMES_EXECUTABLE"] = write_hermes(bin_).string();
    engine_ = std::make_unique<Engine>(dir_, env);
    ASSERT_TRUE(engine_->listening()) << engine_->process().child().err();
  }
  json::value call(const std::string& method, const json::object& params) {
    return engine_->value(method, util::json_compact(params));
  }
  fs::path sign_in_home(const std::string& login_id) const {
    return engine_->process().data_dir() / "agent-accounts" / (".login-" + login_id);
  }

  TempDir dir_;
  fs::path home_ = dir_.path() / "home";
  fs::path bin_ = dir_.path() / "bin";
  std::unique_ptr<Engine> engine_;
};

TEST_F(ProgramSignInRpc, GrokAndHermesSignInThroughTheirPrograms) {
  struct Case {
    const char* program;
    json::object params;
    const char* url;
    const char* message;
    std::string args;  // with {home} for the sign-in home
  };
  const Case cases[] = {
      {"grok",
       {{"harness", "grok"}},
       "https://accounts.x.ai/device",
       "Enter the code WDJB-MJHT when asked.",
       "--no-auto-update login --device-auth\n"},
      {"hermes",
       {{"harness", "hermes"}, {"provider", "nous"}},
       "https://portal.nousresearch.com/device/verify",
       "Enter the code WXYZ-1234 when asked.",
       "auth add nous --type oauth --no-browser {home}/shared\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.program);
    auto start = call("StartAgentLogin", c.params);
    ASSERT_TRUE(start.is_object()) << util::json_compact(start);
    EXPECT_EQ(start.at("url"), c.url);
    EXPECT_EQ(start.at("mode"), "browser");
    const std::string id(start.at("loginId").as_string());
    const fs::path home = sign_in_home(id);
    std::string args = c.args;
    if (auto at = args.find("{home}"); at != std::string::npos) args.replace(at, 6, home.string());
    EXPECT_EQ(read_text(bin_ / (std::string(c.program) + ".args")), args);
    auto pending = call("PollAgentLogin", {{"loginId", id}});
    ASSERT_TRUE(pending.is_object()) << util::json_compact(pending);
    EXPECT_EQ(pending.at("status"), "pending");
    EXPECT_EQ(pending.at("message"), c.message);
    std::ofstream(bin_ / (std::string(c.program) + ".go")).close();
    auto done = poll_until_settled(*engine_, id);
    EXPECT_EQ(util::json_compact(done), R"({"status":"done"})");
    EXPECT_TRUE(eventually([&] { return !fs::exists(home); }, std::chrono::seconds(30)));
  }
  // Grok's new login is imported as its live login and listed.
  auto live = json::parse(read_text(home_ / ".grok" / "auth.json"));
  EXPECT_EQ(live.at("https://auth.x.ai").at("key"), "xai-1");
  auto listed = call("ListAgentAccounts", {});
  ASSERT_TRUE(listed.is_object()) << util::json_compact(listed);
  ASSERT_FALSE(listed.at("accounts").as_array().empty()) << util::json_compact(listed);
  EXPECT_EQ(listed.at("accounts").at(0).at("harness"), "grok");
  EXPECT_EQ(listed.at("accounts").at(0).at("email"), "g@example.com");
  EXPECT_TRUE(engine_->stop());
}

TEST_F(ProgramSignInRpc, CancelEndsTheProgramsWholeGroupAndAnswersOkForAnyId) {
  auto start = call("StartAgentLogin", {{"harness", "grok"}});
  ASSERT_TRUE(start.is_object()) << util::json_compact(start);
  const std::string id(start.at("loginId").as_string());
  const pid_t program = pid_in(bin_ / "grok.pid");
  const pid_t child = pid_in(bin_ / "grok.child");
  ASSERT_GT(program, 0);
  ASSERT_GT(child, 0);
  EXPECT_TRUE(alive(program));
  EXPECT_TRUE(alive(child));
  for (const std::string& any : {id, id, std::string("no-such-login"), std::string()}) {
    EXPECT_EQ(util::json_compact(call("CancelAgentLogin", {{"loginId", any}})), R"({"ok":true})")
        << any;
  }
  EXPECT_TRUE(
      eventually([&] { return !alive(program) && !alive(child); }, std::chrono::seconds(30)));
  EXPECT_TRUE(eventually([&] { return !fs::exists(sign_in_home(id)); }, std::chrono::seconds(30)));
  EXPECT_EQ(call("PollAgentLogin", {{"loginId", id}}),
            json::value("error: This sign-in attempt expired — start again."));
  EXPECT_TRUE(engine_->stop());
}

TEST_F(ProgramSignInRpc, StoppingTheEngineEndsPendingSignInsAndNoSignInHomeOutlivesIt) {
  auto grok = call("StartAgentLogin", {{"harness", "grok"}});
  ASSERT_TRUE(grok.is_object()) << util::json_compact(grok);
  auto claude = call("StartAgentLogin", {{"harness", "claude-code"}});
  ASSERT_TRUE(claude.is_object()) << util::json_compact(claude);
  const auto port = static_cast<std::uint16_t>(claude.at("callbackPort").as_int64());
  const pid_t program = pid_in(bin_ / "grok.pid");
  const pid_t child = pid_in(bin_ / "grok.child");
  ASSERT_GT(program, 0);
  ASSERT_GT(child, 0);
  EXPECT_FALSE(port_free(port));
  const fs::path data = engine_->process().data_dir();
  EXPECT_EQ(sign_in_homes(data).size(), 1u);

  engine_->process().child().signal(SIGTERM);
  EXPECT_EQ(engine_->process().child().wait_exit(std::chrono::seconds(60)), 0);
  EXPECT_TRUE(
      eventually([&] { return !alive(program) && !alive(child); }, std::chrono::seconds(30)));
  EXPECT_TRUE(port_free(port));
  EXPECT_EQ(sign_in_homes(data), std::vector<std::string>{});

  // What a crashed engine would leave: a sign-in home holding a fresh login, and a file.
  const fs::path accounts = data / "agent-accounts";
  fs::create_directories(accounts / ".login-crashed" / "shared");
  std::ofstream(accounts / ".login-crashed" / "auth.json") << R"({"tokens":{}})";
  std::ofstream(accounts / ".login-stray") << "x";
  engine_ = std::make_unique<Engine>(dir_, engine_env(home_));
  ASSERT_TRUE(engine_->listening()) << engine_->process().child().err();
  // Answered once the core holds the accounts service, which removed them when it was built.
  EXPECT_EQ(util::json_compact(engine_->value("ListAgentAccounts", "{}")),
            R"({"accounts":[],"warnings":[]})");
  EXPECT_EQ(sign_in_homes(data), std::vector<std::string>{});
  EXPECT_TRUE(engine_->stop());
}

}  // namespace
}  // namespace rovedizi

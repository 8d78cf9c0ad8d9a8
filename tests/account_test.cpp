// The product account over real RPC against the fake HTTPS edge: loopback and pasted sign-in,
// workspaces, sign-out, the shared refresh after a restart, and what a refused refresh does.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <boost/asio.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/json.hpp>

#include <algorithm>
#include <fstream>
#include <iostream>
#include <map>
#include <regex>
#include <set>

#include "engine/accounts/auth/testing/runner_keys.h"
#include "tests/testing/engine_process.h"
#include "tests/testing/fake_edge.h"
#include "tests/testing/journal_files.h"
#include "tests/testing/rpc_calls.h"
#include "util/base64.h"

namespace rovedizi::tests {
namespace {

namespace asio = boost::asio;
namespace json = boost::json;
using asio::experimental::awaitable_operators::operator&&;

// The first item of the AuthStatus stream.
asio::awaitable<std::string> auth_status(std::uint16_t port, std::string token) {
  return first_item_of(port, std::move(token), "AuthStatus");
}

// A browser's request to the loopback listener: the whole answer.
std::string browse(std::uint16_t port, const std::string& target) {
  asio::io_context io;
  asio::ip::tcp::socket socket(io);
  socket.connect({asio::ip::make_address("127.0.0.1"), port});
  const std::string request = "GET " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
  asio::write(socket, asio::buffer(request));
  std::string answer;
  boost::system::error_code ec;
  asio::read(socket, asio::dynamic_buffer(answer), ec);
  return answer;
}

std::string page(const std::string& status, const std::string& message) {
  const std::string body =
      "<html><body style='font-family:sans-serif;padding:2rem'>" + message + "</body></html>";
  return "HTTP/1.1 " + status + "\r\ncontent-type: text/html; charset=utf-8\r\ncontent-length: " +
         std::to_string(body.size()) + "\r\nconnection: close\r\n\r\n" + body;
}

std::string query_value(const std::string& url, const std::string& name) {
  std::smatch match;
  if (!std::regex_search(url, match, std::regex("[?&]" + name + "=([^&]*)"))) return {};
  return match[1];
}

json::object user(const std::string& id, const std::string& email) {
  return {{"id", id}, {"email", email}};
}

class AccountTest : public ::testing::Test {
 protected:
  void SetUp() override {
    edge_ = std::make_unique<FakeEdge>(dir_.path() / "edge");
    ASSERT_GT(edge_->port, 0) << "the fake edge did not start";
    callback_port_ = free_port();
  }

  void TearDown() override {
    if (HasFailure() && engine_) {
      std::cerr << "engine running: " << engine_->child().running() << "\n";
      const std::string err = engine_->child().err();
      std::cerr << "engine log tail:\n" << err.substr(err.size() > 4000 ? err.size() - 4000 : 0);
    }
  }

  void start_engine(std::map<std::string, std::optional<std::string>> extra = {}) {
    std::map<std::string, std::optional<std::string>> env{
        {"ROVEDIZI_EDGE_URL", edge_->url() + "/"},
        {"SSL_CERT_FILE", (edge_->folder / "ca.pem").string()},
        {"ROVEDIZI_WORKOS_CLIENT_ID", "  client 1/x \n"},
        {"VEVAVUZA_VIDURU_ZAD_ORAD", "https://idp.test/"},
        {"ROVEDIZI_CALLBACK_PORT", std::to_string(callback_port_)},
        {"ROVEDIZI_GITHUB_API_URL", edge_->url()},
        {"GITHUB_TOKEN", std::nullopt},
        {"GH_TOKEN", std::nullopt},
        {"NO_PROXY", "127.0.0.1"},
        {"no_proxy", "127.0.0.1"},
        {"HTTPS_PROXY", std::nullopt},
        {"https_proxy", std::nullopt},
        {"ALL_PROXY", std::nullopt},
        {"SPDLOG_LEVEL", "debug"}};
    for (auto& [name, value] : extra) env[name] = value;
    engine_ = std::make_unique<RunningEngine>(dir_, env);
    ASSERT_TRUE(engine_->listening()) << engine_->child().err();
  }

  std::string call(const std::string& method, json::value params = nullptr) {
    return run(call_one(engine_->port(), engine_->token(), method, std::move(params)));
  }
  std::string status() { return run(auth_status(engine_->port(), engine_->token())); }
  std::filesystem::path session_file() const { return engine_->data_dir() / "session.json"; }
  std::string session_text() const { return app::testing::read_file(session_file()); }
  // A Cloud runner's identity (org-r, u-r, dev-r at the fake edge, its URL followed by
  // `url_tail`) and its signing key, in the data folder before the engine starts.
  void write_runner(const auth::testing::RunnerKeyPair& pair, auth::testing::PublicKeyForm form,
                    const std::string& url_tail = "") {
    const auto data = dir_.path() / "data";
    std::filesystem::create_directories(data);
    std::ofstream(data / "runner.json")
        << R"({"orgId":"org-r","userId":"u-r","deviceId":"dev-r","edgeUrl":")" << edge_->url()
        << url_tail << R"("})";
    std::ofstream(data / "runner-key", std::ios::binary)
        << auth::testing::pkcs8_document(pair, form);
  }

  // Signs in through the loopback listener as a browser would; the callback page's answer.
  std::string loopback_sign_in(const std::string& code) {
    const std::string reply = call("SignIn");
    auto url = json::parse(reply).as_object()["url"].as_string();
    return browse(callback_port_,
                  "/callback?code=" + code + "&state=" + query_value(std::string(url), "state"));
  }

  app::testing::TempDir dir_;
  std::unique_ptr<FakeEdge> edge_;
  std::unique_ptr<RunningEngine> engine_;
  std::uint16_t callback_port_ = 0;
};

TEST_F(AccountTest, LoopbackSignInWorkspacesAndSignOut) {
  json::object ada = user("u-1", "ada@example.com");
  ada["firstName"] = "Ada";
  ada["lastName"] = "Lovelace";
  // Claims a day in the past but an hour apart: the token is kept an hour from receipt.
  edge_->configure({{"codes", {{"c-1", {{"user", ada}}}}},
                    {"members", json::array{"org-1"}},
                    {"iatOffset", -86400},
                    {"orgs", json::array{json::object{
                                 {"id", "m-1"}, {"organizationId", "org-1"}, {"name", "One"}}}}});
  start_engine();
  EXPECT_EQ(status(), R"({"state":"signedOut"})");
  EXPECT_EQ(call("ListOrgs"), "error: signed out");

  const std::string reply = call("SignIn");
  const std::string url(json::parse(reply).as_object()["url"].as_string());
  const std::string state = query_value(url, "state");
  EXPECT_TRUE(std::regex_match(
      state, std::regex("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}")))
      << state;
  EXPECT_EQ(url,
            "https://idp.test/user_management/authorize?response_type=code&client_id=client%"
            "201%2Fx&redirect_uri=http%3A%2F%2F127.0.0.1%3A" +
                std::to_string(callback_port_) + "%2Fcallback&provider=authkit&state=" + state);

  EXPECT_EQ(browse(callback_port_, "/elsewhere?state=" + state + "&code=c-1"),
            page("404 Not Found", "Not found."));
  EXPECT_EQ(browse(callback_port_, "/callback?state=" + state),
            page("400 Bad Request", "Invalid or expired sign-in link. Start again from Rovedizi."));
  EXPECT_EQ(browse(callback_port_, "/callback?code=c-1&state=" + state),
            page("200 OK", "Signed in. You can close this tab and return to Rovedizi."));
  EXPECT_EQ(browse(callback_port_, "/callback?code=c-1&state=" + state),
            page("400 Bad Request", "Invalid or expired sign-in link. Start again from Rovedizi."));

  struct stat info {};
  ASSERT_EQ(::stat(session_file().c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0600u);
  const auto issued = edge_->requests("/auth/exchange");
  ASSERT_EQ(issued.size(), 1u);
  EXPECT_TRUE(issued[0].at("auth").is_null());
  EXPECT_TRUE(std::regex_match(
      session_text(),
      std::regex(
          R"(\{"refreshToken":"rt-[0-9]+","user":\{"id":"u-1","email":"ada@example.com","name":"Ada Lovelace"\}\})")))
      << session_text();
  EXPECT_EQ(
      status(),
      R"({"state":"needsOrganization","user":{"id":"u-1","email":"ada@example.com","name":"Ada Lovelace"}})");

  EXPECT_EQ(call("ListOrgs"), R"({"orgs":[{"id":"m-1","organizationId":"org-1","name":"One"}]})");
  EXPECT_EQ(call("SelectOrg", json::object{{"organizationId", "org-9"}}),
            "error: could not switch to that workspace — you may no longer be a member");
  EXPECT_EQ(call("SelectOrg", json::object{}), "error: bad params: missing field `organizationId`");
  EXPECT_EQ(call("SelectOrg", json::array{}),
            "error: bad params: invalid length 0, expected struct P with 1 element");
  EXPECT_EQ(call("CreateOrg", nullptr), "error: bad params: invalid type: null, expected struct P");
  EXPECT_EQ(call("SelectOrg", json::object{{"organizationId", "org-1"}}), R"({"ok":true})");
  EXPECT_EQ(call("SelectOrg", json::array{"org-1"}), R"({"ok":true})");
  EXPECT_EQ(
      status(),
      R"({"state":"signedIn","user":{"id":"u-1","email":"ada@example.com","name":"Ada Lovelace"},"orgId":"org-1"})");
  EXPECT_NE(session_text().find(R"(,"orgId":"org-1"})"), std::string::npos) << session_text();

  // Only the workspace switches refreshed: the first token was still within its hour.
  for (const auto& request : edge_->requests("/auth/refresh")) {
    EXPECT_TRUE(request.at("body").as_object().contains("organizationId"));
  }

  EXPECT_EQ(call("SignOut"), R"({"ok":true})");
  EXPECT_FALSE(std::filesystem::exists(session_file()));
  EXPECT_EQ(status(), R"({"state":"signedOut"})");
  // A local engine runs on after a sign-out.
  EXPECT_EQ(call("ListOrgs"), "error: signed out");
  EXPECT_TRUE(engine_->child().running());
  EXPECT_EQ(engine_->child().err().find("rt-"), std::string::npos) << "a token reached the log";
  EXPECT_EQ(engine_->child().err().find("c-1"), std::string::npos) << "a code reached the log";
}

TEST_F(AccountTest, PastedCodeSignsInAndBadCodesAreRefused) {
  json::object entry{{"user", user("u-2", "bo@example.com")}, {"org", "org-2"}};
  json::object codes{{"c-2", entry}};
  edge_->configure(json::object{{"codes", codes}});
  start_engine();
  EXPECT_EQ(call("CompleteSignIn", json::object{}), "error: bad params: missing field `code`");
  EXPECT_EQ(call("CompleteSignIn", json::object{{"code", 7}}),
            "error: bad params: invalid type: integer `7`, expected a string");
  const std::string reply = call("SignInHeadless");
  const std::string url(json::parse(reply).as_object()["url"].as_string());
  EXPECT_NE(url.find("&redirect_uri=https%3A%2F%2F127.0.0.1%3A" + std::to_string(edge_->port) +
                     "%2Fauth%2Fcli%2Fcallback&"),
            std::string::npos)
      << url;
  const std::string state = query_value(url, "state");
  const std::string invalid =
      "error: invalid or expired sign-in code — start sign-in again and paste the full code";
  for (const std::string& bad :
       std::vector<std::string>{"no-dot", ".c-2", state + ".", "0000.c-2"}) {
    EXPECT_EQ(call("CompleteSignIn", json::object{{"code", bad}}), invalid) << bad;
  }
  EXPECT_TRUE(edge_->requests("/auth/exchange").empty());
  EXPECT_EQ(call("CompleteSignIn", json::object{{"code", "  " + state + ".c-2\n"}}),
            R"({"ok":true})");
  EXPECT_EQ(
      status(),
      R"({"state":"signedIn","user":{"id":"u-2","email":"bo@example.com","name":null},"orgId":"org-2"})");
  // The state is used up.
  EXPECT_EQ(call("CompleteSignIn", json::object{{"code", state + ".c-2"}}), invalid);
}

// A stored session whose refresh token the edge knows: the engine starts synced.
class RestartedAccountTest : public AccountTest {
 protected:
  void seed(json::object settings) {
    // A first engine signs in; the session file it leaves is what the next start reads.
    settings["codes"] = {{"c-3", {{"user", user("u-3", "cy@example.com")}, {"org", "org-3"}}}};
    settings["members"] = json::array{"org-3", "org-4"};
    edge_->configure(settings);
    start_engine();
    ASSERT_NE(loopback_sign_in("c-3").find("200 OK"), std::string::npos);
    // A synced engine stops on sign-out, so the first one is stopped by signal instead.
    engine_->child().signal(SIGTERM);
    engine_->child().wait();
    engine_.reset();
    ASSERT_TRUE(std::filesystem::exists(dir_.path() / "data" / "session.json"));
  }
};

asio::awaitable<std::vector<std::string>> concurrent_calls(std::uint16_t port, std::string token) {
  util::TaskTracker connection(co_await asio::this_coro::executor);
  auto client = co_await rpc::client::connect("127.0.0.1", port, token, connection);
  if (!client) co_return std::vector<std::string>{"connect: " + client.error().display()};
  auto& c = **client;
  const json::value none;
  const json::value select = json::object{{"organizationId", "org-4"}};
  auto l1 = c.call_remote("ListOrgs", none);
  auto l2 = c.call_remote("ListOrgs", none);
  auto l3 = c.call_remote("ListOrgs", none);
  auto l4 = c.call_remote("ListOrgs", none);
  auto l5 = c.call_remote("ListOrgs", none);
  auto s1 = c.call_remote("SelectOrg", select);
  auto all = co_await (std::move(l1) && std::move(l2) && std::move(l3) && std::move(l4) &&
                       std::move(l5) && std::move(s1));
  std::vector<std::string> out;
  out.push_back(reply_text(std::get<0>(all)));
  out.push_back(reply_text(std::get<1>(all)));
  out.push_back(reply_text(std::get<2>(all)));
  out.push_back(reply_text(std::get<3>(all)));
  out.push_back(reply_text(std::get<4>(all)));
  out.push_back(reply_text(std::get<5>(all)));
  client->reset();
  co_await connection.wait_for(std::chrono::seconds(10));
  co_return out;
}

// The first engine of these cases is stopped right after its sign-in, while its core may still
// be assembling: the stop lets the assembly finish and shuts its core down (cancelled half way,
// the engine never ended and the case hung).
TEST_F(RestartedAccountTest, RestartRefreshesOnceForConcurrentCallers) {
  seed({{"refreshDelay", 1}, {"orgs", json::array()}});
  const auto before = edge_->requests("/auth/refresh").size();
  start_engine();
  const auto replies = run(concurrent_calls(engine_->port(), engine_->token()));
  ASSERT_EQ(replies.size(), 6u);
  for (int i = 0; i < 5; ++i) EXPECT_EQ(replies[i], R"({"orgs":[]})");
  EXPECT_EQ(replies[5], R"({"ok":true})");

  const auto all = edge_->requests("/auth/refresh");
  std::vector<json::object> refreshes(all.begin() + static_cast<long>(before), all.end());
  std::size_t shared = 0;
  std::set<std::string> sent;
  for (auto& request : refreshes) {
    auto& body = request["body"].as_object();
    if (!body.contains("organizationId")) ++shared;
    EXPECT_TRUE(sent.insert(std::string(body["refreshToken"].as_string())).second)
        << "a rotated token was sent twice";
  }
  EXPECT_EQ(shared, 1u);
  EXPECT_EQ(refreshes.size(), 2u);
  // The file holds the token the last refresh issued (the one the next refresh would send).
  EXPECT_TRUE(app::testing::eventually(
      [&] { return session_text().find(R"("orgId":"org-4")") != std::string::npos; }));
  EXPECT_EQ(
      status(),
      R"({"state":"signedIn","user":{"id":"u-3","email":"cy@example.com","name":null},"orgId":"org-4"})");
}

TEST_F(RestartedAccountTest, RefusedRefreshSignsOutOnlyOnTheEdgesVerdict) {
  seed({});
  const std::string stored = app::testing::read_file(dir_.path() / "data" / "session.json");
  for (int status : {403, 404, 429}) {
    edge_->configure({{"refreshStatus", status}});
    start_engine();
    EXPECT_EQ(call("ListOrgs"), "error: access token temporarily unavailable: refresh failed (" +
                                    std::to_string(status) + ")");
    EXPECT_EQ(session_text(), stored) << status;
    engine_->child().signal(SIGTERM);
    engine_->child().wait();
    engine_.reset();
  }
  edge_->configure({{"refreshStatus", 401}});
  start_engine();
  // A synced engine signs out on the edge's 401 and stops.
  EXPECT_TRUE(engine_->child().wait_exit(std::chrono::seconds(60)).has_value())
      << engine_->child().err();
  EXPECT_FALSE(std::filesystem::exists(dir_.path() / "data" / "session.json"));
}

// A synced engine stopped by its account's sign-out leaves the account's running turn stopped,
// not cut off for the next engine to resume.
TEST_F(RestartedAccountTest, ASignOutLeavesNoTurnForTheNextEngineToResume) {
  seed({});
  start_engine({{"ROVEDIZI_MOCK_DELAY_MS", "300"}, {"ROVEDIZI_MOCK_REPEAT", "40"}});
  const auto data = engine_->data_dir();
  EXPECT_EQ(
      call("Mutate", json::parse(R"({"op":"createChat","chatId":"chat-1","deviceId":")" +
                                 engine_->device_id() +
                                 R"(","config":{"harness":"mock","sandbox":"workspace-write"}})")),
      R"({"ok":true})");
  EXPECT_NE(
      call("QueueMessage", json::object{{"chatId", "chat-1"}, {"text", "hello"}}).find(R"({"id":)"),
      std::string::npos);
  // The turn is under way: events journaled, none of them its end.
  ASSERT_TRUE(app::testing::eventually(
      [&] {
        const auto types = tests::event_types(tests::journal(data, "chat-1"));
        return types.size() >= 2 && std::find(types.begin(), types.end(), "done") == types.end();
      },
      std::chrono::seconds(60)))
      << engine_->child().err();
  EXPECT_EQ(call("SignOut"), R"({"ok":true})");
  ASSERT_TRUE(engine_->child().wait_exit(std::chrono::seconds(60)).has_value())
      << engine_->child().err();
  // The turn closed as stopped: neither the shutdown's cut-off nor its marker, which would
  // have the next engine send it again. (Its stop marker goes with the closing line.)
  const auto lines = tests::journal(data, "chat-1");
  ASSERT_FALSE(lines.empty());
  const auto& last = lines.back().at("event").as_object();
  EXPECT_EQ(last.at("type"), "done");
  EXPECT_EQ(last.at("status"), "interrupted");
  EXPECT_TRUE(last.at("error").is_null()) << last;
  EXPECT_FALSE(tests::journal_side_file(data, "chat-1", ".shutdown"));
}

TEST_F(RestartedAccountTest, SignOutLeavesNoUsageLimitResumeForTheNextStart) {
  seed({});
  const auto limits = dir_.path() / "data" / "limit-resumes.json";
  std::ofstream(limits)
      << R"({"chat-a":{"messageId":"m-1","harness":"claude-code","stoppedAt":"2026-01-01T00:00:00Z","state":"waiting"}})";
  // Stopped while signed in, the engine keeps its waiting resume for the next start.
  start_engine();
  engine_->child().signal(SIGTERM);
  engine_->child().wait();
  engine_.reset();
  EXPECT_NE(app::testing::read_file(limits).find("chat-a"), std::string::npos);
  // Stopped by a sign-out, it leaves none.
  start_engine();
  EXPECT_EQ(call("SignOut"), R"({"ok":true})");
  EXPECT_TRUE(engine_->child().wait_exit(std::chrono::seconds(60)).has_value())
      << engine_->child().err();
  EXPECT_EQ(app::testing::read_file(limits), "{}");
}

std::string git(const std::filesystem::path& dir, const std::string& args) {
  const std::string command = "git -C '" + dir.string() + "' " + args + " 2>&1";
  std::string out;
  if (FILE* pipe = ::popen(command.c_str(), "r")) {
    char buffer[256];
    while (std::fgets(buffer, sizeof buffer, pipe) != nullptr) out += buffer;
    ::pclose(pipe);
  }
  return trimmed(out);
}

TEST_F(AccountTest, AuthorPicturesComeFromOneCommitPageAndOneDownloadEach) {
  const auto repo = dir_.path() / "repo";
  std::filesystem::create_directories(repo);
  git(repo, "init -q -b main");
  git(repo, "-c user.name=Ada -c user.email=Ada@X.com commit -q --allow-empty -m one");
  git(repo, "remote add origin https://github.com/Octo/Repo.git");
  const std::string sha = git(repo, "rev-parse HEAD");
  ASSERT_EQ(sha.size(), 40u) << sha;
  json::array commits{json::object{{"sha", sha},
                                   {"commit", {{"author", {{"email", "ada@x.com"}}}}},
                                   {"author", {{"avatar_url", edge_->url() + "/avatars/1?v=4"}}}},
                      json::object{{"sha", std::string(40, 'b')},
                                   {"commit", {{"author", {{"email", "bo@x.com"}}}}},
                                   {"author", nullptr}}};
  json::object routes{
      {"GET /repos/Octo/Repo/commits", {{"open", true}, {"body", commits}}},
      {"GET /avatars/1", {{"open", true}, {"raw", "PNGDATA"}}},
  };
  edge_->configure({{"routes", routes}});
  start_engine();
  json::array authors{json::object{{"sha", sha}, {"email", " Ada@X.com "}},
                      json::object{{"sha", std::string(40, 'b')}, {"email", "bo@x.com"}},
                      json::object{{"sha", "c"}, {"email", "ADA@x.com"}}};
  const json::object params{{"cwd", repo.string()}, {"authors", authors}};
  const std::string expected = R"({"ada@x.com":"UE5HREFUQQ=="})";
  EXPECT_EQ(call("ResolveGitAvatars", params), expected);
  EXPECT_EQ(call("ResolveGitAvatars", params), expected);
  EXPECT_EQ(edge_->requests("/repos/Octo/Repo/commits?per_page=100&page=1").size(), 1u);
  EXPECT_EQ(edge_->requests("/avatars/1?v=4&s=40").size(), 1u);
  // Another page is asked for once too; a folder without a GitHub origin answers nothing.
  json::object later = params;
  later["cursor"] = 100;
  later["limit"] = 100;
  EXPECT_EQ(call("ResolveGitAvatars", later), expected);
  EXPECT_EQ(edge_->requests("/repos/Octo/Repo/commits?per_page=100&page=2").size(), 1u);
  EXPECT_EQ(
      call("ResolveGitAvatars", json::object{{"cwd", dir_.path().string()}, {"authors", authors}}),
      "{}");
}

TEST_F(AccountTest, CloudAndVaultWithoutASessionAnswerDefaultsAndSendNothing) {
  start_engine();
  const std::string sign_in =
      "error: Cloud needs a signed-in Rovedizi account with sync on. Sign in from Settings → "
      "Account.";
  struct Case {
    std::string method;
    json::value params;
    std::string reply;
  };
  const std::vector<Case> cases = {
      {"CloudStatus", nullptr,
       R"({"state":"off","awakeSessions":0,"maxAwakeSessions":0,"available":false})"},
      {"CloudEnable", nullptr,
       R"({"state":"off","awakeSessions":0,"maxAwakeSessions":0,"available":false})"},
      {"CloudSessions", nullptr, R"({"sessions":[],"available":false})"},
      {"VaultStatus", nullptr, R"({"connections":[],"devices":[],"available":false})"},
      {"CloudSessionDelete", json::object{{"chatId", "a/b"}}, "error: malformed chatId"},
      {"CloudSessionWake", json::object{{"chatId", std::string(129, 'a')}},
       "error: malformed chatId"},
      {"CloudSessionWake", json::object{{"chatId", std::string(128, 'a')}}, sign_in},
      {"CloudSessionSleep", json::object{}, "error: bad params: missing field `chatId`"},
      {"VaultRevokeDevice", json::object{{"deviceId", "   "}}, "error: deviceId is required"},
      {"VaultPutApiKey", json::object{{"provider", "claude"}, {"key", "k"}},
       "error: claude is not an API-key provider (use anthropic-key or openai-key)"},
      {"VaultPutApiKey", json::object{{"provider", "openai-key"}, {"key", " \u00a0 "}},
       "error: Paste an API key first."},
      {"VaultPutApiKey", json::object{{"provider", "openai-key"}, {"key", "sk 1"}},
       "error: That doesn't look like an API key (it contains spaces)."},
      {"VaultPutApiKey", json::object{{"provider", "openai-key"}, {"key", " sk-1 "}}, sign_in},
      {"VaultPutApiKey", json::object{{"provider", "nope"}, {"key", "k"}},
       "error: bad params: unknown variant `nope`, expected one of `codex`, `claude`, `github`, "
       "`anthropic-key`, `openai-key`"},
      {"GithubConnectPoll", json::object{{"flowId", " "}}, "error: flowId is required"},
      {"CloudUsage", nullptr,
       R"({"from":"","to":"","days":[],"credits":0.0,"balance":0.0,"available":false})"},
      {"CloudUsage", json::array{"2026-12-01"},
       R"({"from":"2026-12-01","to":"","days":[],"credits":0.0,"balance":0.0,"available":false})"},
      {"CloudUsage", json::object{{"to", 7}},
       "error: bad params: invalid type: integer `7`, expected a string"},
      {"ListCloudBranches", json::object{}, "error: bad params: missing field `repo`"},
      {"ListCloudBranches", json::object{{"repo", "o/r"}}, sign_in},
      {"ListCloudBranches", json::array{"o/r", "main"}, sign_in},
      {"ListCloudBranches", json::object{{"repo", "o/r"}, {"defaultBranch", 1}},
       "error: bad params: invalid type: integer `1`, expected a string"},
      {"ListCloudBranches", "o/r",
       "error: bad params: invalid type: string \"o/r\", expected struct ListCloudBranchesParams"},
      {"ListGithubRepos", nullptr, sign_in},
      // The records are read by the common rules: null as {}, the array form, typed errors.
      {"CloudSessionWake", nullptr, "error: bad params: missing field `chatId`"},
      {"GithubConnectPoll", nullptr, "error: bad params: missing field `flowId`"},
      {"VaultRevokeDevice", json::object{{"deviceId", 5}},
       "error: bad params: invalid type: integer `5`, expected a string"},
      {"VaultAuthorize", json::array{"github"}, sign_in},
      {"VaultDisconnect", json::object{{"provider", "github"}, {"authorizedDevices", nullptr}},
       "error: bad params: invalid type: null, expected a sequence"},
      {"GithubConnectStart", json::object{{"authorizedDevices", json::array{1}}},
       "error: bad params: invalid type: integer `1`, expected a string"},
      {"VaultPutApiKey", json::array{"openai-key"},
       "error: bad params: invalid length 1, expected struct PutKeyParams with 3 elements"},
      {"CloudSessionSleep", "c-1",
       "error: bad params: invalid type: string \"c-1\", expected struct ChatParams"},
      {"ListGithubRepos", json::array{}, sign_in},
      {"ListGithubRepos", json::object{{"query", 5}},
       "error: bad params: invalid type: integer `5`, expected a string"},
      {"ListGithubRepos", json::array{"q", "r"},
       "error: bad params: invalid length 2, expected fewer elements in array"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(call(c.method, c.params), c.reply) << c.method << " " << json::serialize(c.params);
  }
  // A Cloud chat is checked against the project before anything is sent.
  ASSERT_EQ(call("Mutate", json::object{{"op", "createSpace"},
                                        {"spaceId", "s-1"},
                                        {"deviceId", engine_->device_id()},
                                        {"path", (dir_.path() / "p").string()}}),
            R"({"ok":true})");
  const std::vector<std::pair<json::object, std::string>> chats = {
      {{{"op", "createChat"}, {"chatId", "c-1"}, {"cloud", true}},
       "error: Cloud sessions run in a project."},
      {{{"op", "createChat"}, {"chatId", "c-1"}, {"cloud", true}, {"spaceId", "gone"}},
       "error: That project no longer exists."},
      {{{"op", "createChat"}, {"chatId", "c-1"}, {"cloud", true}, {"spaceId", "s-1"}},
       "error: This project has no GitHub repository for Cloud to clone."},
  };
  for (const auto& [params, reply] : chats) {
    EXPECT_EQ(call("Mutate", params), reply) << json::serialize(params);
  }
  std::ifstream log(edge_->folder / "requests.jsonl");
  std::string line;
  EXPECT_FALSE(std::getline(log, line)) << "a request reached the edge: " << line;
}

// Deleting a Cloud chat deletes the Cloud machines of it and its Cloud children, one after
// another: a failure for the first leaves the second still deleted.
TEST_F(RestartedAccountTest, DeletingACloudChatDeletesItsCloudMachines) {
  json::object routes{
      {"DELETE /cloud/org-3/sessions/cp", {{"status", 500}, {"raw", "<html>oops</html>"}}},
      {"DELETE /cloud/org-3/sessions/ck", {{"body", json::object{}}}},
  };
  seed({{"routes", routes}});
  start_engine();
  ASSERT_EQ(
      call("Mutate",
           json::object{{"op", "createChat"}, {"chatId", "cp"}, {"deviceId", "cloud-machine"}}),
      R"({"ok":true})");
  // A child of a Cloud chat is placed on its parent's machine.
  ASSERT_EQ(call("Mutate", json::object{{"op", "createChat"},
                                        {"chatId", "ck"},
                                        {"deviceId", "cloud-machine"},
                                        {"parentChatId", "cp"}}),
            R"({"ok":true,"deviceId":"cloud-machine","cwd":"~"})");
  ASSERT_EQ(call("Mutate", json::object{{"op", "deleteChat"}, {"chatId", "cp"}}), R"({"ok":true})");
  EXPECT_TRUE(
      app::testing::eventually([&] { return !edge_->requests("/cloud/org-3/sessions/ck").empty(); },
                               std::chrono::seconds(30)));
  const auto first = edge_->requests("/cloud/org-3/sessions/cp");
  const auto second = edge_->requests("/cloud/org-3/sessions/ck");
  ASSERT_EQ(first.size(), 1u);
  ASSERT_EQ(second.size(), 1u);
  EXPECT_EQ(first[0].at("method"), "DELETE");
  EXPECT_EQ(second[0].at("method"), "DELETE");
}

TEST_F(RestartedAccountTest, CloudAndVaultCallsCarryTheAccessToken) {
  json::object routes{
      {"GET /cloud/org-3", {{"body", {{"state", "ready"}, {"available", true}}}}},
      {"GET /cloud/org-3/sessions", {{"status", 500}, {"raw", "<html>oops</html>"}}},
      {"GET /vault/org-3", {{"status", 404}, {"body", {{"error", "not_found"}}}}},
      {"PUT /vault/org-3/credentials/openai-key",
       {{"body", {{"connections", json::array()}, {"devices", json::array()}}}}},
      {"POST /vault/org-3/accounts/codex/active", {{"body", {{"accounts", json::array()}}}}},
      {"GET /vault/org-3/github/branches",
       {{"body", {{"branches", json::array{"dev", "main", "feature"}}}}}},
      {"GET /vault/org-3/github/repos",
       {{"body", json::array{json::object{{"fullName", "o/r"},
                                          {"cloneUrl", "https://github.test/o/r.git"},
                                          {"defaultBranch", "main"},
                                          {"private", false},
                                          {"extra", 1}}}}}},
      {"POST /cloud/org-3/enable",
       {{"status", 403}, {"body", {{"message", "  Ask an admin to turn on Cloud.  "}}}}},
  };
  seed({{"routes", routes}});
  start_engine();
  EXPECT_EQ(call("CloudStatus"),
            R"({"state":"ready","awakeSessions":0,"maxAwakeSessions":0,"available":true})");
  EXPECT_EQ(call("CloudSessions"),
            "error: Cloud sessions failed on Rovedizi's servers (500) — try again.");
  EXPECT_EQ(call("VaultStatus"), R"({"connections":[],"devices":[],"available":false})");
  EXPECT_EQ(call("CloudEnable"), "error: Ask an admin to turn on Cloud.");
  EXPECT_EQ(call("VaultPutApiKey", json::object{{"provider", "openai-key"},
                                                {"key", "  sk-1\n"},
                                                {"authorizedDevices", json::array{"d-1"}}}),
            R"({"connections":[],"devices":[],"available":true})");
  EXPECT_EQ(call("ListCloudBranches", json::object{{"repo", "o/r"}, {"defaultBranch", "main"}}),
            R"([{"name":"main","current":true},{"name":"dev","current":false},)"
            R"({"name":"feature","current":false}])");
  EXPECT_EQ(edge_->requests("/vault/org-3/github/branches?repo=o%2Fr").size(), 1u);
  EXPECT_EQ(call("ListGithubRepos", json::object{{"query", "  o/  "}}),
            R"({"repos":[{"fullName":"o/r","cloneUrl":"https://github.test/o/r.git",)"
            R"("defaultBranch":"main","private":false,"description":null,"pushedAt":0}]})");
  EXPECT_EQ(edge_->requests("/vault/org-3/github/repos?q=o%2F").size(), 1u);
  const auto put = edge_->requests("/vault/org-3/credentials/openai-key");
  ASSERT_EQ(put.size(), 1u);
  EXPECT_EQ(json::serialize(put[0].at("body")),
            R"({"material":{"key":"sk-1"},"authorizedDevices":["d-1"]})");
  const auto cleared = edge_->requests("/vault/org-3/accounts/codex/active");
  ASSERT_EQ(cleared.size(), 1u);
  EXPECT_EQ(json::serialize(cleared[0].at("body")), R"({"slot":null})");
  // Every Cloud route got the access token, never the refresh token.
  for (const auto* path : {"/cloud/org-3", "/cloud/org-3/sessions", "/vault/org-3"}) {
    for (auto& request : edge_->requests(path)) {
      const std::string auth(request.at("auth").as_string());
      EXPECT_TRUE(auth.starts_with("Bearer h.")) << auth;
    }
  }
  EXPECT_EQ(engine_->child().err().find("sk-1"), std::string::npos) << "the key reached the log";
}

// CloudUsage asks the edge for the days named (the edge's own range when neither end is given)
// and answers every key in order, whatever order the edge wrote them in; a route the edge does
// not have answers an unavailable record, other refusals and unreadable replies their sentence.
// The edge's records reach the application in their own key order, without the keys they do not
// know and without the optional ones that are null; a record that lacks a required key or holds
// a word outside its words is an unexpected reply.
TEST_F(RestartedAccountTest, CloudAndVaultRecordsAreWrittenInTheirOwnShape) {
  json::object routes{
      {"GET /cloud/org-3/sessions",
       {{"raw", R"({"sessions":[{"createdAt":5,"state":"ready","chatId":"c","extra":1,)"
                R"("spaceId":"s","deviceId":"cloud-1","repo":null}],"available":false})"}}},
      {"POST /cloud/org-3/sessions/c/wake",
       {{"raw", R"({"chatId":"c","deviceId":"d","spaceId":"s","state":"napping","createdAt":1})"}}},
      {"POST /cloud/org-3/sessions/c/sleep",
       {{"raw", R"({"chatId":"c","deviceId":"d","spaceId":"s","state":"sleeping"})"}}},
      {"GET /vault/org-3",
       {{"raw", R"({"devices":[{"kind":"desktop","enrolledAt":3,"deviceId":"d-1","x":1}],)"
                R"("connections":[{"updatedAt":2,"status":"connected","provider":"github",)"
                R"("account":null}],"githubInstallUrl":"u"})"}}},
      {"POST /vault/org-3/github/device",
       {{"raw", R"({"expiresAt":9,"intervalSecs":5,"verificationUri":"https://g/x",)"
                R"("userCode":"AB-CD","flowId":"f-1","extra":true})"}}},
      {"POST /vault/org-3/github/device/f-1", {{"raw", R"({"error":null,"state":"pending"})"}}},
  };
  seed({{"routes", routes}});
  start_engine();
  EXPECT_EQ(call("CloudSessions"),
            R"({"sessions":[{"chatId":"c","deviceId":"cloud-1","spaceId":"s","state":"ready",)"
            R"("createdAt":5}],"available":true})");
  EXPECT_EQ(call("CloudSessionWake", json::object{{"chatId", "c"}}),
            "error: Wake the Cloud session: unexpected reply from Rovedizi's servers (unknown "
            "word in field `state`)");
  EXPECT_EQ(call("CloudSessionSleep", json::object{{"chatId", "c"}}),
            "error: Put the Cloud session to sleep: unexpected reply from Rovedizi's servers "
            "(missing field `createdAt`)");
  EXPECT_EQ(call("VaultStatus"),
            R"({"connections":[{"provider":"github","status":"connected","authorizedDevices":[],)"
            R"("updatedAt":2,"accounts":0,"hasActive":false}],)"
            R"("devices":[{"deviceId":"d-1","kind":"desktop","enrolledAt":3}],"available":true,)"
            R"("githubInstallUrl":"u"})");
  EXPECT_EQ(call("GithubConnectStart"),
            R"({"flowId":"f-1","userCode":"AB-CD","verificationUri":"https://g/x",)"
            R"("intervalSecs":5,"expiresAt":9})");
  EXPECT_EQ(call("GithubConnectPoll", json::object{{"flowId", "f-1"}}), R"({"state":"pending"})");
}

// The Cloud status is read as its record wherever it is read: the CloudStatus method, the
// status CloudEnable and CloudDelete answer, and the Cloud machine a Cloud sign-in asks for. A
// reply without `state`, or with a word outside the Cloud states, is an unexpected reply; the
// credits the edge reports pass through.
TEST_F(RestartedAccountTest, CloudStatusNeedsItsStateWhereverItIsRead) {
  seed({});
  start_engine();
  auto answer_with = [&](json::object route) {
    json::object settings{{"routes",
                           {{"GET /cloud/org-3", route},
                            {"POST /cloud/org-3/enable", route},
                            {"DELETE /cloud/org-3", route}}}};
    settings["codes"] = {{"c-3", {{"user", user("u-3", "cy@example.com")}, {"org", "org-3"}}}};
    settings["members"] = json::array{"org-3", "org-4"};
    edge_->configure(settings);
  };
  const std::string unexpected = "error: {}: unexpected reply from Rovedizi's servers (";
  const std::vector<std::pair<std::string, std::string>> answers = {
      {R"({"deviceId":"cloud-m","available":true})", "missing field `state`)"},
      {R"({"state":null,"deviceId":"cloud-m"})", "missing field `state`)"},
      {R"({"state":"awake","deviceId":"cloud-m"})", "unknown word in field `state`)"},
      {R"({"state":1,"deviceId":"cloud-m"})", "invalid type for field `state`)"},
  };
  const std::vector<std::pair<std::string, std::string>> callers = {
      {"CloudStatus", "Cloud status"},
      {"CloudEnable", "Turn on Cloud"},
      {"CloudDelete", "Delete Cloud"}};
  const json::object sign_in{{"targetDeviceId", "cloud"}, {"harness", "codex"}};
  for (const auto& [body, why] : answers) {
    answer_with({{"raw", body}});
    for (const auto& [method, action] : callers) {
      std::string sentence = unexpected + why;
      sentence.replace(sentence.find("{}"), 2, action);
      EXPECT_EQ(call(method), sentence) << body;
    }
    std::string sentence = unexpected + why;
    sentence.replace(sentence.find("{}"), 2, "Cloud status");
    EXPECT_EQ(call("StartAgentLogin", sign_in), sentence) << body;
  }
  answer_with({{"raw", R"({"credits":2.5,"available":true,"state":"ready","extra":1})"}});
  EXPECT_EQ(call("CloudStatus"), R"({"state":"ready","awakeSessions":0,"maxAwakeSessions":0,)"
                                 R"("available":true,"credits":2.5})");
  // A status without a machine is a Cloud not yet set up.
  EXPECT_EQ(call("StartAgentLogin", sign_in), "error: Turn Cloud on in Settings → Cloud first.");
}

TEST_F(RestartedAccountTest, CloudUsageAsksForTheDaysAndWritesEveryKey) {
  const std::string body =
      R"({"to":"2026-12-07","from":"2026-12-01","extra":true,"days":[)"
      R"({"day":"2026-12-01","credits":1.5},{"day":"2026-12-02","credits":0}],)"
      R"("credits":2,"balance":-3.25})";
  seed({{"routes", {{"GET /cloud/org-3/usage", {{"raw", body}}}}}});
  start_engine();
  const std::string usage =
      R"({"from":"2026-12-01","to":"2026-12-07","days":[{"day":"2026-12-01","credits":1.5},)"
      R"({"day":"2026-12-02","credits":0.0}],"credits":2.0,"balance":-3.25,"available":true})";
  const std::vector<std::pair<json::value, std::string>> asked = {
      {nullptr, "/cloud/org-3/usage"},
      {json::object{}, "/cloud/org-3/usage"},
      {json::array{}, "/cloud/org-3/usage"},
      {json::object{{"from", "2026-12-01"}, {"to", "2026-12-07"}},
       "/cloud/org-3/usage?from=2026-12-01&to=2026-12-07"},
      {json::array{"2026-12-01 & more"}, "/cloud/org-3/usage?from=2026-12-01+%26+more"},
  };
  for (const auto& [params, path] : asked) {
    const std::size_t before = edge_->requests(path).size();
    EXPECT_EQ(call("CloudUsage", params), usage) << json::serialize(params);
    EXPECT_EQ(edge_->requests(path).size(), before + 1) << path;
  }
  for (const auto& request : edge_->requests("/cloud/org-3/usage", true)) {
    EXPECT_EQ(request.at("method"), "GET");
    EXPECT_TRUE(std::string(request.at("auth").as_string()).starts_with("Bearer h."));
  }

  // The edge answers otherwise: the settings of the first engine's sign-in stay.
  auto answer_with = [&](json::object route) {
    json::object settings{{"routes", {{"GET /cloud/org-3/usage", std::move(route)}}}};
    settings["codes"] = {{"c-3", {{"user", user("u-3", "cy@example.com")}, {"org", "org-3"}}}};
    settings["members"] = json::array{"org-3", "org-4"};
    edge_->configure(settings);
  };
  const std::vector<std::pair<json::object, std::string>> answers = {
      {{{"status", 404}, {"body", {{"error", "not_found"}}}},
       R"({"from":"d1","to":"","days":[],"credits":0.0,"balance":0.0,"available":false})"},
      {{{"status", 500}, {"raw", "<html>oops</html>"}},
       "error: Cloud usage failed on Rovedizi's servers (500) — try again."},
      {{{"body", {{"days", json::array{json::object{{"day", 1}, {"credits", 1}}}}}}},
       "error: Cloud usage: unexpected reply from Rovedizi's servers (invalid type in field "
       "`days`)"},
      {{{"body", {{"credits", "lots"}}}},
       "error: Cloud usage: unexpected reply from Rovedizi's servers (invalid type for field "
       "`credits`)"},
      {{{"raw", R"({"credits":1e999})"}},
       "error: Cloud usage: unexpected reply from Rovedizi's servers (invalid json at line 1, "
       "column 17: number out of range)"},
      {{{"body", json::object{}}},
       R"({"from":"","to":"","days":[],"credits":0.0,"balance":0.0,"available":true})"},
  };
  for (const auto& [route, reply] : answers) {
    answer_with(route);
    EXPECT_EQ(call("CloudUsage", json::object{{"from", "d1"}}), reply) << json::serialize(route);
  }
}

// The Cloud's sign-in accounts carry the plan usage the vault reports for them: fetched side by
// side, once per five minutes unless forced, and a failed fetch keeps the last windows read.
// A Cloud sign-in needs the Cloud machine: an edge without Cloud reads as Cloud not set up.
TEST_F(RestartedAccountTest, CloudSignInAsksForTheCloudMachineFirst) {
  seed({});
  start_engine();
  const json::object start{{"targetDeviceId", "cloud"}, {"harness", "codex"}};
  EXPECT_EQ(call("StartAgentLogin", start), "error: Turn Cloud on in Settings → Cloud first.");
  json::object unavailable{{"routes", {{"GET /cloud/org-3", {{"status", 503}}}}}};
  unavailable["codes"] = {{"c-3", {{"user", user("u-3", "cy@example.com")}, {"org", "org-3"}}}};
  unavailable["members"] = json::array{"org-3", "org-4"};
  edge_->configure(unavailable);
  EXPECT_EQ(call("StartAgentLogin", start),
            "error: Cloud isn't available on this Rovedizi server yet.");
  EXPECT_EQ(edge_->requests("/cloud/org-3").size(), 2u);
}

TEST_F(RestartedAccountTest, CloudAccountsShowTheirPlanUsage) {
  const json::object claude_usage{{"five_hour", {{"utilization", 12.5}, {"resets_at", nullptr}}}};
  const json::object codex_usage{
      {"plan_type", "plus"},
      {"rate_limit",
       {{"primary_window", {{"used_percent", 40}, {"limit_window_seconds", 18000}}}}}};
  auto routes = [&](json::value claude_usage_route) {
    return json::object{
        {"GET /vault/org-3/accounts/claude",
         {{"body",
           {{"accounts", json::array{json::object{{"slot", "s1"},
                                                  {"kind", "oauth"},
                                                  {"status", "connected"},
                                                  {"account", "max"},
                                                  {"email", "cy@example.com"},
                                                  {"active", true}},
                                     json::object{{"slot", "s2"},
                                                  {"kind", "oauth"},
                                                  {"status", "needsReconnect"},
                                                  {"account", "ßpro"}}}}}}}},
        {"GET /vault/org-3/accounts/anthropic-key", {{"body", {{"accounts", json::array()}}}}},
        {"GET /vault/org-3/accounts/codex",
         {{"body",
           {{"accounts", json::array{json::object{{"slot", "c1"},
                                                  {"kind", "oauth"},
                                                  {"status", "connected"},
                                                  {"account", "me@example.com"}}}}}}}},
        {"GET /vault/org-3/accounts/openai-key",
         {{"body",
           {{"accounts",
             json::array{json::object{
                 {"slot", "k1"}, {"kind", "api-key"}, {"account", "proj"}, {"active", true}}}}}}}},
        {"GET /vault/org-3/accounts/claude/s1/usage", std::move(claude_usage_route)},
        {"GET /vault/org-3/accounts/codex/c1/usage", {{"body", {{"body", codex_usage}}}}},
    };
  };
  seed({{"routes", routes(json::object{{"body", {{"body", claude_usage}}}})}});
  start_engine();
  const json::object cloud{{"targetDeviceId", "cloud"}};
  auto list = [&](json::object params) {
    const std::string reply = call("ListAgentAccounts", std::move(params));
    auto parsed = json::parse(reply);
    EXPECT_TRUE(parsed.is_object()) << reply;
    std::map<std::string, json::object> rows;
    if (!parsed.is_object()) return rows;
    for (auto& row : parsed.at("accounts").as_array())
      rows[std::string(row.at("id").as_string())] = row.as_object();
    return rows;
  };
  // Compared as values: the reader parses the numbers, whatever text they were written as.
  auto windows = [](const json::object& row) { return row.at("usageWindows"); };

  auto rows = list(cloud);
  ASSERT_EQ(rows.size(), 4u);
  EXPECT_EQ(windows(rows["claude:s1"]),
            json::parse(R"([{"label":"Session","usedFraction":0.125,"resetsAt":null}])"));
  EXPECT_TRUE(rows["claude:s1"].contains("usageFetchedAt"));
  EXPECT_FALSE(rows["claude:s1"].contains("usageError"));
  EXPECT_EQ(rows["claude:s1"].at("planLabel"), "Max");
  EXPECT_EQ(windows(rows["claude:s2"]), json::value(json::array()));
  EXPECT_EQ(rows["claude:s2"].at("usageError"),
            "Sign in again — Cloud can no longer use this login");
  // The first character takes its full upper-case mapping, which may be longer.
  EXPECT_EQ(rows["claude:s2"].at("planLabel"), "SSpro");
  EXPECT_EQ(windows(rows["codex:c1"]),
            // The window's fraction is a float, widened to a double on the wire.
            json::value(json::array{json::object{{"label", "Session"},
                                                 {"usedFraction", static_cast<double>(0.4f)},
                                                 {"resetsAt", nullptr}}}));
  EXPECT_EQ(rows["codex:c1"].at("planLabel"), "ChatGPT Plus");
  EXPECT_EQ(windows(rows["openai-key:k1"]), json::value(json::array()));
  EXPECT_FALSE(rows["openai-key:k1"].contains("usageFetchedAt"));
  EXPECT_EQ(rows["openai-key:k1"].at("active"), true);  // no Codex sign-in is active
  EXPECT_TRUE(edge_->requests("/vault/org-3/accounts/claude/s2/usage").empty());

  // Within five minutes the usage is not asked again; forcing it is.
  list(cloud);
  EXPECT_EQ(edge_->requests("/vault/org-3/accounts/claude/s1/usage").size(), 1u);
  EXPECT_EQ(edge_->requests("/vault/org-3/accounts/codex/c1/usage").size(), 1u);
  json::object forced = cloud;
  forced["forceUsage"] = true;
  list(forced);
  EXPECT_EQ(edge_->requests("/vault/org-3/accounts/claude/s1/usage").size(), 2u);

  // A failed fetch shows its error beside the windows last read.
  json::object failing{{"routes", routes(json::object{{"status", 500}, {"raw", "oops"}})}};
  failing["codes"] = {{"c-3", {{"user", user("u-3", "cy@example.com")}, {"org", "org-3"}}}};
  failing["members"] = json::array{"org-3", "org-4"};
  edge_->configure(failing);
  rows = list(forced);
  EXPECT_EQ(edge_->requests("/vault/org-3/accounts/claude/s1/usage").size(), 3u);
  EXPECT_EQ(windows(rows["claude:s1"]),
            json::parse(R"([{"label":"Session","usedFraction":0.125,"resetsAt":null}])"));
  ASSERT_TRUE(rows["claude:s1"].contains("usageError"));
  EXPECT_NE(std::string(rows["claude:s1"].at("usageError").as_string()).find("(500)"),
            std::string::npos)
      << rows["claude:s1"].at("usageError");
}

// A Cloud chat asks the edge for a session on the repository the Cloud reaches under the
// project's name and answers once the chat has reached this engine; a child of a chat on a
// Cloud machine is written here with that machine as its host and the parent's folder.
TEST_F(RestartedAccountTest, CloudChatsStartASessionAndTheirChildrenRunOnTheMachine) {
  json::object routes{
      {"GET /vault/org-3/github/repos",
       {{"body",
         {{"repos", json::array{json::object{{"fullName", "other/app"},
                                             {"cloneUrl", "https://github.test/o.git"},
                                             {"defaultBranch", "dev"},
                                             {"private", false}},
                                json::object{{"fullName", "acme/App"},
                                             {"cloneUrl", "https://github.test/a.git"},
                                             {"defaultBranch", "main"},
                                             {"private", true}}}}}}}},
      {"POST /cloud/org-3/sessions",
       {{"body",
         {{"chatId", "c-9"},
          {"deviceId", "cloud-m1"},
          {"spaceId", "s-2"},
          {"path", "/work/app"},
          {"state", "starting"},
          {"createdAt", 1}}}}},
  };
  seed({{"routes", routes}});
  start_engine();
  // A project's GitHub repository is what the spaces loop reads from its checkout's origin.
  for (const auto& [id, repo] : {std::pair{"s-2", "ACME/app"}, std::pair{"s-3", "acme/none"}}) {
    const auto folder = dir_.path() / id;
    std::filesystem::create_directories(folder);
    git(folder, "init -q -b main");
    git(folder, std::string("remote add origin https://github.com/") + repo + ".git");
    ASSERT_EQ(call("Mutate", json::object{{"op", "createSpace"},
                                          {"spaceId", id},
                                          {"deviceId", engine_->device_id()},
                                          {"path", folder.string()}}),
              R"({"ok":true})");
  }
  std::string spaces;
  ASSERT_TRUE(app::testing::eventually(
      [&] {
        spaces = run(first_item_of(engine_->port(), engine_->token(), "WatchSpaces"));
        return spaces.find("ACME/app") != std::string::npos &&
               spaces.find("acme/none") != std::string::npos;
      },
      std::chrono::seconds(60)))
      << spaces;
  EXPECT_EQ(call("Mutate",
                 json::object{
                     {"op", "createChat"}, {"chatId", "c-8"}, {"cloud", true}, {"spaceId", "s-3"}}),
            "error: Cloud can't reach acme/none — install the Rovedizi GitHub App on it in "
            "Settings → Cloud.");
  EXPECT_TRUE(edge_->requests("/cloud/org-3/sessions").empty());

  // The session's chat row is here already (as registry sync would bring it), so the start
  // answers at once with the machine and its folder, and writes no row of its own.
  ASSERT_EQ(
      call("Mutate", json::object{{"op", "createChat"}, {"chatId", "c-9"}, {"spaceId", "s-2"}}),
      R"({"ok":true})");
  EXPECT_EQ(call("Mutate", json::object{{"op", "createChat"},
                                        {"chatId", "c-9"},
                                        {"cloud", true},
                                        {"spaceId", "s-2"},
                                        {"branch", "feat"}}),
            R"({"ok":true,"deviceId":"cloud-m1","cwd":"/work/app"})");
  const auto started = edge_->requests("/cloud/org-3/sessions");
  ASSERT_EQ(started.size(), 1u);
  EXPECT_EQ(json::serialize(started[0].at("body")),
            R"({"chatId":"c-9","spaceId":"s-2","repo":{"fullName":"acme/App",)"
            R"("cloneUrl":"https://github.test/a.git","defaultBranch":"main"},"branch":"feat"})");

  // Once the chat is on the machine, asking again starts nothing; its children run there.
  ASSERT_EQ(call("Mutate",
                 json::object{{"op", "setChatHost"}, {"chatId", "c-9"}, {"deviceId", "cloud-m1"}}),
            R"({"ok":true})");
  const std::string space_folder = (dir_.path() / "s-2").string();
  EXPECT_EQ(call("Mutate",
                 json::object{
                     {"op", "createChat"}, {"chatId", "c-9"}, {"cloud", true}, {"spaceId", "s-2"}}),
            R"({"ok":true,"deviceId":"cloud-m1","cwd":")" + space_folder + R"("})");
  EXPECT_EQ(edge_->requests("/cloud/org-3/sessions").size(), 1u);
  EXPECT_EQ(call("Mutate", json::object{{"op", "createChat"},
                                        {"chatId", "c-10"},
                                        {"spaceId", "s-2"},
                                        {"parentChatId", "c-9"}}),
            R"({"ok":true,"deviceId":"cloud-m1","cwd":")" + space_folder + R"("})");
  const std::string chats = run(first_item_of(engine_->port(), engine_->token(), "WatchChats"));
  auto list = json::parse(chats);
  ASSERT_TRUE(list.is_array()) << chats;
  bool found = false;
  for (const auto& chat : list.as_array()) {
    if (chat.at("id") != "c-10") continue;
    found = true;
    EXPECT_EQ(chat.at("deviceId"), "cloud-m1");
    EXPECT_EQ(chat.at("parentChatId"), "c-9");
  }
  EXPECT_TRUE(found) << chats;

  // The started session's reply is read whole as its record: one that lacks a required key or
  // holds a word outside the Cloud states starts nothing here.
  const std::vector<std::pair<std::string, std::string>> replies = {
      {R"({"chatId":"c-11","deviceId":"cloud-m1","spaceId":"s-2","createdAt":1})",
       "missing field `state`"},
      {R"({"chatId":"c-11","deviceId":"cloud-m1","spaceId":"s-2","state":"up","createdAt":1})",
       "unknown word in field `state`"},
      {R"({"chatId":"c-11","deviceId":"cloud-m1","spaceId":"s-2","state":"ready"})",
       "missing field `createdAt`"},
      {R"({"deviceId":"cloud-m1","spaceId":"s-2","state":"ready","createdAt":1})",
       "missing field `chatId`"},
      {R"({"chatId":"c-11","deviceId":"cloud-m1","spaceId":"s-2","state":"ready",)"
       R"("createdAt":1,"path":7})",
       "invalid type for field `path`"},
      {R"([])", "expected an object"},
  };
  for (const auto& [reply, why] : replies) {
    json::object settings{
        {"routes",
         {{"GET /vault/org-3/github/repos", routes["GET /vault/org-3/github/repos"]},
          {"POST /cloud/org-3/sessions", {{"raw", reply}}}}}};
    settings["codes"] = {{"c-3", {{"user", user("u-3", "cy@example.com")}, {"org", "org-3"}}}};
    settings["members"] = json::array{"org-3", "org-4"};
    edge_->configure(settings);
    EXPECT_EQ(
        call("Mutate",
             json::object{
                 {"op", "createChat"}, {"chatId", "c-11"}, {"cloud", true}, {"spaceId", "s-2"}}),
        "error: Couldn't start a Cloud session: Start a Cloud session: unexpected reply from "
        "Rovedizi's servers (" +
            why + ")")
        << reply;
  }
  EXPECT_EQ(edge_->requests("/cloud/org-3/sessions").size(), 1u + replies.size());
}

TEST_F(AccountTest, CloudRunnerSignsItsTokenRequestAndIgnoresSignOut) {
  const auto pair = auth::testing::new_runner_key_pair();
  write_runner(pair, auth::testing::PublicKeyForm::Constructed, "//");
  json::object routes{{"GET /cloud/org-r", {{"body", {{"state", "ready"}, {"available", true}}}}}};
  edge_->configure({{"runnerStaleOnce", true}, {"routes", routes}});
  start_engine();
  EXPECT_EQ(status(),
            R"({"state":"signedIn","user":{"id":"u-r","email":"","name":null},"orgId":"org-r"})");
  EXPECT_EQ(call("CloudStatus"),
            R"({"state":"ready","awakeSessions":0,"maxAwakeSessions":0,"available":true})");
  // The first signature was called stale: one re-signed resend, with a newer timestamp.
  const auto tokens = edge_->requests("/runner/token");
  ASSERT_EQ(tokens.size(), 2u);
  std::uint64_t last_ts = 0;
  for (const auto& request : tokens) {
    const auto& body = request.at("body").as_object();
    EXPECT_TRUE(request.at("auth").is_null());
    const auto ts = body.at("ts").to_number<std::uint64_t>();
    EXPECT_GT(ts, last_ts);
    last_ts = ts;
    const std::string message = "rovedizi-runner-token\norg-r\nu-r\ndev-r\n" + std::to_string(ts);
    auto signature = util::base64url_decode(std::string(body.at("sig").as_string()));
    ASSERT_TRUE(signature);
    EXPECT_TRUE(auth::testing::verifies(pair.public_key, message, *signature));
  }
  EXPECT_EQ(call("SignOut"), R"({"ok":true})");
  EXPECT_EQ(status(),
            R"({"state":"signedIn","user":{"id":"u-r","email":"","name":null},"orgId":"org-r"})");
  EXPECT_TRUE(engine_->child().running());
  EXPECT_EQ(edge_->requests("/runner/token").size(), 2u);
}

// On a Cloud runner the calls the user's other devices make through the device room count for
// the heartbeat's client count as the local door's do; read-only ones do not. The first beat
// goes out at once, the next a period (60 s) later.
TEST_F(AccountTest, CloudRunnerHeartbeatCountsTheDeviceRoomsCalls) {
  write_runner(auth::testing::new_runner_key_pair(), auth::testing::PublicKeyForm::Constructed);
  json::object routes{{"POST /runner/heartbeat", {{"body", json::object{}}}}};
  edge_->configure({{"routes", routes}});
  start_engine();
  using namespace std::chrono_literals;
  ASSERT_TRUE(
      app::testing::eventually([&] { return !edge_->requests("/runner/heartbeat").empty(); }, 60s));
  // This machine's host in its own device room.
  std::string device;
  ASSERT_TRUE(app::testing::eventually(
      [&] {
        for (const auto& r : edge_->requests("/device/", true)) {
          const std::string path(r.at("path").as_string());
          if (r.at("method") == "GET" && path.ends_with("/ws") &&
              r.at("body").at("role") == "host") {
            device = path.substr(8, path.size() - 11);
            return true;
          }
        }
        return false;
      },
      60s));
  auto played = edge_->play(
      device,
      json::array{
          FakeEdge::rpc_frame(R"({"id":1,"method":"LocalDevice"})"),
          FakeEdge::rpc_frame(
              R"({"id":2,"method":"SetHarnessEnabled","params":{"harness":"pi","enabled":true}})")},
      2);
  ASSERT_EQ(played.at("frames").as_array().size(), 2u) << json::serialize(played);
  ASSERT_TRUE(app::testing::eventually(
      [&] { return edge_->requests("/runner/heartbeat").size() >= 2; }, 90s));
  const auto beats = edge_->requests("/runner/heartbeat");
  EXPECT_EQ(beats[0].at("body"), json::parse(R"({"activeRuns":0,"clients":0})"));
  EXPECT_EQ(beats[1].at("body"), json::parse(R"({"activeRuns":0,"clients":1})"));
  EXPECT_TRUE(std::string(beats[1].at("auth").as_string()).starts_with("Bearer "));
}

// The command's standard output, run by the shell with `home` as HOME and no other git
// configuration.
std::string shell_out(const std::filesystem::path& home, const std::string& command) {
  const std::string line =
      "env -u GIT_CONFIG_GLOBAL -u XDG_CONFIG_HOME GIT_CONFIG_NOSYSTEM=1 HOME='" + home.string() +
      "' " + command + " 2>/dev/null";
  std::string out;
  FILE* pipe = ::popen(line.c_str(), "r");
  char buffer[512];
  for (std::size_t n; (n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0;) out.append(buffer, n);
  ::pclose(pipe);
  return out;
}

// A Cloud machine: the vault's GitHub grant reaches git before the chat's repository (a bare
// repository that stands for GitHub) is cloned onto the chat's branch.
TEST_F(AccountTest, CloudMachineChecksOutItsChatWithTheVaultsGithubGrant) {
  const auto pair = auth::testing::new_runner_key_pair();
  const auto data = dir_.path() / "data";
  const auto home = dir_.path() / "home";
  const auto remote = dir_.path() / "remote";
  const auto checkout = dir_.path() / "machine" / "app";
  std::filesystem::create_directories(data);
  std::filesystem::create_directories(home);
  std::filesystem::create_directories(remote);
  const std::string source = (dir_.path() / "source").string();
  ASSERT_EQ(std::system(("git init -q -b main " + source + " && git -C " + source +
                         " -c user.name=A -c user.email=a@b commit -q --allow-empty -m one && "
                         "git clone -q --bare " +
                         source + " " + (remote / "acme" / "app.git").string())
                            .c_str()),
            0);
  std::ofstream(home / ".gitconfig")
      << "[url \"" << remote.string() << "/\"]\n\tinsteadOf = https://github.com/\n";
  write_runner(pair, auth::testing::PublicKeyForm::Implicit);
  std::ofstream(data / "cloud-machine.json")
      << R"({"chatId":"0f3a9c1e-77b2-4d5e","repositoryUrl":"https://github.com/acme/app.git",)"
      << R"("checkoutPath":")" << checkout.string() << R"("})";
  const auto expires = std::chrono::duration_cast<std::chrono::milliseconds>(
                           std::chrono::system_clock::now().time_since_epoch())
                           .count() +
                       3'600'000;
  json::object grant{{"provider", "github"},
                     {"accessToken", "ghs_machine.1"},
                     {"expiresAt", expires},
                     {"account", "octo-cat"}};
  edge_->configure({{"grants", {{"github", {{"body", grant}}}}}});
  start_engine(
      {{"HOME", home.string()}, {"GIT_CONFIG_GLOBAL", std::nullopt}, {"GIT_CONFIG_NOSYSTEM", "1"}});
  ASSERT_TRUE(app::testing::eventually(
      [&] {
        return shell_out(home, "git -C " + checkout.string() + " branch --show-current") ==
               "rovedizi/cloud-0f3a9c1e77b2\n";
      },
      std::chrono::seconds(120)))
      << engine_->child().err();
  const auto asks = edge_->requests("/vault/org-r/grant");
  ASSERT_FALSE(asks.empty());
  EXPECT_EQ(asks.front().at("body").at("repo"), "acme/app");
  const auto store = data / "cloud" / "git-credentials";
  struct stat st {};
  ASSERT_EQ(::stat(store.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(::stat(store.parent_path().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  const std::string filled = shell_out(
      home, "sh -c 'printf \"protocol=https\\nhost=github.com\\n\\n\" | git credential fill'");
  EXPECT_NE(filled.find("password=ghs_machine.1\n"), std::string::npos) << filled;
  EXPECT_EQ(shell_out(home, "gh auth token --hostname github.com"), "ghs_machine.1\n");
  EXPECT_EQ(engine_->child().err().find("ghs_machine"), std::string::npos)
      << "the grant reached the log";
  // The machine reads the repository list's params by the same record as every engine.
  EXPECT_EQ(call("ListGithubRepos", json::object{{"query", 5}}),
            "error: bad params: invalid type: integer `5`, expected a string");
}

// The Cloud as a machine: its harnesses, the sign-ins for it and what it refuses, signed out.
TEST_F(AccountTest, CloudTargetAnswersForTheCloudItself) {
  start_engine();
  const std::string harnesses = call("ListHarnesses", json::object{{"targetDeviceId", "cloud"}});
  auto list = json::parse(harnesses);
  ASSERT_TRUE(list.is_array()) << harnesses;
  std::vector<std::string> ids;
  for (const auto& item : list.as_array()) {
    ids.emplace_back(item.at("id").as_string());
    EXPECT_EQ(item.at("installed"), true);
    EXPECT_EQ(item.at("enabled"), true);  // signed out: both enabled
  }
  EXPECT_EQ(ids, (std::vector<std::string>{"claude-code", "codex"}));
  const std::pair<const char*, json::object> refusals[] = {
      {"WatchDocMessages", {{"targetDeviceId", "cloud"}, {"chatId", "c1"}}},
      {"StartAgentLogin", {{"targetDeviceId", "cloud"}, {"harness", "cursor"}}},
      {"StartAgentLogin", {{"targetDeviceId", "cloud"}, {"harness", "codex"}}},
      {"ListModels", {{"targetDeviceId", "cloud"}, {"harness", "pi"}}},
      {"ActivateAgentAccount", {{"targetDeviceId", "cloud"}, {"harness", "codex"}}},
      {"PollAgentLogin", {{"targetDeviceId", "cloud"}, {"loginId", 3}}},
  };
  const std::string expected[] = {
      "error: Cloud itself isn't a machine — open a session",
      "error: Cloud runs Codex and Claude Code only",
      "error: Cloud needs a signed-in Rovedizi account with sync on. Sign in from Settings → "
      "Account.",
      "error: Cloud runs Codex and Claude Code only",
      "error: bad params: missing field `accountId`",
      "error: bad params: invalid type: integer `3`, expected a string",
  };
  for (std::size_t i = 0; i < std::size(refusals); ++i) {
    EXPECT_EQ(call(refusals[i].first, refusals[i].second), expected[i]) << refusals[i].first;
  }
  EXPECT_EQ(call("CancelAgentLogin", json::object{{"targetDeviceId", "cloud"}, {"loginId", "x"}}),
            R"({"ok":true})");
  EXPECT_EQ(call("VaultConnectCodex", json::object{}),
            "error: Cloud needs a signed-in Rovedizi account with sync on. Sign in from Settings → "
            "Account.");
  EXPECT_TRUE(edge_->requests("/vault", true).empty());
}

}  // namespace
}  // namespace rovedizi::tests

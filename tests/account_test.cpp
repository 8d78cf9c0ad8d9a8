// The product account over real RPC against the fake HTTPS edge: loopback and pasted sign-in,
// workspaces, sign-out, the shared refresh after a restart, what a refused refresh does, and the
// authors' pictures of a checkout.
#include <gtest/gtest.h>

#include <boost/asio.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/json.hpp>

#include <algorithm>
#include <fstream>
#include <set>

#include "tests/testing/account_engine.h"
#include "tests/testing/journal_files.h"

namespace rovedizi::tests {
namespace {

namespace asio = boost::asio;
namespace json = boost::json;
using asio::experimental::awaitable_operators::operator&&;

TEST_F(AccountTest, LoopbackSignInWorkspacesAndSignOut) {
  json::object ada = user("u-1", "ada@example.com");
  ada["firstName"] = "Ada";
  ada["lastName"] = "Lovelace";
  // Claims a day in the past but an hour apart: the token is kept an hour from receipt.
  edge_->configure({{"codes", {{"code-1", {{"user", ada}}}}},
                    {"members", json::array{"org-1"}},
                    {"iatOffset", -86400},
                    {"orgs", json::array{json::object{
                                 {"id", "m-1"}, {"organizationId", "org-1"}, {"name", "One"}}}}});
  callback_port_ = free_port();  // the link names the port the engine was given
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

  EXPECT_EQ(browse(callback_port_, "/elsewhere?state=" + state + "&code=code-1"),
            page("404 Not Found", "Not found."));
  // A link without a code (a bare name is no parameter) is refused and leaves the sign-in
  // pending for the real callback.
  for (const std::string& query : {"?state=" + state, "?state=" + state + "&code"}) {
    EXPECT_EQ(
        browse(callback_port_, "/callback" + query),
        page("400 Bad Request", "Invalid or expired sign-in link. Start again from Rovedizi."))
        << query;
  }
  // An empty code is a code: its state is taken and the exchange tried, which the edge refuses.
  const std::string other =
      query_value(std::string(json::parse(call("SignIn")).as_object()["url"].as_string()), "state");
  EXPECT_EQ(
      browse(callback_port_, "/callback?code=&state=" + other),
      page("502 Bad Gateway", "Sign-in failed during token exchange — check the Rovedizi logs."));
  EXPECT_EQ(browse(callback_port_, "/callback?code=code-1&state=" + other),
            page("400 Bad Request", "Invalid or expired sign-in link. Start again from Rovedizi."));
  EXPECT_EQ(browse(callback_port_, "/callback?code=code-1&state=" + state),
            page("200 OK", "Signed in. You can close this tab and return to Rovedizi."));
  EXPECT_EQ(browse(callback_port_, "/callback?code=code-1&state=" + state),
            page("400 Bad Request", "Invalid or expired sign-in link. Start again from Rovedizi."));

  struct stat info {};
  ASSERT_EQ(::stat(session_file().c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0600u);
  const auto issued = edge_->requests("/auth/exchange");
  ASSERT_EQ(issued.size(), 2u);  // the empty code's and the real one's
  for (const auto& exchange : issued) EXPECT_TRUE(exchange.at("auth").is_null());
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
  EXPECT_EQ(engine_->child().err().find("code-1"), std::string::npos) << "a code reached the log";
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
  // A synced engine signs out on the edge's 401 and stops, maybe before it answers calls.
  launch_engine();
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

}  // namespace
}  // namespace rovedizi::tests

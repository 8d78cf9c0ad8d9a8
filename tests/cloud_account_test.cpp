// The Cloud over real RPC against the fake HTTPS edge: Cloud and vault calls with and without a
// session, the records they answer, Cloud usage and accounts, Cloud chats and their machines, and
// the Cloud runner's own sign-in, heartbeat and checkout.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <boost/asio.hpp>
#include <boost/json.hpp>

#include <algorithm>
#include <fstream>
#include <map>
#include <set>

#include "tests/testing/account_engine.h"
#include "util/base64.h"

namespace rovedizi::tests {
namespace {

namespace asio = boost::asio;
namespace json = boost::json;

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
      // An id becomes a route segment: one that is no plain id would change the route.
      {"GithubConnectPoll", json::object{{"flowId", ".."}}, "error: malformed flowId"},
      {"GithubConnectPoll", json::object{{"flowId", "f 1"}}, "error: malformed flowId"},
      {"VaultRevokeDevice", json::object{{"deviceId", ".."}}, "error: malformed deviceId"},
      {"VaultRevokeDevice", json::object{{"deviceId", " d-1"}}, "error: malformed deviceId"},
      {"ForgetAgentAccount",
       json::object{
           {"targetDeviceId", "cloud"}, {"harness", "claude-code"}, {"accountId", "claude:.."}},
       "error: Unknown Cloud account claude:.."},
      {"ActivateAgentAccount",
       json::object{{"targetDeviceId", "cloud"}, {"harness", "codex"}, {"accountId", "codex:."}},
       "error: Unknown Cloud account codex:."},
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
      {"PATCH /vault/org-3/credentials/codex",
       {{"raw", R"({"connections":[{"provider":"codex","status":"connected",)"
                R"("authorizedDevices":["d-1",7],"updatedAt":1}]})"}}},
  };
  seed({{"routes", routes}});
  start_engine();
  // A device list holding anything but texts is no vault the application could show.
  EXPECT_EQ(call("VaultAuthorize",
                 json::object{{"provider", "codex"}, {"authorizedDevices", json::array{"d-1"}}}),
            "error: Update devices: unexpected reply from Rovedizi's servers (invalid type in "
            "field `authorizedDevices`)");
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
                                                  {"account", "ßpro"},
                                                  {"active", false}}}}}}}},
        {"GET /vault/org-3/accounts/anthropic-key", {{"body", {{"accounts", json::array()}}}}},
        {"GET /vault/org-3/accounts/codex",
         {{"body",
           {{"accounts", json::array{json::object{{"slot", "c1"},
                                                  {"kind", "oauth"},
                                                  {"status", "connected"},
                                                  {"account", "me@example.com"},
                                                  {"active", false}}}}}}}},
        {"GET /vault/org-3/accounts/openai-key",
         {{"body",
           {{"accounts", json::array{json::object{{"slot", "k1"},
                                                  {"kind", "api-key"},
                                                  {"status", "connected"},
                                                  {"account", "proj"},
                                                  {"active", true}}}}}}}},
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
// goes out at once, the next a period (60 s) later; the calls land in whichever beat follows
// them (the device room may take longer than a period to open), so the counts are summed.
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
  const auto clients = [&] {
    std::uint64_t sum = 0;
    for (const auto& beat : edge_->requests("/runner/heartbeat"))
      sum += beat.at("body").at("clients").to_number<std::uint64_t>();
    return sum;
  };
  ASSERT_TRUE(app::testing::eventually([&] { return clients() >= 1; }, 180s));
  const auto beats = edge_->requests("/runner/heartbeat");
  EXPECT_EQ(beats[0].at("body"), json::parse(R"({"activeRuns":0,"clients":0})"));
  EXPECT_EQ(clients(), 1u);
  for (const auto& beat : beats) {
    EXPECT_EQ(beat.at("body").at("activeRuns"), 0) << json::serialize(beat);
    EXPECT_TRUE(std::string(beat.at("auth").as_string()).starts_with("Bearer "))
        << json::serialize(beat);
  }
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
      {"ListModels", {{"targetDeviceId", "cloud"}, {"harness", "pi"}, {"force", "yes"}}},
      {"ActivateAgentAccount", {{"targetDeviceId", "cloud"}, {"harness", "codex"}}},
      {"PollAgentLogin", {{"targetDeviceId", "cloud"}, {"loginId", 3}}},
  };
  const std::string expected[] = {
      "error: Cloud itself isn't a machine — open a session",
      "error: Cloud runs Codex and Claude Code only",
      "error: Cloud needs a signed-in Rovedizi account with sync on. Sign in from Settings → "
      "Account.",
      "error: Cloud runs Codex and Claude Code only",
      "error: bad params: invalid type: string \"yes\", expected a boolean",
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

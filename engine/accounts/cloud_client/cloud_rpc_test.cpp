// The Cloud call errors' texts: a reply record's faults, alone and inside the unexpected-reply
// sentence, one row per case.

#include "engine/accounts/cloud_client/cloud_rpc.h"

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <string_view>

#include <boost/asio/io_context.hpp>

#include "rpc/method_table.h"
#include "util/http/testing/http_server.h"
#include "util/testing/run_until_done.h"

namespace rovedizi::cloud_client {
namespace {

TEST(CloudError, ARecordFaultIsKeptAndWrittenInTheUnexpectedReplySentence) {
  using Case = ShapeFault::Case;
  const struct {
    ShapeFault fault;
    std::string why;
  } rows[] = {
      {{Case::Missing, "state"}, "missing field `state`"},
      {{Case::WrongType, "branches"}, "invalid type for field `branches`"},
      {{Case::UnknownWord, "state"}, "unknown word in field `state`"},
      {{Case::WrongElement, "days"}, "invalid type in field `days`"},
      {{Case::OutOfRange, "awakeSessions"}, "invalid value for field `awakeSessions`"},
  };
  for (const auto& row : rows) {
    EXPECT_EQ(to_string(row.fault), row.why);
    const auto error = CloudError::misshapen("Cloud status", row.fault);
    EXPECT_EQ(error.what, CloudError::Case::UnexpectedReply);
    EXPECT_EQ(error.shape, row.fault);
    EXPECT_EQ(to_string(error),
              "Cloud status: unexpected reply from Rovedizi's servers (" + row.why + ")");
  }
  // A reply that is not of the form the call reads at all names the form it lacks.
  using Form = CloudError::Form;
  const struct {
    Form form;
    std::string why;
  } forms[] = {
      {Form::Object, "expected an object"},
      {Form::RepositoryList, "expected a list of repositories"},
      {Form::GithubRepo, "expected struct GithubRepo"},
  };
  for (const auto& row : forms) {
    EXPECT_EQ(to_string(CloudError::unexpected_reply("Cloud status", row.form)),
              "Cloud status: unexpected reply from Rovedizi's servers (" + row.why + ")");
  }
}

// A body that is not JSON keeps the JSON reader's error whole, its text inside the sentence.
TEST(CloudError, AReplyThatIsNotJsonKeepsTheReadersError) {
  auto parsed = util::json_parse("<html>");
  ASSERT_FALSE(parsed);
  const auto error = CloudError::not_json("Cloud accounts", parsed.error());
  EXPECT_EQ(error.what, CloudError::Case::UnexpectedReply);
  ASSERT_TRUE(error.json);
  EXPECT_EQ(error.json->message, parsed.error().message);
  EXPECT_EQ(to_string(error), "Cloud accounts: unexpected reply from Rovedizi's servers (" +
                                  parsed.error().message + ")");
}

constexpr const char* kNotConnected =
    "github_not_connected: GitHub isn't connected for this device — connect it in Settings → "
    "Cloud";

// The edge answers the repository listing with 404 while GitHub isn't connected: the listing
// and the start of a Cloud session, which lists first, both say so, and no session starts.
TEST(GithubRepos, WithoutGithubConnectedTheListingAndACloudStartSayConnectIt) {
  util::http::testing::HttpServer edge;
  edge.route("/vault/org-1/github/repos", util::http::testing::Route(404, "{}"));
  boost::asio::io_context io;
  // No identity-provider client: the static edge token is the bearer.
  auto auth = std::make_shared<auth::AuthState>(io.get_executor(), auth::AuthConfig{}, std::nullopt,
                                                std::nullopt);
  const CloudClient client{edge.base(), "org-1", auth};

  auto listed = util::testing::run_until_done(
      io, handle_cloud_rpc("ListGithubRepos", boost::json::object{}, client));
  ASSERT_TRUE(listed && listed->is_error());
  EXPECT_EQ(std::get<rpc::RpcClientError>(listed->outcome).display(), kNotConnected);

  CloudSessionStart start;
  start.chat_id = "c-1";
  start.space_id = "s-1";
  start.cloud = true;
  start.client = client;
  start.read_chat = [](const std::string&) { return std::optional<CloudChatRow>(); };
  start.read_space_repo = [](const std::string&) {
    return std::optional<std::optional<std::string>>(std::string("acme/app"));
  };
  auto started = util::testing::run_until_done(io, start_cloud_session(std::move(start)));
  ASSERT_FALSE(started);
  EXPECT_EQ(started.error().what, CloudStartError::Case::Listing);
  ASSERT_TRUE(started.error().cloud);
  EXPECT_EQ(started.error().cloud->what, CloudError::Case::GithubNotConnected);
  EXPECT_EQ(to_string(started.error()), kNotConnected);
  EXPECT_EQ(edge.requests(),
            (std::vector<std::string>{"/vault/org-1/github/repos", "/vault/org-1/github/repos"}));
}

// Every method of the Cloud's group is answered here but the vault's two sign-ins, which the Cloud
// accounts serve; the edge's listings are answered here too. Without a client nothing is sent.
TEST(CloudRpc, AnswersEveryMethodOfItsGroupButTheVaultSignIns) {
  const std::set<std::string_view> vault_sign_ins = {"VaultConnectClaude", "VaultConnectCodex"};
  boost::asio::io_context io;
  for (const rpc::MethodRow& row : rpc::method_rows()) {
    const bool group = row.served == rpc::Served::cloud || row.served == rpc::Served::edge_listing;
    const bool here = group && !vault_sign_ins.contains(row.name);
    auto answered = util::testing::run_until_done(
        io, handle_cloud_rpc(std::string(row.name), boost::json::object{}, std::nullopt));
    EXPECT_EQ(answered.has_value(), here) << row.name;
  }
}

// The answer of one call against an edge that replies `reply` at `path`: the value written, or
// the error's sentence.
std::string answer_of(const std::string& method, boost::json::value params, const std::string& path,
                      const std::string& reply, int status = 200) {
  boost::asio::io_context io;
  auto auth = std::make_shared<auth::AuthState>(io.get_executor(), auth::AuthConfig{}, std::nullopt,
                                                std::nullopt);
  util::http::testing::HttpServer edge;
  edge.route(path, util::http::testing::Route(status, reply));
  const CloudClient client{edge.base(), "org-1", auth};
  auto answered =
      util::testing::run_until_done(io, handle_cloud_rpc(method, std::move(params), client));
  if (!answered) return "not handled";
  if (answered->is_error()) return std::get<rpc::RpcClientError>(answered->outcome).display();
  return boost::json::serialize(std::get<boost::json::value>(answered->outcome));
}

// Each repository the edge lists carries its four required fields as values: one that is absent
// or null makes the listing an unexpected reply instead of a repository written without it.
TEST(GithubRepos, AnEntryWithoutARequiredFieldIsAnUnexpectedReply) {
  const std::string whole =
      R"({"fullName":"o/r","cloneUrl":"https://g.test/o/r.git","defaultBranch":"main",)"
      R"("private":false)";
  const struct {
    std::string entry;
    std::string answer;
  } rows[] = {
      {whole + "}", R"({"repos":[{"fullName":"o/r","cloneUrl":"https://g.test/o/r.git",)"
                    R"("defaultBranch":"main","private":false,"description":null,"pushedAt":0}]})"},
      {R"({"fullName":null,"cloneUrl":"u","defaultBranch":"main","private":false})",
       "GitHub repositories: unexpected reply from Rovedizi's servers (missing field `fullName`)"},
      {R"({"fullName":"o/r","cloneUrl":"u","defaultBranch":null,"private":false})",
       "GitHub repositories: unexpected reply from Rovedizi's servers (missing field "
       "`defaultBranch`)"},
      {R"({"fullName":"o/r","cloneUrl":"u","defaultBranch":"main"})",
       "GitHub repositories: unexpected reply from Rovedizi's servers (missing field `private`)"},
  };
  for (const auto& row : rows) {
    EXPECT_EQ(answer_of("ListGithubRepos", boost::json::object{}, "/vault/org-1/github/repos",
                        R"({"repos":[)" + row.entry + "]}"),
              row.answer)
        << row.entry;
  }
}

// The branch list puts the default branch first, adds it when the edge did not list it, and
// reads an absent list as empty; a list given twice is an unexpected reply.
TEST(CloudBranches, TheDefaultBranchComesFirstAndIsAddedWhenMissing) {
  const struct {
    std::string reply;
    std::optional<std::string> default_branch;
    std::string answer;
  } rows[] = {
      {R"({"branches":["dev","main","feature"]})", "main",
       R"([{"name":"main","current":true},{"name":"dev","current":false},)"
       R"({"name":"feature","current":false}])"},
      {R"({"branches":["dev"]})", "main",
       R"([{"name":"main","current":true},{"name":"dev","current":false}])"},
      {R"({"branches":[]})", "main", R"([{"name":"main","current":true}])"},
      {R"({"branches":[]})", std::nullopt, "[]"},
      {R"({"other":1})", std::nullopt, "[]"},
      {R"({"branches":["a"],"branches":["b"]})", std::nullopt,
       "GitHub branches: unexpected reply from Rovedizi's servers ("},
  };
  for (const auto& row : rows) {
    boost::json::object params{{"repo", "o/r"}};
    if (row.default_branch) params["defaultBranch"] = *row.default_branch;
    EXPECT_TRUE(
        answer_of("ListCloudBranches", params, "/vault/org-1/github/branches?repo=o%2Fr", row.reply)
            .starts_with(row.answer))
        << row.reply;
  }
}

// Whole numbers are read in their own ranges: session counts and account counts are unsigned
// 32-bit, the poll interval unsigned 64-bit, time stamps signed 64-bit; a value outside makes
// the reply an unexpected one instead of passing on a count no record can hold.
TEST(CloudRecords, AWholeNumberOutsideItsRangeIsAnUnexpectedReply) {
  const std::string flow = R"({"flowId":"f","userCode":"u","verificationUri":"v","expiresAt":1,)";
  const struct {
    std::string method;
    std::string path;
    std::string reply;
    std::string answer;  // the value written, or the fault in the unexpected-reply sentence
  } rows[] = {
      {"CloudStatus", "/cloud/org-1", R"({"state":"ready","awakeSessions":4294967295})",
       R"({"state":"ready","awakeSessions":4294967295,"maxAwakeSessions":0,"available":false})"},
      {"CloudStatus", "/cloud/org-1", R"({"state":"ready","awakeSessions":-1})",
       "Cloud status: unexpected reply from Rovedizi's servers (invalid value for field "
       "`awakeSessions`)"},
      {"CloudStatus", "/cloud/org-1", R"({"state":"ready","maxAwakeSessions":4294967296})",
       "Cloud status: unexpected reply from Rovedizi's servers (invalid value for field "
       "`maxAwakeSessions`)"},
      {"CloudStatus", "/cloud/org-1", R"({"state":"ready","lastActiveAt":9223372036854775808})",
       "Cloud status: unexpected reply from Rovedizi's servers (invalid value for field "
       "`lastActiveAt`)"},
      {"CloudStatus", "/cloud/org-1", R"({"state":"ready","lastActiveAt":-5})",
       R"({"state":"ready","lastActiveAt":-5,"awakeSessions":0,"maxAwakeSessions":0,)"
       R"("available":false})"},
      {"VaultStatus", "/vault/org-1",
       R"({"connections":[{"provider":"codex","status":"connected","updatedAt":1,)"
       R"("accounts":-2}]})",
       "Vault status: unexpected reply from Rovedizi's servers (invalid value for field "
       "`accounts`)"},
      {"GithubConnectStart", "/vault/org-1/github/device", flow + R"("intervalSecs":-1})",
       "Connect GitHub: unexpected reply from Rovedizi's servers (invalid value for field "
       "`intervalSecs`)"},
      {"VaultStatus", "/vault/org-1",
       R"({"connections":[{"provider":"codex","status":"connected","updatedAt":1,)"
       R"("authorizedDevices":["d1",2]}]})",
       "Vault status: unexpected reply from Rovedizi's servers (invalid type in field "
       "`authorizedDevices`)"},
      {"GithubConnectStart", "/vault/org-1/github/device",
       flow + R"("intervalSecs":18446744073709551615})",
       R"({"flowId":"f","userCode":"u","verificationUri":"v","intervalSecs":18446744073709551615,)"
       R"("expiresAt":1})"},
  };
  for (const auto& row : rows) {
    EXPECT_EQ(answer_of(row.method, boost::json::object{}, row.path, row.reply), row.answer)
        << row.reply;
  }
}

// The accounts of one provider: `accounts` empty when absent, each entry read as a vault
// account in its own key order (unknown keys and null optional ones dropped), and an entry
// without a required key or with a word outside its words an unexpected reply.
TEST(VaultAccounts, TheListIsReadAsItsRecord) {
  const std::string why = "Cloud accounts: unexpected reply from Rovedizi's servers (";
  const struct {
    std::string reply;
    std::string answer;
  } rows[] = {
      {"{}", "[]"},
      {R"({"accounts":[{"kind":"oauth","x":1,"plan":null,"active":true,"status":"connected",)"
       R"("slot":"s1","updatedAt":4}]})",
       R"([{"slot":"s1","status":"connected","active":true,"kind":"oauth",)"
       R"("authorizedDevices":[],"updatedAt":4}])"},
      {R"({"accounts":[{"slot":"s1","status":"connected","kind":"oauth"}]})",
       why + "missing field `active`)"},
      {R"({"accounts":[{"slot":"s1","status":"gone","active":false,"kind":"oauth"}]})",
       why + "unknown word in field `status`)"},
      {R"({"accounts":[{"status":"connected","active":false,"kind":"oauth"}]})",
       why + "missing field `slot`)"},
      {R"({"accounts":[7]})", why + "invalid type in field `accounts`)"},
      {R"({"accounts":[{"slot":"s1","status":"connected","active":false,"kind":"oauth",)"
       R"("authorizedDevices":[null]}]})",
       why + "invalid type in field `authorizedDevices`)"},
  };
  for (const auto& row : rows) {
    auto read = read_account_list(row.reply, "Cloud accounts");
    if (read) {
      EXPECT_EQ(boost::json::serialize(*read), row.answer) << row.reply;
    } else {
      EXPECT_EQ(to_string(read.error()), row.answer) << row.reply;
    }
  }
  auto twice = read_account_list(R"({"accounts":[],"accounts":[]})", "Cloud accounts");
  ASSERT_FALSE(twice);
  EXPECT_TRUE(twice.error().json) << to_string(twice.error());
}

// The Cloud status is the default where the edge has no Cloud (404, 501); a 503 is its sentence,
// the body's own when it carries one.
TEST(CloudStatus, TheDefaultWhereTheEdgeHasNoCloudAndTheSentenceFor503) {
  const std::string fallback =
      R"({"state":"off","awakeSessions":0,"maxAwakeSessions":0,"available":false})";
  EXPECT_EQ(answer_of("CloudStatus", nullptr, "/cloud/org-1", "{}", 404), fallback);
  EXPECT_EQ(answer_of("CloudStatus", nullptr, "/cloud/org-1", "", 501), fallback);
  EXPECT_EQ(answer_of("CloudStatus", nullptr, "/cloud/org-1", "", 503),
            "Cloud isn't available on this Rovedizi server yet.");
  EXPECT_EQ(
      answer_of("CloudStatus", nullptr, "/cloud/org-1", R"({"message":"Down for repair."})", 503),
      "Down for repair.");
  EXPECT_EQ(answer_of("VaultStatus", nullptr, "/vault/org-1", "", 503),
            R"({"connections":[],"devices":[],"available":false})");
  EXPECT_EQ(answer_of("VaultStatus", nullptr, "/vault/org-1", "", 401),
            "Your Rovedizi session expired — sign in again.");
}

}  // namespace
}  // namespace rovedizi::cloud_client

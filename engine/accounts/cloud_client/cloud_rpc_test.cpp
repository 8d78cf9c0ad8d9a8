// The Cloud call errors' texts: a reply record's faults, alone and inside the unexpected-reply
// sentence, one row per case.

#include "engine/accounts/cloud_client/cloud_rpc.h"

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>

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
  boost::asio::io_context io;
  auto auth = std::make_shared<auth::AuthState>(io.get_executor(), auth::AuthConfig{}, std::nullopt,
                                                std::nullopt);
  for (const auto& row : rows) {
    util::http::testing::HttpServer edge;
    edge.route("/vault/org-1/github/repos",
               util::http::testing::Route(200, R"({"repos":[)" + row.entry + "]}"));
    const CloudClient client{edge.base(), "org-1", auth};
    auto listed = util::testing::run_until_done(
        io, handle_cloud_rpc("ListGithubRepos", boost::json::object{}, client));
    ASSERT_TRUE(listed);
    if (listed->is_error()) {
      EXPECT_EQ(std::get<rpc::RpcClientError>(listed->outcome).display(), row.answer) << row.entry;
    } else {
      EXPECT_EQ(boost::json::serialize(std::get<boost::json::value>(listed->outcome)), row.answer)
          << row.entry;
    }
  }
}

}  // namespace
}  // namespace rovedizi::cloud_client

// The Cloud call errors' texts: a reply record's faults, alone and inside the unexpected-reply
// sentence, one row per case.

#include "engine/accounts/cloud_client/cloud_rpc.h"

#include <gtest/gtest.h>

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

}  // namespace
}  // namespace rovedizi::cloud_client

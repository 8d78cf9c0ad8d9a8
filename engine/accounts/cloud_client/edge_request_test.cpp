#include "engine/accounts/cloud_client/edge_request.h"

#include <gtest/gtest.h>

namespace rovedizi::cloud_client {
namespace {

EdgeRequest request(std::string base, std::vector<std::string> segments,
                    std::vector<std::pair<std::string, std::string>> query = {}) {
  EdgeRequest out;
  out.client.edge_url = std::move(base);
  out.client.org_id = "o1";
  out.segments = std::move(segments);
  out.query = std::move(query);
  out.action = "Cloud status";
  return out;
}

TEST(EdgeRequestUrl, JoinsBasePathOrganizationAndEncodedSegments) {
  EXPECT_EQ(request_url(request("https://e.test/api/", {"cloud", "sessions", "c1"})).value(),
            "https://e.test/api/cloud/o1/sessions/c1");
  EXPECT_EQ(request_url(request("https://e.test", {"cloud", "sessions", "c1"})).value(),
            "https://e.test/cloud/o1/sessions/c1");
  EXPECT_EQ(request_url(request("https://e.test:8443/", {"vault", "a b/c", "..x", ".%2e"},
                                {{"repo", "o/r x"}}))
                .value(),
            "https://e.test:8443/vault/o1/a%20b%2Fc/..x/.%252e?repo=o%2Fr+x");
  // An edge URL that does not read keeps the URL reader's error; one without a host has none.
  auto unread = request_url(request("not a url", {"cloud"}));
  ASSERT_FALSE(unread);
  EXPECT_EQ(unread.error().what, Failed::Case::InvalidUrl);
  ASSERT_TRUE(unread.error().url_error);
  EXPECT_EQ(to_string(unread.error()), "invalid edge url: " + unread.error().url_error.message());
  auto hostless = request_url(request("mailto:someone", {"cloud"}));
  ASSERT_FALSE(hostless);
  EXPECT_EQ(hostless.error().what, Failed::Case::InvalidUrl);
  EXPECT_FALSE(hostless.error().url_error);
  EXPECT_EQ(to_string(hostless.error()), "invalid edge url");
}

// A "." or ".." segment, from the call or the organization, would send the request to another
// route ("github/device/.." is "github/device"), so the request is not made.
TEST(EdgeRequestUrl, RefusesADotSegmentInsteadOfDroppingIt) {
  const std::vector<std::vector<std::string>> routes = {
      {"vault", "github", "device", ".."},
      {"vault", "accounts", "claude", ".."},
      {"vault", "devices", ".", "revoke"},
      {".."},
  };
  for (const auto& segments : routes) {
    auto url = request_url(request("https://e.test/api", segments));
    ASSERT_FALSE(url) << url.value();
    EXPECT_EQ(url.error().what, Failed::Case::DotSegment);
    EXPECT_EQ(to_string(url.error()), R"(Cloud status: a route segment may not be "." or "..")");
  }
  auto dotted_org = request("https://e.test", {"cloud"});
  dotted_org.client.org_id = "..";
  ASSERT_FALSE(request_url(dotted_org));
  EXPECT_EQ(request_url(dotted_org).error().what, Failed::Case::DotSegment);
}

TEST(EdgeRefusal, MessageThenCodeThenStatus) {
  struct Case {
    long status;
    std::string body;
    std::string message;
  };
  const std::vector<Case> cases = {
      {404, R"({"error":"device_revoked"})", "That device's access was revoked."},
      {403, R"({"message":"  Ask an admin.  "})", "Ask an admin."},
      {403, R"({"message":"   "})", "This account can't manage Cloud for this workspace."},
      {500, "<html>", "Cloud status failed on Rovedizi's servers (500) — try again."},
      {418, "{}", "Cloud status failed (418)."},
      {404, "{}", "Cloud status: not found."},
      {400, R"({"error":1,"message":"x"})", "Cloud status: the request was rejected."},
      {503, "", "Cloud isn't available on this Rovedizi server yet."},
      {409, R"({"error":"other"})", "Cloud is busy with another change — try again in a moment."},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(refusal_message(c.status, c.body, "Cloud status"), c.message) << c.body;
  }
}

TEST(EdgeIds, ShapeCheck) {
  EXPECT_TRUE(validate_id(std::string(128, 'a'), "chatId"));
  for (const std::string& bad : {std::string(129, 'a'), std::string(), std::string("a/b"),
                                 std::string(".."), std::string(".")}) {
    auto checked = validate_id(bad, "chatId");
    ASSERT_FALSE(checked);
    EXPECT_EQ(checked.error().what, Failed::Case::MalformedId);
    EXPECT_EQ(to_string(checked.error()), "malformed chatId");
  }
}

TEST(EdgeFailure, EachCaseHasItsTextAndKeepsItsCause) {
  using Case = Failed::Case;
  const auth::SendFailure reset{"Connection reset by peer", false};
  const auto no_token = auth::AuthTokenError::of(auth::AuthTokenError::Case::SessionChanged);
  const struct {
    Failed failed;
    std::string text;
  } rows[] = {
      {Failed::of(Case::SignedOut), std::string(kSignInSentence)},
      {Failed::of(Case::MalformedId, "chatId"), "malformed chatId"},
      {Failed::of(Case::InvalidUrl), "invalid edge url"},
      {Failed::invalid_url(
           boost::system::errc::make_error_code(boost::system::errc::invalid_argument)),
       "invalid edge url: Invalid argument"},
      {Failed::no_token(no_token), "Couldn't refresh your Rovedizi session: " + no_token.message()},
      {Failed::unsent(Case::CutOff, "Cloud status", "https://e.test", reset),
       "Cloud status: the reply was cut off: https://e.test: Connection reset by peer"},
      {Failed::unsent(Case::Unreachable, "Cloud status", "https://e.test", reset),
       "Couldn't reach Rovedizi's servers: https://e.test: Connection reset by peer"},
      {Failed::refusal("Cloud status: the request was rejected.", 400),
       "Cloud status: the request was rejected."},
  };
  for (const auto& row : rows) {
    EXPECT_EQ(to_string(row.failed), row.text);
    EXPECT_EQ(outcome_message(EdgeOutcome(row.failed)), row.text);
  }
  const auto kept = Failed::no_token(no_token);
  ASSERT_TRUE(kept.token);
  EXPECT_EQ(kept.token->what, auth::AuthTokenError::Case::SessionChanged);
  EXPECT_EQ(Failed::refusal("x", 409).status, 409);
}

}  // namespace
}  // namespace rovedizi::cloud_client

// The vault sink's upload of a finished sign-in's credential against the fake HTTPS edge.
#include <gtest/gtest.h>

#include <stdlib.h>

#include <boost/asio/io_context.hpp>
#include <boost/json.hpp>

#include "engine/accounts/auth/auth_state.h"
#include "engine/accounts/cloud_accounts/cloud_accounts.h"
#include "harness/testing/temp_dir.h"
#include "tests/testing/fake_edge.h"
#include "util/testing/run_until_done.h"

namespace rovedizi::cloud_accounts {
namespace {

namespace json = boost::json;

// Runs upload_credential against a local fake edge and compares the exact JSON it sends. The table
// covers Claude's wrapped and bare forms, the profiles that are kept or dropped, and Codex's whole
// file; a last upload gets a reply that doesn't read as a vault status and must come back as an
// error.
TEST(VaultSink, UploadsTheCredentialWithAProfileOnlyWhenItReads) {
  harness::testing::TempDir tmp;
  tests::FakeEdge edge(tmp.path() / "edge");
  ASSERT_GT(edge.port, 0);
  ::setenv("SSL_CERT_FILE", (edge.folder / "ca.pem").c_str(), 1);
  ::setenv("NO_PROXY", "127.0.0.1", 1);
  ::unsetenv("HTTPS_PROXY");
  ::unsetenv("https_proxy");
  edge.configure({{"routes",
                   {{"PUT /vault/org-1/credentials/claude", {{"open", true}, {"body", {}}}},
                    {"PUT /vault/org-1/credentials/codex", {{"open", true}, {"body", {}}}}}}});
  boost::asio::io_context io;
  // Without a client id the account is the static edge token: no refresh to fake.
  auth::AuthConfig config;
  config.data_dir = tmp.path();
  config.edge_url = edge.url();
  auto auth = std::make_shared<auth::AuthState>(io.get_executor(), std::move(config), std::nullopt,
                                                std::nullopt);
  const cloud_client::CloudClient client{edge.url(), "org-1", auth};

  struct Case {
    const char* provider;
    const char* credential;
    // Compared as text, so key order counts: `material` first, then `authorizedDevices`, then
    // `profile` when there is one.
    const char* body;
  };
  const Case cases[] = {
      {"claude", R"({"credential":{"accessToken":"a"},"profile":{"email":"e@x","plan":"max"}})",
       R"({"material":{"claudeAiOauth":{"accessToken":"a"}},"authorizedDevices":["d1"],)"
       R"("profile":{"email":"e@x","plan":"max"}})"},
      // A null field is absent; a field of another type leaves no profile at all.
      {"claude", R"({"credential":{"accessToken":"a"},"profile":{"email":null,"plan":"max"}})",
       R"({"material":{"claudeAiOauth":{"accessToken":"a"}},"authorizedDevices":["d1"],)"
       R"("profile":{"plan":"max"}})"},
      {"claude", R"({"credential":{"accessToken":"a"},"profile":{"email":5,"plan":"max"}})",
       R"({"material":{"claudeAiOauth":{"accessToken":"a"}},"authorizedDevices":["d1"]})"},
      {"claude", R"({"credential":{"accessToken":"a"},"profile":"e@x"})",
       R"({"material":{"claudeAiOauth":{"accessToken":"a"}},"authorizedDevices":["d1"]})"},
      {"claude", R"({"accessToken":"a"})",
       R"({"material":{"claudeAiOauth":{"accessToken":"a"}},"authorizedDevices":["d1"]})"},
      {"codex", R"({"tokens":{"access_token":"t"}})",
       R"({"material":{"authJson":{"tokens":{"access_token":"t"}}},"authorizedDevices":["d1"]})"},
  };
  for (const auto& c : cases) {
    const std::string path = std::string("/vault/org-1/credentials/") + c.provider;
    // The fake edge keeps the requests of earlier cases, and the five Claude cases share one path.
    // Counting first lets each case check that it added exactly one: the third Claude case starts
    // at 2 and must end at 3.
    const auto before = edge.requests(path).size();
    VaultCredentialSink sink{{"d1"}, client, c.provider};
    auto uploaded =
        util::testing::run_until_done(io, upload_credential(sink, json::parse(c.credential)));
    // The checks below read the request just sent, so a failed upload has to stop the test here,
    // with its error text shown.
    ASSERT_TRUE(uploaded) << to_string(uploaded.error());
    const auto sent = edge.requests(path);
    ASSERT_EQ(sent.size(), before + 1) << c.credential;
    EXPECT_EQ(json::serialize(sent.back().at("body")), c.body) << c.credential;
  }
  // The status the save answers is read as the vault status: one that is not fails the upload.
  edge.configure(
      {{"routes",
        {{"PUT /vault/org-1/credentials/codex",
          {{"open", true},
           {"body", {{"connections", json::array{json::object{{"provider", "codex"}}}}}}}}}}});
  VaultCredentialSink sink{{"d1"}, client, "codex"};
  // The empty credential is not what fails. The reply's one connection has a `provider` but
  // neither `status` nor `updatedAt`, and fields are checked in table order, so `status` is the
  // one the message names.
  auto refused = util::testing::run_until_done(io, upload_credential(sink, json::object{}));
  ASSERT_FALSE(refused);
  EXPECT_EQ(to_string(refused.error()),
            "Save credential: unexpected reply from Rovedizi's servers (missing field `status`)");
}

}  // namespace
}  // namespace rovedizi::cloud_accounts

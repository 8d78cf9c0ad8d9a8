/*
 * Runs account calls through `handle_auth`, exactly as a client's request would arrive, and checks
 * the texts that come back. The fixture holds a signed-out account and an edge address that
 * refuses connections, so each failure arises without a real server. One test goes through a table
 * of refusals; the other starts a headless sign-in, takes the state out of its link and spends it.
 */
#include "engine/accounts/auth/auth_handler.h"

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <boost/json.hpp>

#include "rpc/rpc_error.h"
#include "util/testing/run_until_done.h"

namespace rovedizi::auth {
namespace {

namespace json = boost::json;

// An account in sign-in mode whose edge refuses every connection.
class AuthHandlerTest : public ::testing::Test {
 protected:
  AuthHandlerTest() {
    AuthConfig config;
    config.edge_url = "http://127.0.0.1:1";
    config.client_id = "client";
    // The two empty arguments mean no stored session and no runner, which leaves the account
    // signed out but in sign-in mode.
    state_ = std::make_shared<AuthState>(io_.get_executor(), config, std::nullopt, std::nullopt);
  }

  rpc::RpcReply call(std::string_view method, std::string_view params) {
    return util::testing::run_until_complete(io_, handle_auth(state_, method, json::parse(params)));
  }

  // The text of the refusal a call is answered with; every one here is a handler's message.
  std::string refusal(std::string_view method, std::string_view params) {
    auto reply = call(method, params);
    // A reply that is no error yields a plain text, so the comparison fails readably instead of
    // `std::get` throwing.
    if (!reply.is_error()) return "not refused";
    const auto& error = std::get<rpc::RpcClientError>(reply.outcome);
    EXPECT_EQ(error.kind(), rpc::RpcClientError::Kind::Message) << method;
    return error.display();
  }

  // Declared before `state_`, which is built on its executor, and so destroyed after it.
  boost::asio::io_context io_;
  AuthStatePtr state_;
};

TEST_F(AuthHandlerTest, RefusalsReachTheCallerWithTheirTexts) {
  const std::string invalid_code =
      "invalid or expired sign-in code — start sign-in again and paste the full code";
  struct Case {
    std::string_view method;
    std::string_view params;
    std::string text;
  };
  // The three codes fail in different ways: no separator, a state that nobody started, and an
  // empty state. `SelectOrg` goes through a refresh instead of asking for an access token, hence
  // its different text while signed out.
  const Case cases[] = {
      {"CompleteSignIn", R"({"code":"no-dot"})", invalid_code},
      {"CompleteSignIn", R"({"code":"unknown-state.code"})", invalid_code},
      {"CompleteSignIn", R"({"code":".code"})", invalid_code},
      {"ListOrgs", "{}", "signed out"},
      {"CreateOrg", R"({"name":"Acme"})", "signed out"},
      {"SelectOrg", R"({"organizationId":"org_1"})",
       "could not switch to that workspace — you may no longer be a member"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(refusal(c.method, c.params), c.text) << c.method << " " << c.params;
  }
}

TEST_F(AuthHandlerTest, APastedCodeOfAPendingSignInMeetsTheUnreachableEdge) {
  auto url = call("SignInHeadless", "{}");
  ASSERT_TRUE(url.is_value());
  const std::string link(std::get<json::value>(url.outcome).at("url").as_string());
  const auto at = link.find("state=");
  ASSERT_NE(at, std::string::npos) << link;
  const auto end = link.find('&', at);
  // The 6 skips the length of "state=". From "state=abc&x=1" this takes "abc"; when the state
  // comes last, `end` is `npos` and the rest of the link is taken.
  const std::string sign_in_state =
      link.substr(at + 6, end == std::string::npos ? end : end - at - 6);

  // The state is genuine and only the code is made up, so the call gets past the check on pending
  // sign-ins and fails at the connection. Only the prefix is compared, since the rest is the HTTP
  // client's own reason.
  const std::string text = refusal("CompleteSignIn", R"({"code":")" + sign_in_state + R"(.c0de"})");
  EXPECT_TRUE(text.starts_with("the edge is unreachable: ")) << text;
  // The state was used up: the same code again is an invalid code.
  EXPECT_EQ(refusal("CompleteSignIn", R"({"code":")" + sign_in_state + R"(.c0de"})"),
            "invalid or expired sign-in code — start sign-in again and paste the full code");
}

}  // namespace
}  // namespace rovedizi::auth

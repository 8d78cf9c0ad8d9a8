// The Linear methods over the engine's RPC service on a real core, against the fake Linear:
// refusals, connecting with a key, the teams of the trigger editor, a sign-in started, polled
// and cancelled, and disconnecting.
#include <gtest/gtest.h>

#include <boost/json.hpp>

#include <cstdlib>

#include "engine/dispatch/testing/core_rpc.h"
#include "tests/linear_fake/fake_linear.h"

namespace rovedizi::dispatch {
namespace {

namespace json = boost::json;

class LinearRpc : public testing::CoreRpc {
 protected:
  void SetUp() override {
    linear_.add_api_key("lin_api_1");
    ::setenv("ROVEDIZI_LINEAR_API_URL", linear_.base().c_str(), 1);
    ::setenv("ROVEDIZI_LINEAR_REDIRECT_PORT", "0", 1);
    start_core();
  }
  void TearDown() override {
    stop_core();
    ::unsetenv("ROVEDIZI_LINEAR_API_URL");
    ::unsetenv("ROVEDIZI_LINEAR_REDIRECT_PORT");
  }
  std::string text(const std::string& method, std::string_view params) {
    return json::serialize(call(method, params));
  }

  rovedizi::testing::FakeLinear linear_;
};

TEST_F(LinearRpc, ConnectListStartPollAndDisconnect) {
  const std::pair<std::string, std::string> refusals[] = {
      {R"({"name":"github","apiKey":"lin_api_1"})", R"("error: Unknown integration github")"},
      {R"({"name":"linear","apiKey":"   "})", R"("error: Paste a Linear API key")"},
      {R"({"name":"linear"})", R"("error: bad params: missing field `apiKey`")"},
  };
  for (const auto& [params, expected] : refusals)
    EXPECT_EQ(text("ConnectAutomationIntegration", params), expected) << params;
  EXPECT_EQ(text("ListLinearTeams", "{}"), R"("error: Linear isn't connected")");
  EXPECT_EQ(text("StartAutomationIntegrationLogin", R"({"name":"github"})"),
            R"("error: Unknown integration github")");

  EXPECT_EQ(text("ConnectAutomationIntegration", R"({"name":"linear","apiKey":" lin_api_1 "})"),
            R"({"user":"Ada Lovelace"})");
  EXPECT_EQ(call("ListAutomations", "{}").at("integrations"),
            json::parse(R"({"linear":"Ada Lovelace"})"));
  EXPECT_EQ(text("ListLinearTeams", "{}"),
            R"({"teams":[{"key":"T0","name":"Team 0"},{"key":"T1","name":"Team 1"}],)"
            R"("projects":["Website"]})");

  auto started = call("StartAutomationIntegrationLogin", R"({"name":"linear"})");
  ASSERT_TRUE(started.is_object()) << started;
  EXPECT_TRUE(started.at("url").as_string().starts_with("https://linear.app/oauth/authorize?"));
  EXPECT_EQ(text("PollAutomationIntegrationLogin", "{}"), R"({"state":"pending"})");
  EXPECT_EQ(text("PollAutomationIntegrationLogin", R"({"cancel":true})"), R"({"state":"idle"})");
  EXPECT_EQ(text("PollAutomationIntegrationLogin", R"({"cancel":true})"), R"({"state":"idle"})");

  EXPECT_EQ(text("DisconnectAutomationIntegration", R"({"name":"linear"})"), "{}");
  EXPECT_EQ(text("DisconnectAutomationIntegration", R"({"name":"other"})"), "{}");
  EXPECT_EQ(text("ListLinearTeams", "{}"), R"("error: Linear isn't connected")");
}

}  // namespace
}  // namespace rovedizi::dispatch

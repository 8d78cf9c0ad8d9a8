#include "engine/dispatch/method_sets.h"

#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

#include <boost/json.hpp>

#include "engine/accounts/auth/auth_handler.h"
#include "engine/accounts/cloud_client/cloud_rpc.h"
#include "engine/devices/remote_host/remote_host.h"
#include "engine/devices/remote_peers/handlers.h"
#include "engine/dispatch/agent_layer.h"
#include "engine/dispatch/handlers.h"
#include "engine/dispatch/routing.h"
#include "engine/dispatch/testing/method_sets_before.h"
#include "rpc/method_table.h"

namespace rovedizi::dispatch {
namespace {

namespace json = boost::json;
using rpc::Served;

TEST(MethodSets, BuiltFromTheTableTheyAreTheSetsOfBefore) {
  using namespace rovedizi::dispatch::testing;
  struct Set {
    const char* label;
    bool (*built)(std::string_view);
    Names before;
  };
  const Set sets[] = {
      {"remote host", is_remote_host_method, kRemoteHost},
      {"remote peers", is_remote_peer_method, kRemotePeers},
      {"simulators", is_simulator_method, kSimulators},
      {"design broker", is_design_broker_method, kDesignBroker},
      {"design", is_design_method, kDesign},
      {"html", is_html_method, kHtml},
      {"computer use", is_computer_use_method, kComputerUse},
      {"voice", is_voice_method, kVoice},
      {"automation", is_automation_method, kAutomation},
      {"cloud", is_cloud_method, kCloud},
      {"agent account", is_agent_account_method, kAgentAccount},
      {"routable", is_routable_method, kRoutable},
  };
  for (const auto& set : sets) {
    for (const auto& name : probed_names({set.before}))
      EXPECT_EQ(set.built(name), listed(set.before, name)) << set.label << ": " << name;
  }
}

// The handler table and every group the dispatcher or another part serves whole: each name in
// them has its one row, which says that group.
TEST(MethodSets, EveryHandlerAndGroupNameHasItsRow) {
  const HandlerMap registered = registered_handlers();
  for (const auto& [name, handler] : registered) {
    const auto* row = rpc::find_method(name);
    ASSERT_NE(row, nullptr) << name;
    EXPECT_TRUE(rpc::in_handler_table(row->served)) << name;
  }
  for (const auto& row : rpc::method_rows()) {
    const bool handled = rpc::in_handler_table(row.served);
    EXPECT_EQ(registered.contains(row.name), handled) << row.name;
    EXPECT_EQ(find_handler(row.name) != nullptr, handled) << row.name;
    EXPECT_EQ(auth::is_auth_method(row.name), row.served == Served::product_account) << row.name;
    EXPECT_EQ(remote_host::is_host_method(row.name), row.served == Served::remote_host) << row.name;
    EXPECT_EQ(remote_peers::is_peer_method(row.name), row.served == Served::remote_peers)
        << row.name;
    EXPECT_EQ(cloud_client::is_edge_listing_method(row.name), row.served == Served::edge_listing)
        << row.name;
  }
}

// A handler registered for a method without a row, or for a method a group serves, is never
// reached: the call answers as an unknown method.
TEST(MethodSets, AHandlerWithoutItsRowIsLeftOut) {
  const Handler handler = find_handler("EngineInfo");
  ASSERT_NE(handler, nullptr);
  HandlerMap registered;
  registered.emplace("EngineInfo", handler);
  registered.emplace("EngineInfoV2", handler);
  registered.emplace("SimulatorsStatus", handler);
  registered.emplace("engineInfo", handler);
  const HandlerMap kept = keep_tabled(registered);
  EXPECT_EQ(kept.size(), 1u);
  EXPECT_TRUE(kept.contains("EngineInfo"));
}

// What AgentLayer::screen answers a call with `params`: "pass", or the refusal's kind.
std::string screened_kind(std::string_view method, std::string_view params) {
  json::value value = json::parse(params);
  const auto refused = AgentLayer::screen(method, value, "chat-a", "dev-1");
  if (!refused) return "pass";
  switch (refused->kind) {
    case AgentRefusal::Kind::NotAvailable:
      return "not available";
    case AgentRefusal::Kind::OwnChatOnly:
      return "own chat only";
    default:
      return refused->display();
  }
}

TEST(MethodSets, AgentsMayCallTheMethodsAndOperationsOfBefore) {
  using namespace rovedizi::dispatch::testing;
  for (const auto& name : probed_names({kAgentMethods})) {
    if (name == "Mutate") continue;
    std::string for_other = "pass";
    std::string unnamed = "pass";
    if (!listed(kAgentMethods, name)) {
      for_other = unnamed = "not available";
    } else if (listed(kOwnChatMethods, name)) {
      for_other = "own chat only";
      if (!listed(kOwnChatIfNamed, name)) unnamed = "own chat only";
    }
    EXPECT_EQ(screened_kind(name, R"({"chatId":"chat-b"})"), for_other) << name;
    EXPECT_EQ(screened_kind(name, "{}"), unnamed) << name;
    if (listed(kAgentMethods, name)) {
      EXPECT_EQ(screened_kind(name, R"({"chatId":"chat-a"})"), "pass") << name;
    }
  }
  std::vector<std::string> ops = {"CreateChat", "", "createChat "};
  for (const auto& row : rpc::mutate_op_rows()) ops.emplace_back(row.op);
  for (const auto& op : ops) {
    const std::string own = json::serialize(json::object{{"op", op}, {"chatId", "chat-a"}});
    const std::string other = json::serialize(json::object{{"op", op}, {"chatId", "chat-b"}});
    std::string expected = listed(kAgentMutations, op) ? "pass" : "not available";
    EXPECT_EQ(screened_kind("Mutate", own), expected) << op;
    if (op == "linkChatPullRequest" || op == "unlinkChatPullRequest") expected = "own chat only";
    EXPECT_EQ(screened_kind("Mutate", other), expected) << op;
  }
}

// A forwarded call's relay (its deadline, or its stream) is only ever chosen for a routed method.
TEST(MethodSets, OnlyRoutedMethodsRelayOtherwiseThanByDefault) {
  const RelayMode fallback;
  for (const auto& row : rpc::method_rows()) {
    const RelayMode mode = relay_mode(row.name);
    if (mode.kind != fallback.kind || mode.deadline != fallback.deadline) {
      EXPECT_EQ(row.route, rpc::Route::routed) << row.name;
    }
  }
}

}  // namespace
}  // namespace rovedizi::dispatch

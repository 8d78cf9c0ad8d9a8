/*
 * Checks the method table against the code that acts on it. Some tests hold fixed examples, whose
 * expected answers are written by hand; others loop over the rows and compare the served, agent
 * and route columns with what the handler map, the group predicates, AgentLayer::screen and
 * relay_mode answer for the same name. The loops pick up a new row by themselves, but take their
 * expectation from the row, so only the fixed examples notice a row whose own value has changed.
 * The tests share no state and can run in any order.
 */
#include "engine/dispatch/method_sets.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include <boost/json.hpp>

#include "engine/accounts/auth/auth_handler.h"
#include "engine/accounts/cloud_accounts/cloud_accounts.h"
#include "engine/accounts/cloud_client/cloud_rpc.h"
#include "engine/devices/remote_host/remote_host.h"
#include "engine/devices/remote_peers/handlers.h"
#include "engine/dispatch/agent_layer.h"
#include "engine/dispatch/computer_use_entry.h"
#include "engine/dispatch/handlers.h"
#include "engine/dispatch/routing.h"
#include "engine/dispatch/simulators_entry.h"
#include "rpc/method_rows.h"
#include "rpc/method_table.h"

namespace rovedizi::dispatch {
namespace {

namespace json = boost::json;
using rpc::Served;

// A few methods and the sets each belongs to, as fixed facts.
TEST(MethodSets, EachMethodIsInTheSetsItsRowNames) {
  struct Case {
    std::string_view method;
    bool agent_account;
    bool routable;
  };
  // The sets are independent: CancelAgentLogin is in both, RelayAgentLoginCallback is routable
  // only. Mutate is not routable here, though its handler calls route_mutate itself. The last
  // entries show that names match exactly: a different first letter, a trailing newline or an
  // empty name is in neither set.
  const Case cases[] = {
      {"ListRemoteAudit", false, false},
      {"WatchNearbyHosts", false, false},
      {"SimulatorScreenshot", false, false},
      {"WatchDesignRequests", false, false},
      {"ReadDesignAsset", false, true},
      {"PreviewHtml", false, false},
      {"ComputerUseDesktop", false, false},
      {"CancelVoiceAttemptV2", false, true},
      {"ResolveAutomationChange", false, true},
      {"PollAutomationIntegrationLogin", false, false},
      {"VaultConnectClaude", false, false},
      {"ListCloudBranches", false, false},
      {"ListGithubRepos", false, true},
      {"CancelAgentLogin", true, true},
      {"RelayAgentLoginCallback", false, true},
      {"QueueMessage", false, true},
      {"FocusChat", false, false},
      {"Mutate", false, false},
      {"queueMessage", false, false},
      {"SimulatorsStatus\n", false, false},
      {"", false, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(is_agent_account_method(c.method), c.agent_account) << c.method;
    EXPECT_EQ(is_routable_method(c.method), c.routable) << c.method;
  }
}

// The handler table and every group the dispatcher or another part serves whole: each name in
// them has its one row, which says that group.
TEST(MethodSets, EveryHandlerAndGroupNameHasItsRow) {
  // The first loop goes from handlers to rows, the second from rows to handlers. Together they
  // make the registered names and the rows served by the handler table the same set.
  const HandlerMap registered = registered_handlers();
  for (const auto& [name, handler] : registered) {
    const auto* row = rpc::find_method(name);
    // An ASSERT, since the row is dereferenced on the next line.
    ASSERT_NE(row, nullptr) << name;
    EXPECT_TRUE(rpc::in_handler_table(row->served)) << name;
  }
  for (const auto& row : rpc::method_rows()) {
    // Each check below is an equality, so it fails both when a group misses a name of its own and
    // when it claims another's. A row served by `simulators`, for example, must be known to
    // is_simulator_handler, refused by the other group predicates and absent from the handler map.
    const bool handled = rpc::in_handler_table(row.served);
    EXPECT_EQ(registered.contains(row.name), handled) << row.name;
    EXPECT_EQ(find_handler(row.name) != nullptr, handled) << row.name;
    EXPECT_EQ(auth::is_auth_method(row.name), row.served == Served::product_account) << row.name;
    EXPECT_EQ(remote_host::is_host_method(row.name), row.served == Served::remote_host) << row.name;
    EXPECT_EQ(remote_peers::is_peer_method(row.name), row.served == Served::remote_peers)
        << row.name;
    EXPECT_EQ(cloud_client::is_edge_listing_method(row.name), row.served == Served::edge_listing)
        << row.name;
    EXPECT_EQ(is_computer_use_handler(row.name), row.served == Served::computer_use) << row.name;
    EXPECT_EQ(is_simulator_handler(row.name), row.served == Served::simulators) << row.name;
    // The two vault names are spelled out, so a further vault method fails here until it is added.
    // The check on `cloud` goes one way: a vault method must be served by it, but a row served by
    // it need not be a vault method.
    const bool vault = row.name == "VaultConnectClaude" || row.name == "VaultConnectCodex";
    EXPECT_EQ(cloud_accounts::is_vault_method(row.name), vault) << row.name;
    if (vault) {
      EXPECT_EQ(row.served, Served::cloud) << row.name;
    }
  }
}

// A handler can only be registered for a method whose row the handler table serves (a name
// without a row, or one a group serves, does not build), so no other name reaches a handler.
TEST(MethodSets, AHandlerWithoutItsRowIsLeftOut) {
  // These are checked as the test is built. The two that read `->served` also need the row to
  // exist, because an empty optional cannot be dereferenced in a constant expression.
  static_assert(!rpc::method_row("EngineInfoV2"));
  static_assert(!rpc::method_row("engineInfo"));
  static_assert(!rpc::in_handler_table(rpc::method_row("SimulatorsStatus")->served));
  static_assert(rpc::in_handler_table(rpc::method_row("EngineInfo")->served));
  const Handler handler = find_handler("EngineInfo");
  ASSERT_NE(handler, nullptr);
  HandlerMap registered;
  // A second emplace of the same name returns false and adds nothing, so the size stays at 1.
  EXPECT_TRUE(registered.emplace("EngineInfo", handler));
  EXPECT_FALSE(registered.emplace("EngineInfo", handler));
  EXPECT_EQ(registered.size(), 1u);
  for (std::string_view name : {"EngineInfoV2", "SimulatorsStatus", "engineInfo"}) {
    EXPECT_FALSE(registered.contains(name)) << name;
    EXPECT_EQ(find_handler(name), nullptr) << name;
  }
}

// What AgentLayer::screen answers a call with `params`: "pass", or the refusal's kind.
std::string screened_kind(std::string_view method, std::string_view params) {
  json::value value = json::parse(params);
  // The caller's own chat is fixed as "chat-a". Params naming "chat-a" therefore ask about its own
  // chat, any other chatId about another chat, and "{}" about none.
  const auto refused = AgentLayer::screen(method, value, "chat-a", "dev-1");
  if (!refused) return "pass";
  switch (refused->kind) {
    case AgentRefusal::Kind::NotAvailable:
      return "not available";
    case AgentRefusal::Kind::OwnChatOnly:
      return "own chat only";
    default:
      // Other kinds come back as their display text, so a failed expectation shows what the
      // refusal said.
      return refused->display();
  }
}

// What an agent's credential may call, for another chat, with no chat and for its own chat.
TEST(MethodSets, AgentsMayCallWhatTheirRowsAllow) {
  struct Case {
    std::string_view method;
    std::string_view for_other;
    std::string_view unnamed;
  };
  // The two columns differ where a method may go without a chat: SetAutomationMemory is refused
  // for "chat-b" but passes when no chatId is given, while PublishVisual is refused both times.
  const Case cases[] = {
      {"LocalDevice", "pass", "pass"},
      {"WatchChats", "pass", "pass"},
      {"QueueMessage", "pass", "pass"},
      {"ComputerUseAction", "pass", "pass"},
      {"RefreshSimulators", "pass", "pass"},
      {"RunAutomation", "pass", "pass"},
      {"PublishVisual", "own chat only", "own chat only"},
      {"DesignOpen", "own chat only", "own chat only"},
      {"GetAutomationRunTools", "own chat only", "own chat only"},
      {"SetAutomationMemory", "own chat only", "pass"},
      {"ProposeAutomationChange", "own chat only", "pass"},
      {"EngineReady", "not available", "not available"},
      {"FetchAll", "not available", "not available"},
      {"ResolveAutomationChange", "not available", "not available"},
      {"StopEngine", "not available", "not available"},
      {"queueMessage", "not available", "not available"},
      {"", "not available", "not available"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(screened_kind(c.method, R"({"chatId":"chat-b"})"), c.for_other) << c.method;
    EXPECT_EQ(screened_kind(c.method, "{}"), c.unnamed) << c.method;
    // What is not refused outright must pass for the caller's own chat. For refused methods that
    // case is covered by the loop over the rows.
    if (c.for_other != "not available") {
      EXPECT_EQ(screened_kind(c.method, R"({"chatId":"chat-a"})"), "pass") << c.method;
    }
  }
  // Every row, by what its agent column allows.
  for (const auto& row : rpc::method_rows()) {
    // Mutate is judged by its `op`, which the params of this loop do not carry; the `ops` cases
    // below cover it.
    if (row.name == "Mutate") continue;
    // Starts from the most open answer, which any_chat leaves as it is; the other cases overwrite
    // what they restrict. With own_chat_or_none only `other` changes, giving pass, own chat only,
    // pass.
    std::string own = "pass";
    std::string other = "pass";
    std::string unnamed = "pass";
    switch (row.agent) {
      case rpc::AgentUse::refused:
        own = other = unnamed = "not available";
        break;
      case rpc::AgentUse::own_chat:
        other = unnamed = "own chat only";
        break;
      case rpc::AgentUse::own_chat_or_none:
        other = "own chat only";
        break;
      case rpc::AgentUse::any_chat:
        break;
    }
    EXPECT_EQ(screened_kind(row.name, R"({"chatId":"chat-a"})"), own) << row.name;
    EXPECT_EQ(screened_kind(row.name, R"({"chatId":"chat-b"})"), other) << row.name;
    EXPECT_EQ(screened_kind(row.name, "{}"), unnamed) << row.name;
  }
  struct Op {
    std::string_view op;
    std::string_view own;
    std::string_view other;
  };
  // An op is allowed for any chat, for the caller's own chat only, or not at all: deleteChat is
  // refused even for "chat-a". Op names match exactly, so "CreateChat" and "createChat " with a
  // trailing space are refused.
  const Op ops[] = {
      {"createChat", "pass", "pass"},
      {"renameChat", "pass", "pass"},
      {"setChatArchived", "pass", "pass"},
      {"linkChatPullRequest", "pass", "own chat only"},
      {"unlinkChatPullRequest", "pass", "own chat only"},
      {"deleteChat", "not available", "not available"},
      {"setChatHost", "not available", "not available"},
      {"CreateChat", "not available", "not available"},
      {"createChat ", "not available", "not available"},
      {"", "not available", "not available"},
  };
  for (const auto& op : ops) {
    const std::string own = json::serialize(json::object{{"op", op.op}, {"chatId", "chat-a"}});
    const std::string other = json::serialize(json::object{{"op", op.op}, {"chatId", "chat-b"}});
    EXPECT_EQ(screened_kind("Mutate", own), op.own) << op.op;
    EXPECT_EQ(screened_kind("Mutate", other), op.other) << op.op;
  }
}

// A forwarded call's relay (its deadline, or its stream) is only ever chosen for a routed method.
TEST(MethodSets, OnlyRoutedMethodsRelayOtherwiseThanByDefault) {
  // A default-constructed mode is the yardstick. The check goes one way: a routed method may keep
  // the default, but a row that differs in kind or deadline must be routed.
  const RelayMode fallback;
  for (const auto& row : rpc::method_rows()) {
    const RelayMode mode = relay_mode(row.name);
    if (mode.kind != fallback.kind || mode.deadline != fallback.deadline) {
      EXPECT_EQ(row.route, rpc::Route::routed) << row.name;
    }
  }
}

// A routed method that answers with a stream is relayed as one: every routed watch or
// subscription, and the routed streams named otherwise. One left as a call would be forwarded
// as a single 30 s call and its stream lost.
TEST(MethodSets, EveryRoutedStreamIsRelayedAsAStream) {
  // Streams whose names start with neither prefix used below. A new routed stream of that sort has
  // to be added here, or the kind check fails for it.
  const std::set<std::string_view> other_streams = {"UpdateStatus", "OwnVoiceV2"};
  for (const auto& row : rpc::method_rows()) {
    if (row.route != rpc::Route::routed) continue;
    const bool streams = row.name.starts_with("Watch") || row.name.starts_with("Subscribe") ||
                         other_streams.contains(row.name);
    const RelayMode mode = relay_mode(row.name);
    // An equality, so a plain call relayed as a stream fails just as a stream relayed as a single
    // call does.
    EXPECT_EQ(mode.kind != RelayMode::Kind::Single, streams) << row.name;
    if (streams) {
      // The deadline is checked apart from the kind: a stream with the right kind but a nonzero
      // deadline still fails.
      EXPECT_EQ(mode.deadline, std::chrono::seconds(0)) << row.name;
    }
  }
}

}  // namespace
}  // namespace rovedizi::dispatch

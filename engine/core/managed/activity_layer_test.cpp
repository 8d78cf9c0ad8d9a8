/*
 * Sends a table of method names through the counting layer to an echoing service, and checks how
 * far the shared counter moved and that the inner reply came back.
 */
#include "engine/core/managed/activity_layer.h"

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>

#include "util/testing/run_until_done.h"

namespace rovedizi::managed {
namespace {

// Replies with the method's name, which lets the test see that the layer passed it on unaltered.
class Echo : public rpc::RpcService {
 public:
  boost::asio::awaitable<rpc::RpcReply> call(std::string_view method, boost::json::value) override {
    co_return rpc::RpcReply::value(boost::json::string(method));
  }
};

TEST(ActivityLayer, CountsOnlyCallsThatAreNotReadOnly) {
  struct Case {
    const char* method;
    bool counted;
  };
  // The last rows are the edges: "SetViewportFocus" is matched whole, so the longer
  // "SetViewportFocusNow" counts, and "list" counts because prefixes are case-sensitive.
  const Case cases[] = {{"QueueMessage", true},
                        {"Mutate", true},
                        {"CreateWorktree", true},
                        {"ResolveAutomationChange", false},
                        {"ListHarnesses", false},
                        {"WatchChat", false},
                        {"EngineReady", false},
                        {"FetchAll", false},
                        {"CheckHarnessUpdates", false},
                        {"UpdateStatus", false},
                        {"SetViewportFocus", false},
                        {"SetViewportFocusNow", true},
                        {"list", true}};
  auto counter = std::make_shared<std::atomic<std::uint64_t>>(0);
  ActivityLayer layer(std::make_shared<Echo>(), counter);
  boost::asio::io_context io;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.method);
    // The counter runs on across the cases, so the difference is what is judged.
    const std::uint64_t before = counter->load();
    auto reply = util::testing::run_until_done(io, layer.call(c.method, nullptr));
    ASSERT_TRUE(reply.is_value());
    EXPECT_EQ(std::get<0>(reply.outcome).as_string(), c.method);  // the inner reply, unchanged
    EXPECT_EQ(counter->load() - before, c.counted ? 1u : 0u);
  }
}

}  // namespace
}  // namespace rovedizi::managed

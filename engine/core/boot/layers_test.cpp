/*
 * Runs ManagedRpc stacked on DeferredRpc over an io_context that the tests pump by hand. A call is
 * spawned as a task, the context runs until nothing is ready, and the reply's text lands in a
 * slot; a slot still empty means the call is being held. The tests then play the assembly's part:
 * they fill or skip the core-service slot, publish an outcome or close its sender, pump again and
 * compare texts. Real time matters only to the StopEngine test, which waits for the delayed stop.
 */
#include "engine/core/boot/layers.h"

#include <gtest/gtest.h>

#include <boost/asio.hpp>
#include <boost/json.hpp>

#include "engine/core/boot/assembly.h"
#include "rpc/testing/run_io.h"
#include "util/json_write.h"
#include "util/task_tracker.h"

namespace rovedizi::engine {
namespace {
namespace asio = boost::asio;
namespace json = boost::json;
using rpc::RpcReply;

// Answers every call with {"core": method}.
class EchoCore : public rpc::RpcService {
 public:
  asio::awaitable<RpcReply> call(std::string_view method, json::value) override {
    json::object reply;
    reply["core"] = method;
    co_return RpcReply::value(std::move(reply));
  }
};

// Flattens a reply to one comparable string: compact JSON for a value, "error: " plus the display
// text for an error, and the bare word "stream" for what remains.
std::string reply_text(const RpcReply& reply) {
  if (reply.is_value()) return util::json_compact(std::get<json::value>(reply.outcome));
  if (reply.is_error()) return "error: " + std::get<rpc::RpcClientError>(reply.outcome).display();
  return "stream";
}

class LayersTest : public ::testing::Test {
 protected:
  LayersTest() {
    info_.device_id = "dev-1";
    info_.workspace_scope = registry_replica::WorkspaceScope::Local;
    info_.capabilities = {"a", "b"};
    info_.cursor_sdk_version = "1.0.32";
    auth::AuthConfig config;
    auth_ =
        std::make_shared<auth::AuthState>(io_.get_executor(), config, std::nullopt, std::nullopt);
    auto [tx, rx] = make_stop_requests(io_.get_executor());
    stops_ = std::move(rx);
    // Member initializers run before this body, so outcome_ and slot_ exist here although they are
    // declared further down.
    deferred_ = std::make_shared<DeferredRpc>(info_, outcome_.sender.subscribe(), slot_, auth_);
    managed_ = std::make_shared<ManagedRpc>(deferred_, std::move(tx), io_.get_executor());
  }

  // Starts a call through the managed layer; its reply text appears in the returned slot.
  std::shared_ptr<std::optional<std::string>> call(std::string method) {
    auto slot = std::make_shared<std::optional<std::string>>();
    tasks_.spawn(run(managed_, std::move(method), slot), "test call");
    settle();
    return slot;
  }
  // Takes its arguments by value so that the coroutine frame owns them: `service` and the text
  // behind the method's string_view must last as long as a held call does.
  static asio::awaitable<void> run(rpc::RpcServicePtr service, std::string method,
                                   std::shared_ptr<std::optional<std::string>> slot) {
    RpcReply reply = co_await service->call(method, nullptr);
    *slot = reply_text(reply);
  }
  // Runs everything that is ready; what these layers do waits on nothing else but the stop
  // delay's timer.
  void settle() { rpc::testing::run_ready(io_); }

  // Declared first and so destroyed last: the tasks, the watch and the layers below are all built
  // on its executor.
  asio::io_context io_;
  util::TaskTracker tasks_{io_.get_executor()};
  EngineInfo info_;
  auth::AuthStatePtr auth_;
  util::Watch<AssemblyOutcome> outcome_ =
      util::make_watch<AssemblyOutcome>(io_.get_executor(), AssemblyPending{});
  std::shared_ptr<CoreServiceSlot> slot_ = std::make_shared<CoreServiceSlot>();
  StopReceiver stops_;
  std::shared_ptr<DeferredRpc> deferred_;
  std::shared_ptr<ManagedRpc> managed_;
};

TEST_F(LayersTest, EngineInfoAnswersAtOnceWithItsKeysInOrder) {
  auto reply = call("EngineInfo");
  // The slot's optional is compared with plain text, so a call that got no answer fails the
  // comparison instead of being read while empty.
  EXPECT_EQ(*reply, R"({"deviceId":"dev-1","workspaceScope":"local","cursorSdkVersion":"1.0.32",)"
                    R"("capabilities":["a","b"]})");
  // With no capabilities and no SDK version, both keys are left out instead of being written as []
  // or null.
  EngineInfo bare{"d", {}, registry_replica::WorkspaceScope::Development, std::nullopt};
  EXPECT_EQ(util::json_compact(engine_info_value(bare)),
            R"({"deviceId":"d","workspaceScope":"development"})");
}

TEST_F(LayersTest, HeldCallsWaitForTheAssembly) {
  auto ready_1 = call("EngineReady");
  auto ready_2 = call("EngineReady");
  auto list = call("ListHarnesses");
  // Method names are case-sensitive: this is not EngineInfo, so it is held and later reaches the
  // core like any other name.
  auto odd_case = call("engineinfo");
  auto sign_in = call("ListOrgs");
  EXPECT_FALSE(ready_1->has_value());
  EXPECT_FALSE(list->has_value());
  EXPECT_FALSE(odd_case->has_value());
  ASSERT_TRUE(sign_in->has_value());  // the product-account methods do not wait

  // The slot is filled before Ready goes out, because Ready promises that the service is already
  // there for the calls it wakes.
  slot_->set(std::make_shared<EchoCore>());
  outcome_.sender.send(AssemblyReady{});
  settle();
  EXPECT_EQ(*ready_1, R"({"ready":true})");
  EXPECT_EQ(*ready_2, R"({"ready":true})");
  EXPECT_EQ(*list, R"({"core":"ListHarnesses"})");
  EXPECT_EQ(*odd_case, R"({"core":"engineinfo"})");
  EXPECT_EQ(*call("QuiesceForSleep"), R"({"core":"QuiesceForSleep"})");
}

TEST_F(LayersTest, FailedAssemblyAnswersWithItsMessage) {
  auto held = call("ListHarnesses");
  // An onboarding failure is answered with its cause's text alone; the case adds no prefix of its
  // own.
  outcome_.sender.send(AssemblyFailed::because(AssemblyFailed::Case::Onboarding,
                                               EngineError::refused("store: disk full")));
  settle();
  EXPECT_EQ(*held, "error: store: disk full");
  EXPECT_EQ(*call("EngineReady"), "error: store: disk full");
  EXPECT_EQ(*call("EngineInfo"), *call("EngineInfo"));
}

TEST_F(LayersTest, ClosedWhilePending) {
  auto ready = call("EngineReady");
  auto other = call("ListHarnesses");
  // Closing without publishing splits the answers: EngineReady names the missing result, while a
  // call meant for the core reports a closed connection.
  outcome_.sender.close();
  settle();
  EXPECT_EQ(*ready, "error: engine assembly ended without a result");
  EXPECT_EQ(*other, "error: connection closed");
}

TEST_F(LayersTest, ReadyWithoutAServiceIsAnError) {
  outcome_.sender.send(AssemblyReady{});
  EXPECT_EQ(*call("ListHarnesses"), "error: engine became ready without an RPC service");
}

TEST_F(LayersTest, StopEngineRepliesThenRequestsAStopHalfASecondLater) {
  auto stopped = std::make_shared<bool>(false);
  // The lambda takes parameters instead of captures: the closure is gone after this statement, but
  // the coroutine frame keeps its parameters, and stops_ outlives the task.
  tasks_.spawn(
      [](StopReceiver& stops, std::shared_ptr<bool> stopped) -> asio::awaitable<void> {
        co_await stops.receive();
        *stopped = true;
      }(stops_, stopped),
      "stop watcher");
  // Read before the call, so the measured time includes the whole delay and cannot come out below
  // 500 ms because of a late start.
  const auto asked = std::chrono::steady_clock::now();
  auto reply = call("StopEngine");
  EXPECT_EQ(*reply, R"({"ok":true})");
  EXPECT_FALSE(*stopped);
  ASSERT_TRUE(rpc::testing::run_until(io_, [&] { return *stopped; }));
  EXPECT_GE(std::chrono::steady_clock::now() - asked, std::chrono::milliseconds(500));
}

}  // namespace
}  // namespace rovedizi::engine

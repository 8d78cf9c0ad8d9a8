#include "engine/dispatch/gates.h"

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <boost/json/object.hpp>

#include "engine/dispatch/testing/method_sets_before.h"
#include "util/testing/run_until_done.h"

namespace rovedizi::dispatch {
namespace {

namespace asio = boost::asio;

class Echo : public rpc::RpcService {
 public:
  asio::awaitable<rpc::RpcReply> call(std::string_view, boost::json::value) override {
    co_return rpc::RpcReply::value("inner");
  }
};

asio::awaitable<std::string> call(rpc::RpcServicePtr service, std::string method) {
  auto reply = co_await service->call(method, nullptr);
  if (reply.is_error()) co_return std::get<rpc::RpcClientError>(reply.outcome).display();
  co_return "passed";
}

TEST(DeviceOnlyGates, RefuseTheirSetsWhateverTheParams) {
  asio::io_context io;
  auto stack = device_only_stack(std::make_shared<Echo>());
  const std::pair<const char*, const char*> cases[] = {
      {"AddRemoteHost", "Remote access is only managed on the device itself"},
      {"ListRemoteAudit", "Remote access is only managed on the device itself"},
      {"SimulatorsStatus", "Simulators are only available on the device itself"},
      {"DesignOpen", "The design broker is only available on the device itself"},
      {"PreviewHtml", "The design broker is only available on the device itself"},
      {"ComputerUseAction", "Computer Use is only available on the device itself"},
      {"ReadDesignAsset", "passed"},
      {"simulatorsstatus", "passed"},
      {"SimulatorsStatus ", "passed"},
      {"QueueMessage", "passed"},
  };
  for (const auto& [method, expected] : cases) {
    EXPECT_EQ(util::testing::run_until_done(io, call(stack, method)), expected) << method;
  }
}

// The gates read their sets from the method table: they refuse what they refused before, and
// nothing else.
TEST(DeviceOnlyGates, RefuseTheSetsOfBefore) {
  using namespace rovedizi::dispatch::testing;
  asio::io_context io;
  auto stack = device_only_stack(std::make_shared<Echo>());
  const std::pair<Names, std::string_view> gated[] = {
      {kRemoteHost, "Remote access is only managed on the device itself"},
      {kRemotePeers, "Remote access is only managed on the device itself"},
      {kSimulators, "Simulators are only available on the device itself"},
      {kDesignBroker, "The design broker is only available on the device itself"},
      {kHtml, "The design broker is only available on the device itself"},
      {kComputerUse, "Computer Use is only available on the device itself"},
  };
  for (const auto& name : probed_names({})) {
    std::string expected = "passed";
    for (const auto& [names, refusal] : gated) {
      if (listed(names, name)) expected = refusal;
    }
    EXPECT_EQ(util::testing::run_until_done(io, call(stack, name)), expected) << name;
  }
}

}  // namespace
}  // namespace rovedizi::dispatch

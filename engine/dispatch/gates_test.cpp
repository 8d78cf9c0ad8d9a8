/*
 * Runs calls through the full gate stack over a stub service that answers everything, so an error
 * can only come from a gate. One test spells out chosen names with their refusal texts; the other
 * walks the whole method table and derives the expected answer from each row.
 */
#include "engine/dispatch/gates.h"

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <boost/json/object.hpp>

#include "rpc/method_table.h"
#include "util/testing/run_until_done.h"

namespace rovedizi::dispatch {
namespace {

namespace asio = boost::asio;

// Stands in for the engine and succeeds for any name, known or not, which makes "passed" mean that
// no gate refused.
class Echo : public rpc::RpcService {
 public:
  asio::awaitable<rpc::RpcReply> call(std::string_view, boost::json::value) override {
    co_return rpc::RpcReply::value("inner");
  }
};

// Takes the service and the name by value: the coroutine frame then owns both while the inner
// call, which gets only a view of the name, is suspended.
asio::awaitable<std::string> call(rpc::RpcServicePtr service, std::string method) {
  auto reply = co_await service->call(method, nullptr);
  if (reply.is_error()) co_return std::get<rpc::RpcClientError>(reply.outcome).display();
  co_return "passed";
}

TEST(DeviceOnlyGates, RefuseTheirSetsWhateverTheParams) {
  asio::io_context io;
  auto stack = device_only_stack(std::make_shared<Echo>());
  // ReadDesignAsset passes despite its name because the row's group decides, not the spelling. The
  // lower-case name and the one with a trailing space match no row, so they pass too.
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

// The gates read their sets from the method table: each row is refused by its group's gate, and
// names without a row pass to the inner service.
TEST(DeviceOnlyGates, RefuseWhatTheirRowsGate) {
  asio::io_context io;
  auto stack = device_only_stack(std::make_shared<Echo>());
  // The texts are written out again here instead of shared with the gates, so a changed wording
  // fails the test.
  auto refusal = [](rpc::DeviceOnly gate) -> std::string {
    switch (gate) {
      case rpc::DeviceOnly::remote_access:
        return "Remote access is only managed on the device itself";
      case rpc::DeviceOnly::simulators:
        return "Simulators are only available on the device itself";
      case rpc::DeviceOnly::design_broker:
        return "The design broker is only available on the device itself";
      case rpc::DeviceOnly::computer_use:
        return "Computer Use is only available on the device itself";
      case rpc::DeviceOnly::none:
        break;
    }
    return "passed";
  };
  for (const auto& row : rpc::method_rows()) {
    EXPECT_EQ(util::testing::run_until_done(io, call(stack, std::string(row.name))),
              refusal(rpc::device_only(row.served)))
        << row.name;
  }
  // "SimulatorsStatus\n" is the telling case: its bare form is refused, so a lookup that trimmed
  // whitespace would fail here.
  for (const char* name : {"queueMessage", "QueueMessage ", "SimulatorsStatus\n", "NotAMethod", ""})
    EXPECT_EQ(util::testing::run_until_done(io, call(stack, name)), "passed") << name;
}

}  // namespace
}  // namespace rovedizi::dispatch

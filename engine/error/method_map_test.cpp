#include "engine/error/method_map.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <string_view>

#include <boost/asio/io_context.hpp>
#include <boost/json/serialize.hpp>
#include <boost/json/value.hpp>

#include "util/testing/run_until_done.h"

namespace rovedizi::engine {
namespace {

namespace json = boost::json;
using rpc::RpcClientError;
using rpc::RpcReply;

using Handler = boost::asio::awaitable<RpcReply> (*)(std::shared_ptr<int>, json::value);

boost::asio::awaitable<RpcReply> echo(std::shared_ptr<int> state, json::value params) {
  co_return RpcReply::value(json::object{{"state", *state}, {"params", std::move(params)}});
}

boost::asio::awaitable<RpcReply> twice(std::shared_ptr<int> state, json::value) {
  co_return RpcReply::value(*state * 2);
}

// A name is served only by its exact bytes; any other answers as an unknown method named as the
// caller wrote it.
TEST(MethodMap, ServesExactNamesAndAnswersOthersAsUnknownMethods) {
  const MethodMap<Handler> map = {{"EngineInfo", &echo}, {"EngineReady", &twice}};
  struct Case {
    std::string_view method;
    std::string answer;  // the value's JSON, or the error's text
  };
  const Case cases[] = {
      {"EngineInfo", R"({"state":21,"params":[1]})"},
      {"EngineReady", "42"},
      {"engineInfo", "unknown method: engineInfo"},
      {"EngineInfo ", "unknown method: EngineInfo "},
      {"EngineInf", "unknown method: EngineInf"},
      {"LocalDevice", "unknown method: LocalDevice"},
      {"", "unknown method: "},
  };
  boost::asio::io_context io;
  for (const Case& c : cases) {
    std::string method(c.method);
    // The map is asked with a name that is gone before the answer is awaited.
    auto answering = map.call(method, std::make_shared<int>(21), json::value(json::array{1}));
    method.assign("overwritten");
    const RpcReply reply = util::testing::run_until_done(io, std::move(answering));
    if (reply.is_value()) {
      EXPECT_EQ(json::serialize(std::get<json::value>(reply.outcome)), c.answer) << c.method;
    } else {
      ASSERT_TRUE(reply.is_error()) << c.method;
      const auto& error = std::get<RpcClientError>(reply.outcome);
      EXPECT_EQ(error.kind(), RpcClientError::Kind::UnknownMethod) << c.method;
      EXPECT_EQ(error.display(), c.answer) << c.method;
    }
    EXPECT_EQ(map.contains(c.method), map.find(c.method) != nullptr) << c.method;
  }
}

}  // namespace
}  // namespace rovedizi::engine

// One call to the engine on a connection of its own, and the first item of a stream.
#include <chrono>
#include <future>
#include <optional>
#include <string>

#include <boost/asio.hpp>
#include <boost/json.hpp>

#include "rpc/client_ws.h"
#include "tests/campaign/campaign.h"
#include "tests/testing/chat_engine.h"
#include "util/task_tracker.h"

namespace rovedizi::campaign {
namespace {

namespace asio = boost::asio;
namespace json = boost::json;

// Tells what may have happened from what did not. A failed connect, a transport error or a closed
// connection gives unanswered, as the engine may have acted before the connection was lost; other
// errors are its refusal. The strings are taken by value so that they live in the coroutine.
asio::awaitable<Answer> call_once(std::uint16_t port, std::string token, std::string method,
                                  json::value params) {
  util::TaskTracker connection(co_await asio::this_coro::executor);
  auto client = co_await rpc::client::connect("127.0.0.1", port, token, connection);
  if (!client) co_return Answer{Answer::Kind::unanswered, nullptr, client.error().display()};
  auto reply = co_await (*client)->call_remote(method, params);
  Answer out;
  if (reply) {
    out = Answer{Answer::Kind::ok, *reply, {}};
  } else {
    using K = rpc::RpcClientError::Kind;
    const bool lost = reply.error().kind() == K::Transport || reply.error().kind() == K::Closed;
    out = Answer{lost ? Answer::Kind::unanswered : Answer::Kind::refused, nullptr,
                 reply.error().display()};
  }
  // The client goes first, then its remaining tasks get up to 5 s to end before `connection` is
  // destroyed.
  client->reset();
  co_await connection.wait_for(std::chrono::seconds(5));
  co_return out;
}

}  // namespace

// Each call has its own io_context, run on the calling thread, so client threads share none.
Answer call(std::uint16_t port, const std::string& token, const std::string& method,
            json::value params) {
  asio::io_context io;
  auto future =
      asio::co_spawn(io, call_once(port, token, method, std::move(params)), asio::use_future);
  io.run_for(std::chrono::seconds(60));
  // A wait of zero only asks whether the result is there. After a timeout nothing runs `io` any
  // more, so get() would block for good.
  if (future.wait_for(std::chrono::seconds(0)) != std::future_status::ready)
    return Answer{Answer::Kind::unanswered, nullptr, "no answer within 60 s"};
  return future.get();
}

std::optional<json::value> first_item(std::uint16_t port, const std::string& token,
                                      const std::string& method, json::value params) {
  return tests::run(tests::first_item(port, token, method, std::move(params)));
}

}  // namespace rovedizi::campaign

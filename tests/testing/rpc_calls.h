#pragma once

// One RPC call over a connection of its own, for end-to-end tests that talk to an engine now
// and then rather than through one long-lived client.

#include <boost/asio.hpp>
#include <boost/json.hpp>

#include <chrono>
#include <string>

#include "tests/testing/engine_process.h"

namespace rovedizi::tests {

// The reply as compact JSON, or "error: ..." / "connect: ...". Coroutine inputs are parameters.
inline boost::asio::awaitable<std::string> call_one(std::uint16_t port, std::string token,
                                                    std::string method, boost::json::value params) {
  util::TaskTracker connection(co_await boost::asio::this_coro::executor);
  auto client = co_await rpc::client::connect("127.0.0.1", port, token, connection);
  if (!client) co_return "connect: " + client.error().display();
  auto reply = co_await (*client)->call_remote(method, params);
  std::string out = reply_text(reply);
  client->reset();
  co_await connection.wait_for(std::chrono::seconds(10));
  co_return out;
}

// The first item of a stream method (called without params unless given) as compact JSON.
inline boost::asio::awaitable<std::string> first_item_of(std::uint16_t port, std::string token,
                                                         std::string method,
                                                         boost::json::value params = nullptr) {
  util::TaskTracker connection(co_await boost::asio::this_coro::executor);
  auto client = co_await rpc::client::connect("127.0.0.1", port, token, connection);
  if (!client) co_return "connect: " + client.error().display();
  std::string out;
  auto stream = co_await (*client)->start_call(method, params);
  if (stream) {
    if (auto first = co_await stream->next()) out = util::json_compact(*first);
  } else {
    out = "error: " + stream.error().display();
  }
  client->reset();
  co_await connection.wait_for(std::chrono::seconds(10));
  co_return out;
}

}  // namespace rovedizi::tests

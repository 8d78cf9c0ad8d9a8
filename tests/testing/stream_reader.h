#pragma once

// One stream call read on a thread of its own while a test makes other calls; dropping the
// reader closes its connection, which cancels the call on the engine.

#include <boost/asio.hpp>
#include <boost/json.hpp>

#include <atomic>
#include <chrono>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "app/testing/child.h"
#include "tests/testing/chat_engine.h"
#include "util/task_tracker.h"

namespace rovedizi::tests {

class StreamReader {
 public:
  StreamReader(Engine& engine, std::string method, std::string params)
      : StreamReader(engine.process(), std::move(method), std::move(params)) {}
  StreamReader(RunningEngine& engine, std::string method, std::string params)
      : thread_([this, port = engine.port(), token = engine.token(), method = std::move(method),
                 params = std::move(params)] {
          tasks_.spawn(read(port, token, method, boost::json::parse(params)), "stream reader");
          io_.run();
        }) {}
  // Cancels the read on its own thread; the connection then closes and the thread ends.
  ~StreamReader() {
    boost::asio::post(io_, [this] { tasks_.cancel(); });
    thread_.join();
  }
  std::vector<boost::json::value> items() {
    std::lock_guard lock(mutex_);
    return items_;
  }
  bool ended() const { return ended_; }
  // The first item that `match` accepts, waiting for it.
  std::optional<boost::json::value> wait(
      const std::function<bool(const boost::json::value&)>& match,
      std::chrono::seconds limit = std::chrono::seconds(60)) {
    std::optional<boost::json::value> found;
    app::testing::eventually(
        [&] {
          for (const auto& item : items()) {
            if (match(item)) {
              found = item;
              return true;
            }
          }
          return false;
        },
        limit);
    return found;
  }

 private:
  boost::asio::awaitable<void> read(std::uint16_t port, std::string token, std::string method,
                                    boost::json::value params) {
    util::TaskTracker connection(co_await boost::asio::this_coro::executor);
    auto client = co_await rpc::client::connect("127.0.0.1", port, token, connection);
    if (!client) {
      ended_ = true;
      co_return;
    }
    auto stream = co_await (*client)->start_call(method, params);
    if (stream) {
      while (auto item = co_await stream->next()) {
        std::lock_guard lock(mutex_);
        items_.push_back(*item);
      }
    }
    ended_ = true;
    client->reset();
    co_await connection.wait_for(std::chrono::seconds(5));
  }

  boost::asio::io_context io_;
  // Owns the read; a failure is logged by the tracker.
  util::TaskTracker tasks_{io_.get_executor()};
  std::mutex mutex_;
  std::vector<boost::json::value> items_;
  std::atomic<bool> ended_{false};
  std::thread thread_;
};

}  // namespace rovedizi::tests

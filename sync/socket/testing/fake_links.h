#pragma once

// A room under test without a network: the server's end of every link the room dials (the
// queues the socket driver would hold), an outcome planned per dial, and the io_context the
// test runs until what it waits for has happened. The chat and registry rooms' fixtures build
// on it.

#include <boost/asio.hpp>

#include <chrono>
#include <cstddef>
#include <deque>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "sync/socket/driver.h"
#include "util/task_tracker.h"

namespace rovedizi::sync::socket::testing {

// The server's end of one dialed link.
struct ServerEnd {
  Outgoing from_client;
  Incoming to_client;
  // Sends one message to the room; false when the room dropped the link.
  bool send(std::string message) { return to_client.try_send(message); }
};

// The links a room dialed, and one planned outcome per dial, in order: an error, or none for a
// dial that never answers. An empty plan accepts.
template <class Error>
struct FakeServer {
  std::deque<std::optional<Error>> refusals;
  std::vector<std::shared_ptr<ServerEnd>> links;
  int dials = 0;
};

// A connector that dials `server`. A dial that never answers waits a day, then fails with
// `never`.
template <class Error>
std::function<boost::asio::awaitable<std::expected<Link, Error>>()> fake_connector(
    std::shared_ptr<FakeServer<Error>> server, Error never) {
  return [server, never]() -> boost::asio::awaitable<std::expected<Link, Error>> {
    ++server->dials;
    if (!server->refusals.empty()) {
      std::optional<Error> refusal = std::move(server->refusals.front());
      server->refusals.pop_front();
      if (!refusal) {
        boost::asio::steady_timer forever(co_await boost::asio::this_coro::executor,
                                          std::chrono::hours(24));
        co_await forever.async_wait(boost::asio::use_awaitable);
        co_return std::unexpected(never);
      }
      co_return std::unexpected(std::move(*refusal));
    }
    auto ends = make_link(co_await boost::asio::this_coro::executor);
    auto end = std::make_shared<ServerEnd>();
    end->from_client = std::move(ends.outgoing);
    end->to_client = std::move(ends.incoming);
    server->links.push_back(end);
    co_return std::move(ends.session);
  };
}

// The io_context of a room test, the tracker of the tasks it runs there, and the room's fake
// server. A fixture that derives from it ends its tasks in its own destructor.
template <class Error>
class LinkFixture {
 public:
  LinkFixture() : tasks(io.get_executor()), server(std::make_shared<FakeServer<Error>>()) {}

  // Runs the context until `done` holds; false when `limit` passed first.
  bool run_until(const std::function<bool()>& done,
                 std::chrono::seconds limit = std::chrono::seconds(30)) {
    const auto until = std::chrono::steady_clock::now() + limit;
    io.restart();
    while (!done()) {
      if (std::chrono::steady_clock::now() > until) return false;
      if (io.run_one_for(std::chrono::milliseconds(50)) == 0 && io.stopped()) io.restart();
    }
    return true;
  }

  // The next message the room sent on link `index` (nothing when the link closed or none came
  // in time).
  std::optional<std::string> next_sent(std::size_t index = 0) {
    struct Read {
      bool done = false;
      std::optional<std::string> message;
    };
    auto read = std::make_shared<Read>();
    const auto id = tasks.spawn(
        [](std::shared_ptr<ServerEnd> end,
           std::shared_ptr<Read> out) -> boost::asio::awaitable<void> {
          out->message = co_await end->from_client.receive();
          out->done = true;
        }(server->links.at(index), read),
        "read");
    if (!run_until([&] { return read->done; })) {
      tasks.cancel_task(id);
      return std::nullopt;
    }
    return read->message;
  }

  // Runs the context until the room has dialed `count` links.
  bool wait_links(std::size_t count) {
    return run_until([&] { return server->links.size() >= count; });
  }

  boost::asio::io_context io;
  util::TaskTracker tasks;
  std::shared_ptr<FakeServer<Error>> server;
};

}  // namespace rovedizi::sync::socket::testing

#pragma once

// A registry room under test: an io_context, a replica, and a fake server end of every link
// the session dials (the session's own text queues, as the socket driver would hold them).

#include <boost/asio.hpp>

#include <chrono>
#include <deque>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "registry/registry.h"
#include "sync/registry_room/room.h"
#include "util/task_tracker.h"

namespace rovedizi::sync::registry_room::testing {

namespace asio = boost::asio;

// The server's end of one dialed link.
struct ServerEnd {
  rpc::QueueReceiver<std::string> from_client;
  rpc::QueueSender<std::string> to_client;
  // Sends one text to the session; false when the session dropped the link.
  bool send(std::string text) { return to_client.try_send(text); }
};

// An error of the room's owner (a URL provider's, a transport's), as the engine hands one in:
// shown by its own text.
struct OwnerError {
  std::string text;
  std::string display() const { return text; }
};
inline util::KeptError owner_error(std::string text) {
  return util::KeptError(OwnerError{std::move(text)});
}

// The dial error of a closed port: "IO error: 127.0.0.1:9: Connection refused".
inline RoomError refused_dial() {
  auto refused = socket::DialError::io(boost::asio::error::connection_refused);
  refused.host = "127.0.0.1";
  refused.port = 9;
  return RoomError::of_dial(std::move(refused));
}

struct FakeRoomServer {
  // One planned outcome per dial, in order: an error, or none for a dial that never answers.
  // An empty plan accepts.
  std::deque<std::optional<RoomError>> refusals;
  std::vector<std::shared_ptr<ServerEnd>> links;
  int dials = 0;
};

inline Connector fake_connector(std::shared_ptr<FakeRoomServer> server) {
  return [server]() -> asio::awaitable<std::expected<Link, RoomError>> {
    ++server->dials;
    if (!server->refusals.empty()) {
      std::optional<RoomError> refusal = server->refusals.front();
      server->refusals.pop_front();
      if (!refusal) {
        asio::steady_timer forever(co_await asio::this_coro::executor, std::chrono::hours(24));
        co_await forever.async_wait(asio::use_awaitable);
        co_return std::unexpected(RoomError::of(RoomError::Case::Stopped));
      }
      co_return std::unexpected(std::move(*refusal));
    }
    auto executor = co_await asio::this_coro::executor;
    auto [out_send, out_recv] = rpc::make_queue<std::string>(executor, 64);
    auto [in_send, in_recv] = rpc::make_queue<std::string>(executor, 64);
    auto end = std::make_shared<ServerEnd>();
    end->from_client = std::move(out_recv);
    end->to_client = std::move(in_send);
    server->links.push_back(end);
    co_return Link{std::move(out_send), std::move(in_recv)};
  };
}

class RoomFixture {
 public:
  RoomFixture() : tasks(io.get_executor()), server(std::make_shared<FakeRoomServer>()) {
    replica->replica.device_id = "d1";
  }
  ~RoomFixture() {
    handle.reset();
    tasks.cancel();
    run_until([this] { return tasks.size() == 0; });
  }

  RoomInputs inputs() {
    RoomInputs in;
    in.device_id = "d1";
    in.replica = replica;
    in.connector = fake_connector(server);
    in.on_event = [this](RegistryRoomEvent e) { events.push_back(e); };
    in.timings = timings;
    in.tasks = &tasks;
    return in;
  }

  // Runs the context until `done` holds (checked after every handler), at most `limit`.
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

  // Starts the join as a task; `joined` holds its outcome once it ends.
  util::TaskTracker::TaskId start_join() {
    return tasks.spawn(
        [](RoomFixture* f, RoomInputs in) -> asio::awaitable<void> {
          auto joined = co_await run_room(std::move(in));
          f->joined.emplace(std::move(joined));
          if (*f->joined) f->handle.emplace(std::move(**f->joined));
        }(this, inputs()),
        "join");
  }

  // The next text the session sent on link `index` (nothing when the link closed or none came
  // in time).
  std::optional<std::string> next_sent(std::size_t index = 0) {
    struct Read {
      bool done = false;
      std::optional<std::string> text;
    };
    auto read = std::make_shared<Read>();
    const auto id = tasks.spawn(
        [](std::shared_ptr<ServerEnd> end, std::shared_ptr<Read> out) -> asio::awaitable<void> {
          out->text = co_await end->from_client.receive();
          out->done = true;
        }(server->links.at(index), read),
        "read");
    if (!run_until([&] { return read->done; })) {
      tasks.cancel_task(id);
      return std::nullopt;
    }
    return read->text;
  }

  bool wait_links(std::size_t count) {
    return run_until([&] { return server->links.size() >= count; });
  }

  asio::io_context io;
  util::TaskTracker tasks;
  std::shared_ptr<FakeRoomServer> server;
  std::shared_ptr<rovedizi::registry::SharedRegistry> replica =
      std::make_shared<rovedizi::registry::SharedRegistry>();
  RoomTimings timings;
  std::vector<RegistryRoomEvent> events;
  std::optional<std::expected<RegistryRoomHandle, RoomError>> joined;
  std::optional<RegistryRoomHandle> handle;
};

}  // namespace rovedizi::sync::registry_room::testing

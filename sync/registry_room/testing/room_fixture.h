#pragma once

// A registry room under test: a replica, and the shared fake links (socket/testing/fake_links.h)
// for the texts the session sends and receives.

#include <boost/asio.hpp>

#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "registry/registry.h"
#include "sync/registry_room/room.h"
#include "sync/socket/testing/fake_links.h"
#include "util/task_tracker.h"

namespace rovedizi::sync::registry_room::testing {

namespace asio = boost::asio;

using socket::testing::ServerEnd;
using FakeRoomServer = socket::testing::FakeServer<RoomError>;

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

inline Connector fake_connector(std::shared_ptr<FakeRoomServer> server) {
  return socket::testing::fake_connector(std::move(server),
                                         RoomError::of(RoomError::Case::Stopped));
}

class RoomFixture : public socket::testing::LinkFixture<RoomError> {
 public:
  RoomFixture() { replica->replica.device_id = "d1"; }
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

  std::shared_ptr<rovedizi::registry::SharedRegistry> replica =
      std::make_shared<rovedizi::registry::SharedRegistry>();
  RoomTimings timings;
  std::vector<RegistryRoomEvent> events;
  std::optional<std::expected<RegistryRoomHandle, RoomError>> joined;
  std::optional<RegistryRoomHandle> handle;
};

}  // namespace rovedizi::sync::registry_room::testing

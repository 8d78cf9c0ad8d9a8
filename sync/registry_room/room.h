#pragma once

// The registry room: one long-lived session that keeps the registry replica in step with the
// edge server's registry room, and the handle through which the engine talks to it.
//
// The session dials the room, says hello with the replica's cursor, merges the server's state,
// then applies the rows the server broadcasts, pushes the queued write batches, relays presence
// stamps and probes the server after a long silence. When the socket path fails it records why,
// starts an HTTP pass (http_pass.h) when it has a transport, and redials after a back-off that
// parks while the network path is lost and ends early on a wake signal.
//
// Engine-thread object: the session, its pieces and the event callback run on the executor
// the room was joined on. The handle's operations may be called from any thread: they run on
// that executor (at once when called there) and never wait.

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "registry/registry.h"
#include "sync/registry_room/connector.h"
#include "util/task_tracker.h"

namespace rovedizi::sync::registry_room {

namespace reg = rovedizi::registry;

// What the session reports, in order of occurrence, to the room's owner.
enum class RegistryRoomEvent : int {
  Joined = 0,           // a handshake completed
  Disconnected = 1,     // the disconnect path ran
  RegistryChanged = 2,  // rows, a state or an ack were applied to the replica
  PresenceChanged = 3,  // a presence frame was stored
};
using EventSink = std::function<void(RegistryRoomEvent)>;

// Counters and flags are atomics; the last error has its own lock. Wall-clock times are
// milliseconds since the Unix epoch.
struct RegistrySyncStatus {
  std::atomic<std::int64_t> last_pushed_ms{0};
  std::atomic<std::int64_t> last_ack_ms{0};
  std::atomic<std::uint64_t> rejoins{0};
  std::atomic<std::uint64_t> probes{0};
  std::atomic<std::uint64_t> full_resyncs{0};
  std::atomic<std::uint64_t> disconnects{0};
  std::atomic<std::uint64_t> rejected{0};
  std::atomic<bool> connected{false};
  std::atomic<bool> synced{false};
  std::atomic<std::uint64_t> next_retry_ms{0};
  std::atomic<std::uint64_t> dial_attempts{0};

  void set_error(std::optional<std::string> error);
  std::optional<std::string> last_error() const;

 private:
  mutable std::mutex error_mutex_;
  std::optional<std::string> last_error_;  // guarded by error_mutex_
};

// The nine reported fields, each read on its own.
struct StatusSnapshot {
  std::int64_t last_pushed_ms = 0;
  std::int64_t last_ack_ms = 0;
  std::uint64_t rejoins = 0;
  std::uint64_t probes = 0;
  std::uint64_t full_resyncs = 0;
  std::uint64_t disconnects = 0;
  std::uint64_t rejected = 0;
  bool connected = false;
  bool synced = false;
  bool operator==(const StatusSnapshot&) const = default;
};
StatusSnapshot status_snapshot(const RegistrySyncStatus& status);

// Device id to (the stamp the server reported, the monotonic instant it was received).
struct RegistryPresenceTable {
  struct Entry {
    std::int64_t stamp = 0;
    std::chrono::steady_clock::time_point received;
  };
  void store(const std::string& device, std::int64_t stamp,
             std::chrono::steady_clock::time_point received);

  mutable std::mutex mutex;
  std::map<std::string, Entry> entries;  // guarded by mutex
};

inline constexpr std::chrono::seconds kLivePresenceAge{30};

// The entries received less than 30 s before `now` (whole seconds elapsed at most 29): device
// id and stamp, ordered by device id.
std::vector<std::pair<std::string, std::int64_t>> live_presence(
    const RegistryPresenceTable& table,
    std::chrono::steady_clock::time_point now = std::chrono::steady_clock::now());

// The registry HTTP transport the registry replica supplies: pull(after) and push(body), each
// the reply body of a 2xx reply or the transport's own error (only logged here).
struct RegistryHttpTransport {
  using Reply = std::expected<std::string, util::KeptError>;
  std::function<boost::asio::awaitable<Reply>(std::uint64_t)> pull;
  std::function<boost::asio::awaitable<Reply>(std::string)> push;
};

// The session's waits. The defaults are the room's; tests shorten them.
struct RoomTimings {
  std::chrono::nanoseconds dial_deadline = std::chrono::seconds(20);
  std::chrono::nanoseconds state_deadline = std::chrono::seconds(15);
  std::chrono::nanoseconds probe_deadline = std::chrono::seconds(10);
  std::chrono::nanoseconds idle_probe = std::chrono::seconds(900);
  std::chrono::nanoseconds backoff_start = std::chrono::milliseconds(250);
  std::chrono::nanoseconds backoff_cap = std::chrono::seconds(16);
  std::chrono::nanoseconds stable_connection = std::chrono::seconds(30);
};

using Connector = std::function<boost::asio::awaitable<std::expected<Link, RoomError>>()>;

// The inputs of a join.
struct RoomInputs {
  std::string device_id;
  std::shared_ptr<reg::SharedRegistry> replica;
  Connector connector;
  std::optional<RegistryHttpTransport> http;
  EventSink on_event;  // may be empty
  RoomTimings timings;
  // The tracker the session and HTTP passes run in; it must outlive the handle.
  util::TaskTracker* tasks = nullptr;
};

struct RoomState;

// The joined room. Dropping it ends the session (its link is dropped, the socket driver ends).
// The status and the presence table live on while anything holds them.
class RegistryRoomHandle {
 public:
  explicit RegistryRoomHandle(std::shared_ptr<RoomState> state);
  RegistryRoomHandle(RegistryRoomHandle&&) noexcept;
  RegistryRoomHandle& operator=(RegistryRoomHandle&&) noexcept;
  ~RegistryRoomHandle();

  // Signals: each inbox holds at most one pending signal; a second one is dropped.
  void request_push() const;
  void request_probe() const;
  void request_redial() const;
  // Queues a presence stamp (wall-clock milliseconds). A connection in its main loop sends
  // the stamps in order; otherwise (between dials, in a handshake, after the session ended) a
  // new stamp replaces the waiting one, so the next connection sends the newest.
  void send_presence(std::int64_t at) const;
  // The stamps not yet handed to a connection. On the room's executor only.
  std::size_t waiting_stamps() const;
  // Completes once the session has ended (stopped, cancelled or failed): the room syncs no
  // more. On the room's executor only.
  boost::asio::awaitable<void> ended() const;

  const std::shared_ptr<RegistrySyncStatus>& status() const;
  const std::shared_ptr<RegistryPresenceTable>& presence() const;

 private:
  std::shared_ptr<RoomState> state_;
};

// Builds the room's pieces, starts the session as a task of `inputs.tasks` and waits for the
// outcome of its first connection: at once with an HTTP transport, else after the first
// handshake. Fails with ConnectTimeout (the first dial ran out of its deadline), the
// connector's error, or HandshakeFailed; the session has then ended. A join cancelled while it
// waits ends its session too.
boost::asio::awaitable<std::expected<RegistryRoomHandle, RoomError>> run_room(RoomInputs inputs);

// The hello's cursor: the server sequence, or none for an untouched replica (sequence 0, no
// queued batch, change counter 0). Under the replica's lock.
std::optional<std::uint64_t> hello_cursor(const reg::Registry& replica);

// The back-off after `current` ran out in full: doubled, at most `cap`.
std::chrono::nanoseconds next_backoff(std::chrono::nanoseconds current,
                                      std::chrono::nanoseconds cap);

}  // namespace rovedizi::sync::registry_room

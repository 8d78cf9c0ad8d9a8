#pragma once

// The registry's HTTP sync pass, run while the room's socket is down: it pushes every queued
// batch not in flight (one request each, stopping at the first failure) and then pulls the
// rows the server holds after the replica's server sequence. It never retries by itself; what
// it did not deliver stays queued for the next pass or the socket.
//
// Only a reply naming the pushed batch acknowledges it: a reply naming any other batch is
// unreadable, so a queued batch the server never got is never dropped.

#include <atomic>
#include <cstdint>
#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "registry/registry.h"
#include "sync/registry_room/frames.h"
#include "sync/registry_room/room.h"

namespace rovedizi::sync::registry_room {

// Now on the wall clock in Unix milliseconds, never before the epoch: the times the room's
// status records.
std::int64_t wall_ms();

// The push body: {"batch","ops"} with each op's keys in the registry's order.
std::string push_body(const reg::PendingBatch& batch);

// Whether `reply` acknowledges the batch `pushed`: a JSON object whose "batch" is the string
// `pushed` and whose "seq" is a non-negative integer; other keys are ignored.
bool acknowledges(std::string_view reply, std::string_view pushed);

// The pull reply.
struct PullBody {
  std::uint64_t seq = 0;
  bool full = false;
  std::uint64_t gc_floor = 0;
  std::vector<reg::RegistryRow> rows;
  std::vector<std::pair<std::string, std::int64_t>> presence;
};
// Fails (with a description) on a repeated key, a missing required key, a wrong type or
// trailing text.
std::expected<PullBody, RegistryFrameError> read_pull_body(std::string_view text);

// What a pass works on; shared with the room session.
struct HttpPassPieces {
  std::shared_ptr<RegistryHttpTransport> transport;
  std::shared_ptr<reg::SharedRegistry> replica;
  std::shared_ptr<RegistrySyncStatus> status;
  std::shared_ptr<RegistryPresenceTable> presence;
  EventSink on_event;
  std::shared_ptr<std::atomic<bool>> running;  // the pass-in-progress flag
};

// One pass. Clears the pass-in-progress flag when it ends.
boost::asio::awaitable<void> http_push_pull(HttpPassPieces pieces);

// Starts a pass as a task of `tasks` unless there is no transport or one is running.
void start_http_pass(const HttpPassPieces& pieces, util::TaskTracker& tasks);

}  // namespace rovedizi::sync::registry_room

#pragma once

// The calling side of the device room: `PeerLinks`, the one registry of this engine's links
// to other devices through the edge (at most one live link per device, each with its RPC
// client), their dial cool-downs and per-device dial locks; `dial_peer`, which hands out the
// RPC client of a ready link, dialing and probing one when needed; the link task that carries
// RPC frames over the room and watches the host's echoes; the watcher that evicts a link once
// it has gone down; and the reset task that empties the tables on wake, on network changes,
// on sign-out and after token refreshes.
//
// Engine-thread objects, except where a member says otherwise: the tables have a mutex each,
// held for one short step and never two at once, so they may be read from any thread.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "rpc/client.h"
#include "rpc/rpc_error.h"
#include "sync/device_room/token_source.h"
#include "sync/socket/dial.h"
#include "sync/wake/broadcast.h"
#include "util/async_mutex.h"
#include "util/task_tracker.h"
#include "util/watch.h"

namespace rovedizi::device_room {

// Empty while the link is open; the close reason once it has ended. Written by the link task
// only, and closed when that task ends.
using LinkCloseWatch = util::WatchReceiver<std::optional<std::string>>;

// One link to another device. Dropping the last reference cancels its link task.
struct PeerLink {
  std::shared_ptr<rpc::client::RpcClient> client;
  LinkCloseWatch closed;
  std::shared_ptr<util::TaskTracker> tasks;
  util::TaskTracker::TaskId task = 0;

  explicit PeerLink(LinkCloseWatch close_watch) : closed(std::move(close_watch)) {}
  PeerLink(const PeerLink&) = delete;
  PeerLink& operator=(const PeerLink&) = delete;
  ~PeerLink();
};

struct CooldownEntry {
  std::optional<std::chrono::steady_clock::time_point> last_failure_at;
  std::optional<std::chrono::steady_clock::time_point> retry_at;
  std::uint32_t failed_dials = 0;
};

// Whether a device shows no recent presence (true refuses the dial).
using PresenceOracle = std::function<bool(const std::string& device_id)>;

// The values fixed when the engine builds the registry. The timings below the first four are
// the link's; tests shorten them.
struct PeerLinksSettings {
  std::string edge_base;
  std::chrono::nanoseconds cooldown_base = std::chrono::seconds(5);
  std::chrono::nanoseconds cooldown_cap = std::chrono::seconds(60);
  std::chrono::nanoseconds readiness_timeout = std::chrono::seconds(10);
  AccessTokenSourcePtr tokens;
  PresenceOracle presence_offline;  // may be empty
  std::chrono::nanoseconds attempt_spacing = std::chrono::milliseconds(1500);
  std::chrono::nanoseconds connect_deadline = std::chrono::seconds(15);
  std::chrono::nanoseconds echo_interval = std::chrono::seconds(10);
  std::chrono::nanoseconds echo_deadline = std::chrono::seconds(20);
  std::chrono::nanoseconds ping_interval = std::chrono::seconds(10);
  std::chrono::nanoseconds lease = std::chrono::seconds(25);
  sync::socket::DialOptions dial;
};

class PeerLinks : public std::enable_shared_from_this<PeerLinks> {
 public:
  PeerLinks(boost::asio::any_io_executor executor, PeerLinksSettings settings);

  const PeerLinksSettings& settings() const { return settings_; }
  boost::asio::any_io_executor executor() const { return executor_; }
  // The tasks of the links (link tasks and eviction watchers); the engine's stop cancels them.
  const std::shared_ptr<util::TaskTracker>& tasks() const { return tasks_; }

  // The device's link while its close watch is empty. A link that has closed is removed and
  // nothing is returned.
  std::shared_ptr<PeerLink> find_live_link(const std::string& device_id);
  // Inserts (or replaces) the device's link; false, inserting nothing, while signed out.
  bool insert_link(const std::string& device_id, std::shared_ptr<PeerLink> link);
  // Removes the device's link if it is `link` itself; true when it was.
  bool remove_link_if(const std::string& device_id, const PeerLink* link);
  // Drops the device's cached link, so the next call dials anew.
  void forget_peer(const std::string& device_id);
  // Removes the device's cool-down; logs "peer: cooldown cleared (peer is alive)" when there
  // was one.
  void clear_cooldown(const std::string& device_id);
  // Removes the device's cool-down without a word (a dial to it succeeded).
  void erase_cooldown(const std::string& device_id);
  void clear_links();
  void clear_cooldowns();
  std::optional<CooldownEntry> cooldown(const std::string& device_id) const;
  void set_cooldown(const std::string& device_id, CooldownEntry entry);
  // Counts one more failed dial to the device and moves its retry time, in one step.
  void note_failed_dial(const std::string& device_id);
  // The device's dial lock; the map is pruned of unused locks once it holds 65.
  std::shared_ptr<util::AsyncMutex> dial_lock(const std::string& device_id);

  std::atomic<bool> signed_out{false};

 private:
  const boost::asio::any_io_executor executor_;
  const PeerLinksSettings settings_;
  const std::shared_ptr<util::TaskTracker> tasks_;
  mutable std::mutex links_mutex_;
  std::map<std::string, std::shared_ptr<PeerLink>> links_;  // guarded by links_mutex_
  mutable std::mutex cooldowns_mutex_;
  std::map<std::string, CooldownEntry> cooldowns_;  // guarded by cooldowns_mutex_
  mutable std::mutex dial_locks_mutex_;
  std::map<std::string, std::shared_ptr<util::AsyncMutex>> dial_locks_;  // guarded by it
};

using PeerLinksPtr = std::shared_ptr<PeerLinks>;

// The cool-down after a dial whose attempts all failed at `now`: the count restarts after
// 600 s without failure; the delay is base × 2^n (n the failures before), at most the cap.
CooldownEntry next_cooldown(std::optional<CooldownEntry> entry,
                            std::chrono::steady_clock::time_point now,
                            std::chrono::nanoseconds base, std::chrono::nanoseconds cap);

// The RPC client of a ready link to `device_id`, dialing the device's room as a client when
// there is none: up to 3 attempts (1.5 s and 3 s apart), each a token, a fresh connection id,
// a dial under 15 s and the readiness probe ListHarnesses {"readinessProbe": true} under the
// readiness timeout. Every failure is a transport error with the texts of the device room.
boost::asio::awaitable<std::expected<std::shared_ptr<rpc::client::RpcClient>, rpc::RpcClientError>>
dial_peer(PeerLinksPtr links, std::string device_id);

// Evicts the link from the table once its close watch holds a reason, if the table still maps
// the device to this very link.
boost::asio::awaitable<void> evict_dropped_link(std::string device_id, LinkCloseWatch closed,
                                                std::weak_ptr<PeerLinks> links,
                                                const PeerLink* identity);

// For the life of the engine: on a wake, links and cool-downs are cleared; on a network
// signal, cool-downs; on an auth change, signed out clears both and sets the flag, a token
// clears the cool-downs and the flag. A receiver that lagged counts as one signal. Ends when
// the registry is gone.
boost::asio::awaitable<void> reset_links(std::weak_ptr<PeerLinks> links, wake::Receiver resume,
                                         wake::Receiver network);

}  // namespace rovedizi::device_room

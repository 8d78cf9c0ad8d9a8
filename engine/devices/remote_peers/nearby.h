#pragma once

// Engines seen on the local network: the browse of "_rovedizi._tcp" that runs while a paired
// computer that is not revoked, or an open WatchNearbyHosts stream, needs it; the reading of
// each resolved instance; the nearby list; and the wake of a paired computer's connection when
// it shows up at addresses its record does not hold.
//
// The browse has its own Avahi client and poll thread and a reader thread
// ("rovedizi-mdns-browse") that keeps the instance table and sends each changed nearby list to
// the engine thread, where `follow_nearby` stores it, publishes it and wakes connections.

#include <boost/asio/awaitable.hpp>
#include <boost/json/object.hpp>

#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/mdns/mdns.h"
#include "remote/client/hosts.h"
#include "util/named_thread.h"

namespace rovedizi::remote_peers {

class RemotePeers;

inline constexpr std::string_view kBrowsedType = "_rovedizi._tcp";

struct NearbyHost {
  std::string id;
  std::string name;
  std::string fingerprint;
  std::vector<std::string> addresses;  // "<ip>:<port>", "[<ipv6>]:<port>"
  bool operator==(const NearbyHost&) const = default;
};

struct NearbyHostRow {
  NearbyHost host;
  bool paired = false;
  bool operator==(const NearbyHostRow&) const = default;
};
boost::json::object nearby_row_json(const NearbyHostRow& row);

// A resolved instance as a nearby host, or none when it does not read (a zero port, v not "1",
// a bad id or fingerprint, no usable address).
std::optional<NearbyHost> read_instance(std::uint16_t port,
                                        const std::vector<platform::mdns::address>& addresses,
                                        const std::vector<platform::mdns::TxtProperty>& txt);

// The browse thread's instance table: full instance name to host, at most 32.
class InstanceTable {
 public:
  explicit InstanceTable(std::string own_id) : own_id_(std::move(own_id)) {}
  // Applies one browse event; true when the nearby list changed.
  bool apply(const platform::mdns::BrowseEvent& event);
  // One row per id (the addresses of every instance with it, at most 8), sorted by name, then id.
  std::vector<NearbyHost> nearby_list() const;

 private:
  std::string own_id_;
  std::map<std::string, NearbyHost> instances_;
};

// The addresses at which a known host is seen nearby that its record does not hold: rows with
// its id and its key's fingerprint (compared byte for byte), in list order, without repeats.
std::vector<std::string> nearby_addresses(const std::vector<NearbyHost>& nearby,
                                          const remote_client::KnownHost& host);

// The wake limits of one follow task: a host is woken once for one list of new addresses, and
// for a changed list at most once every 5 seconds.
class WakeLimits {
 public:
  using Clock = std::chrono::steady_clock;
  bool may_wake(const std::string& host_id, const std::vector<std::string>& fresh,
                Clock::time_point now) const;
  void woke(const std::string& host_id, std::vector<std::string> fresh, Clock::time_point now);

 private:
  std::map<std::string, std::pair<std::vector<std::string>, Clock::time_point>> last_;
};

// A running browse: its daemon connection, the reader thread and the follow task. Dropping it
// stops the daemon connection, which ends the reader, and joins the reader.
struct NearbyBrowse {
  std::unique_ptr<platform::mdns::Browse> daemon;
  util::NamedThread reader;
  std::uint64_t task = 0;
  NearbyBrowse() = default;
  NearbyBrowse(const NearbyBrowse&) = delete;
  NearbyBrowse& operator=(const NearbyBrowse&) = delete;
  ~NearbyBrowse();
};

// The published nearby rows: the stored list, each marked paired when a known host (revoked or
// not) has its id.
std::vector<NearbyHostRow> nearby_rows(const RemotePeers& peers);

// Starts or stops browsing as the demand says (after every change of it). A failure to start
// is logged and retried at the next change.
void browse_nearby(const std::shared_ptr<RemotePeers>& peers);
// Stops a running browse and empties the nearby list (the caller publishes).
void stop_browsing(RemotePeers& peers);

// Stores one nearby list, publishes and wakes the connections it concerns.
void take_nearby_list(RemotePeers& peers, std::vector<NearbyHost> list, WakeLimits& limits,
                      WakeLimits::Clock::time_point now);

}  // namespace rovedizi::remote_peers

#pragma once

// The network path monitor: whether this machine has a usable network path, followed through
// rtnetlink link, address and route notifications (IPv4 and IPv6) on a thread of its own named
// "rovedizi.net-path".
//
// The path is satisfied while the main routing table holds a default route whose outgoing
// interface is up (loopback counts). Updates go to the handler given to `start`, one at a time
// on the monitor's thread: once at start and then each time the path's state or its set of
// default-route interfaces changes. Thread-safe.

#include <cstdint>
#include <functional>
#include <set>
#include <vector>

namespace rovedizi::net_path {

// The status values a path update carries.
enum class PathStatus : std::uint8_t {
  Invalid = 0,
  Satisfied = 1,
  Unsatisfied = 2,
  Satisfiable = 3
};

using PathHandler = std::function<void(PathStatus)>;

// Starts the monitor; a call while one runs does nothing. Without a netlink socket it logs
// WARN "net_path: NWPathMonitor unavailable" and returns, and the handler is never called.
void start(PathHandler handler);
// Stops the running monitor and waits for its thread (no handler call runs afterwards); does
// nothing when none runs. Not from the handler itself.
void stop();

// One route of a dump: its table, destination prefix length and outgoing interfaces (one, or
// each hop of a multipath route).
struct Route {
  std::uint32_t table = 0;
  std::uint8_t dst_len = 0;
  std::vector<int> interfaces;
};

// The path rule: a route of the main table with prefix length 0 through an interface in `up`.
// The interfaces the satisfying default routes go through, sorted (empty when unsatisfied).
std::set<int> default_interfaces(const std::vector<Route>& routes, const std::set<int>& up);

}  // namespace rovedizi::net_path

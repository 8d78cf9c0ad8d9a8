#pragma once

// Local server discovery: every 2 seconds, the listening TCP sockets of this user's processes
// whose working folder lies inside a project folder of one of this device's chats, confirmed
// by a short HTTP probe and handed to the catalog, which names and publishes them.
//
// One engine-thread task (`scan`); the read of /proc and the path resolution run on the
// blocking pool; the probes are driven by the task itself, at most 12 at a time. The probe
// memory (which sockets answered, and when to try the others again) lives in the task.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "platform/listening_ports/listening_ports.h"
#include "preview/names.h"

namespace rovedizi::preview {

class PreviewCatalog;

inline constexpr std::chrono::milliseconds kProbeDeadline{800};
inline constexpr std::chrono::seconds kPassPause{2};

struct DiscoveryOptions {
  // This device's chats' working folders, as stored; called on the blocking pool. A list that
  // did not change may be handed out again, uncopied; none counts as empty.
  std::function<std::shared_ptr<const std::vector<std::string>>()> roots;
  // The process table; read_process_table for this user unless tests give a fixture.
  std::function<platform::listening_ports::ProcessTable()> table;
  std::uint32_t engine_pid = 0;
  std::function<std::chrono::steady_clock::time_point()> now;  // default: steady clock
  std::chrono::milliseconds pause = kPassPause;
  std::chrono::milliseconds probe_deadline = kProbeDeadline;
};

// How long a pass uses a root's canonical path as an earlier pass resolved it.
inline constexpr std::chrono::seconds kRootRefresh{60};

// The roots' canonical paths as earlier passes resolved them: a pass over a thousand chats'
// folders resolves only those new to it or resolved `kRootRefresh` ago, not all of them every
// 2 seconds. A folder that appears, or a link that is pointed elsewhere, counts within that time.
class ResolvedRoots {
 public:
  using TimePoint = std::chrono::steady_clock::time_point;
  // Resolves each root to its canonical path, drops those that fail and duplicates, deepest
  // first; forgets the roots not given. The same shared list as the last call's,
  // with none of its answers aged, gives the last call's list again without a look.
  std::vector<std::filesystem::path> resolve(std::shared_ptr<const std::vector<std::string>> roots,
                                             TimePoint now);
  std::vector<std::filesystem::path> resolve(const std::vector<std::string>& roots, TimePoint now);

 private:
  struct Answer {
    std::optional<std::filesystem::path> path;  // none: the root did not resolve
    TimePoint at;
  };
  std::unordered_map<std::string, Answer> answers_;
  // The last call's roots and list, which stand until the first of its answers ages.
  std::shared_ptr<const std::vector<std::string>> given_;
  std::vector<std::filesystem::path> answer_;
  TimePoint fresh_until_ = TimePoint::min();
};

// The records of one table (steps after the reads): each listening socket of a process whose
// canonical working folder lies inside a root, one record per address ("*:P" gives 127.0.0.1
// and ::1), without the proxy port, the engine itself and command-line sign-ins.
std::vector<DiscoveredServer> servers_in_table(const platform::listening_ports::ProcessTable& table,
                                               const std::vector<std::filesystem::path>& roots,
                                               std::uint32_t engine_pid);

// Whether `address` answers "HEAD /" with an HTTP/1.0 or 1.1 status line of 100 to 599 within
// the deadline.
boost::asio::awaitable<bool> probe(SocketAddress address, std::chrono::milliseconds deadline);

// Which sockets answered, and when to probe the others again (4 s, doubling to 60 s); and the
// roots as resolved, which the pass's read on the blocking pool uses.
class ProbeMemory {
 public:
  ResolvedRoots roots;

  using TimePoint = std::chrono::steady_clock::time_point;
  struct Split {
    std::vector<DiscoveredServer> confirmed;  // known to answer
    std::vector<DiscoveredServer> to_probe;
  };
  // Forgets sockets not in this pass, then sorts the pass's records.
  Split classify(const std::vector<DiscoveredServer>& servers, TimePoint now);
  void record(const DiscoveredServer& server, bool answered, TimePoint now);
  // The back-off of a failing socket; none for one that answered or is unknown.
  std::optional<std::chrono::seconds> backoff(const DiscoveredServer& server) const;
  std::size_t size() const { return states_.size(); }

 private:
  struct Key {
    std::uint32_t pid;
    std::uint64_t started_at;
    SocketAddress address;
    bool operator==(const Key&) const = default;
  };
  struct KeyHash {
    std::size_t operator()(const Key& key) const;
  };
  struct State {
    TimePoint retry_at;
    std::optional<std::chrono::seconds> backoff;
  };
  static Key key_of(const DiscoveredServer& server);
  std::unordered_map<Key, State, KeyHash> states_;
};

// One pass: scan, classify, probe, hand the confirmed list to the catalog.
boost::asio::awaitable<void> discovery_pass(const DiscoveryOptions& options, ProbeMemory& memory,
                                            std::shared_ptr<PreviewCatalog> catalog);

// The task: passes with a pause between them until cancelled.
boost::asio::awaitable<void> scan(DiscoveryOptions options,
                                  std::shared_ptr<PreviewCatalog> catalog);

}  // namespace rovedizi::preview

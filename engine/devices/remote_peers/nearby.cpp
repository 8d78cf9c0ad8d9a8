/*
 * Finds other engines on the local network over mDNS and keeps the list of them in the peer state.
 * A browse thread reads daemon events into a table of its own and posts each changed list to the
 * engine's executor, where a watch channel carries it to a follow task. That task stores and
 * publishes the list, then wakes connections of paired hosts seen at addresses their records lack.
 * browse_nearby starts or stops all of this from the peer state, so it has to be called again
 * whenever the started or stopped flags, the watcher count or the paired hosts change.
 */
#include "engine/devices/remote_peers/nearby.h"

#include <spdlog/spdlog.h>
#include <boost/asio.hpp>
#include <boost/json.hpp>

#include <algorithm>
#include <cctype>
#include <set>

#include "engine/devices/remote_peers/peers.h"
#include "remote/link/errors.h"
#include "remote/link/identity.h"
#include "remote/link_host/addresses.h"
#include "util/ascii.h"
#include "util/utf8.h"

namespace rovedizi::remote_peers {
namespace asio = boost::asio;
namespace json = boost::json;
using platform::mdns::BrowseEvent;

namespace {

constexpr std::size_t kMaxInstances = 32;
constexpr std::size_t kMaxAddresses = 8;
constexpr std::size_t kMaxIdBytes = 128;
constexpr std::size_t kMaxNameBytes = 64;
constexpr auto kWakeSpacing = std::chrono::seconds(5);

// A TXT key's value: none when absent; the empty text for a key without a value or with one
// that is not UTF-8.
std::optional<std::string> txt_value(const std::vector<platform::mdns::TxtProperty>& txt,
                                     std::string_view key) {
  for (const auto& p : txt) {
    // Keys match without regard to ASCII case, and the first match decides, even when it has no
    // value.
    if (!util::ascii_iequals(p.key, key)) continue;
    if (!p.value || !util::is_valid_utf8(*p.value)) return std::string();
    return *p.value;
  }
  return std::nullopt;
}

bool id_reads(std::string_view id) {
  if (id.empty() || id.size() > kMaxIdBytes) return false;
  // Visible ASCII without the space. A byte above 127 fails whether char is signed (negative) or
  // unsigned (over 126).
  return std::all_of(id.begin(), id.end(), [](char c) { return c >= 33 && c <= 126; });
}

// Accepts four groups of four hex digits joined by dashes, as in 0a1b-2c3d-4e5f-6071: 16 digits
// and 3 dashes make 19.
bool fingerprint_reads(std::string_view fp) {
  if (fp.size() != 19) return false;
  for (std::size_t i = 0; i < fp.size(); ++i) {
    // True at indexes 4, 9 and 14; the next line then refuses both a missing dash and one out of
    // place.
    const bool dash = i % 5 == 4;
    if (dash != (fp[i] == '-')) return false;
    // The cast is needed because isxdigit is undefined for negative char values.
    if (!dash && !std::isxdigit(static_cast<unsigned char>(fp[i]))) return false;
  }
  return true;
}

bool usable(const platform::mdns::address& a) {
  if (a.is_unspecified() || a.is_multicast()) return false;
  if (a.is_v4()) return (a.to_v4().to_uint() & 0xFFFF0000u) != 0xA9FE0000u;  // 169.254/16
  return !a.to_v6().is_link_local();
}

std::vector<std::string> instance_addresses(std::vector<platform::mdns::address> resolved,
                                            std::uint16_t port) {
  // Filtered first, so that unusable addresses take none of the 8 places.
  std::erase_if(resolved, [](const auto& a) { return !usable(a); });
  // IPv4 before IPv6, each by numeric value (boost's order compares the family first).
  std::sort(resolved.begin(), resolved.end(), [](const auto& a, const auto& b) {
    if (a.is_v4() != b.is_v4()) return a.is_v4();
    return a < b;
  });
  // std::unique drops only neighbouring repeats, so it relies on the sort above.
  resolved.erase(std::unique(resolved.begin(), resolved.end()), resolved.end());
  // Cut after sorting, so IPv4 has priority: 6 IPv4 and 5 IPv6 addresses leave all 6 and the first
  // 2.
  if (resolved.size() > kMaxAddresses) resolved.resize(kMaxAddresses);
  std::vector<std::string> out;
  for (const auto& a : resolved) out.push_back(link_host::endpoint_text({a, port}));
  return out;
}

}  // namespace

std::vector<NearbyHostRow> nearby_rows(const RemotePeers& peers) {
  std::set<std::string, std::less<>> paired;
  // With a store that did not load, every row is reported as not paired.
  if (!peers.store.load_error) {
    for (const auto& h : peers.store.hosts) paired.insert(h.id);
  }
  std::vector<NearbyHostRow> rows;
  for (const auto& h : peers.nearby) rows.push_back({h, paired.contains(h.id)});
  return rows;
}

namespace {

bool browsing_wanted(const RemotePeers& peers) {
  if (!peers.started || peers.stopped) return false;
  // Tested before the load error, so an open watch still browses when the paired hosts could not
  // be read.
  if (peers.nearby_watchers > 0) return true;
  if (peers.store.load_error) return false;
  return std::any_of(peers.store.hosts.begin(), peers.store.hosts.end(),
                     [](const KnownHost& h) { return !h.revoked; });
}

// The browse thread: applies each event to the instance table and hands every changed list to
// the engine thread. Ends when the daemon connection stops (which closes the events).
void read_browse_events(std::string own_id, std::shared_ptr<platform::mdns::BrowseEvents> events,
                        util::WatchSender<std::vector<NearbyHost>> sender,
                        asio::any_io_executor executor) {
  // Local to this thread, so the table needs no lock.
  InstanceTable table(std::move(own_id));
  while (auto event = events->next()) {
    if (event->kind == BrowseEvent::Kind::stopped) break;
    if (!table.apply(*event)) continue;
    // The task owns its copy of the list, and the thread does not wait for it to run. That lets
    // stop_browsing join this thread from the engine side without a deadlock.
    asio::post(executor,
               [sender, list = table.nearby_list()]() mutable { sender.send(std::move(list)); });
  }
  asio::post(executor, [sender]() mutable { sender.close(); });
}

asio::awaitable<void> follow_nearby(util::WatchReceiver<std::vector<NearbyHost>> receiver,
                                    std::weak_ptr<RemotePeers> weak) {
  // Lives as long as this task, so a new browse starts with no memory of earlier wakes.
  WakeLimits limits;
  for (;;) {
    {
      // The strong pointer ends with this block; held across the wait below, it would keep the
      // peer side alive.
      auto peers = weak.lock();
      if (!peers) co_return;
      // Runs before the first wait, so a list sent before this task started is still taken.
      take_nearby_list(*peers, receiver.borrow(), limits, WakeLimits::Clock::now());
    }
    auto changing = receiver.changed();
    if (!co_await std::move(changing)) co_return;
  }
}

}  // namespace

json::object nearby_row_json(const NearbyHostRow& row) {
  json::object o;
  o["id"] = row.host.id;
  o["name"] = row.host.name;
  o["fingerprint"] = row.host.fingerprint;
  json::array addresses;
  for (const auto& a : row.host.addresses) addresses.emplace_back(a);
  o["addresses"] = std::move(addresses);
  o["paired"] = row.paired;
  return o;
}

std::optional<NearbyHost> read_instance(std::uint16_t port,
                                        const std::vector<platform::mdns::address>& addresses,
                                        const std::vector<platform::mdns::TxtProperty>& txt) {
  // An absent v compares unequal to "1" and is refused too.
  if (port == 0 || txt_value(txt, "v") != "1") return std::nullopt;
  const auto id = txt_value(txt, "id");
  if (!id) return std::nullopt;
  // Trimmed before the check: spaces around an id are dropped, while one inside it refuses the
  // instance. The view points into id, which must outlive it.
  const std::string_view trimmed_id = util::trim(*id);
  if (!id_reads(trimmed_id)) return std::nullopt;
  const auto fp = txt_value(txt, "fp");
  if (!fp) return std::nullopt;
  const std::string_view trimmed_fp = util::trim(*fp);
  if (!fingerprint_reads(trimmed_fp)) return std::nullopt;
  NearbyHost host;
  host.id = std::string(trimmed_id);
  host.fingerprint = std::string(trimmed_fp);
  const auto n = txt_value(txt, "n");
  // The name is the one lenient field: when it is missing or nothing usable is left of it, the
  // host is still listed, as "Computer".
  host.name =
      (n ? remote_link::sanitize_name(*n, kMaxNameBytes) : std::nullopt).value_or("Computer");
  host.addresses = instance_addresses(addresses, port);
  if (host.addresses.empty()) return std::nullopt;
  return host;
}

bool InstanceTable::apply(const BrowseEvent& event) {
  if (event.kind == BrowseEvent::Kind::removed) return instances_.erase(event.full_name) > 0;
  if (event.kind != BrowseEvent::Kind::resolved) return false;
  auto host = read_instance(event.port, event.addresses, event.txt);
  // This engine's own announcement comes back from the network too and is left out by its id.
  if (!host || host->id == own_id_) return false;
  auto it = instances_.find(event.full_name);
  if (it != instances_.end()) {
    // A repeated announcement with the same content reports no change, which spares a post and a
    // publish.
    if (it->second == *host) return false;
    it->second = std::move(*host);
    return true;
  }
  // The limit applies to new names only, so a full table still takes updates and removals.
  if (instances_.size() >= kMaxInstances) return false;
  instances_.emplace(event.full_name, std::move(*host));
  return true;
}

std::vector<NearbyHost> InstanceTable::nearby_list() const {
  std::map<std::string, NearbyHost> by_id;
  for (const auto& [name, host] : instances_) {
    auto [it, inserted] = by_id.try_emplace(host.id, host);
    if (inserted) continue;
    auto& addresses = it->second.addresses;
    for (const auto& a : host.addresses) {
      if (addresses.size() >= kMaxAddresses) break;
      if (std::find(addresses.begin(), addresses.end(), a) == addresses.end())
        addresses.push_back(a);
    }
  }
  std::vector<NearbyHost> list;
  for (auto& [id, host] : by_id) list.push_back(std::move(host));
  // Ids are unique here, so the tie on id gives hosts with equal names a fixed order.
  std::sort(list.begin(), list.end(), [](const NearbyHost& a, const NearbyHost& b) {
    return std::tie(a.name, a.id) < std::tie(b.name, b.id);
  });
  return list;
}

std::vector<std::string> nearby_addresses(const std::vector<NearbyHost>& nearby,
                                          const KnownHost& host) {
  // Computed from the stored key, so an instance that shares the id but announces another
  // fingerprint does not match.
  const std::string fingerprint = remote_link::identity::fingerprint(host.host_key);
  std::vector<std::string> out;
  for (const auto& row : nearby) {
    if (row.id != host.id || row.fingerprint != fingerprint) continue;
    for (const auto& a : row.addresses) {
      if (std::find(host.addrs.begin(), host.addrs.end(), a) != host.addrs.end()) continue;
      if (std::find(out.begin(), out.end(), a) != out.end()) continue;
      out.push_back(a);
    }
  }
  return out;
}

bool WakeLimits::may_wake(const std::string& host_id, const std::vector<std::string>& fresh,
                          Clock::time_point now) const {
  auto it = last_.find(host_id);
  if (it == last_.end()) return true;
  // After a wake for [A] at 0 s, [A] is refused at any later time, [A, B] is refused at 3 s and
  // allowed at 5 s. Order counts in the comparison.
  return it->second.first != fresh && now - it->second.second >= kWakeSpacing;
}

void WakeLimits::woke(const std::string& host_id, std::vector<std::string> fresh,
                      Clock::time_point now) {
  // Replaces the earlier entry, so only the last list that caused a wake is remembered.
  last_[host_id] = {std::move(fresh), now};
}

NearbyBrowse::~NearbyBrowse() {
  // The stop must come before the join: the reader waits in events->next() until the events close,
  // so joining first would hang.
  if (daemon) daemon->stop();
  reader.join();
}

void take_nearby_list(RemotePeers& peers, std::vector<NearbyHost> list, WakeLimits& limits,
                      WakeLimits::Clock::time_point now) {
  peers.nearby = std::move(list);
  // Published before the load check, so watchers see nearby hosts even when the store could not be
  // read.
  publish_hosts(peers);
  if (peers.store.load_error) return;
  for (const auto& host : peers.store.hosts) {
    if (host.revoked) continue;
    auto it = peers.connections.find(host.id);
    if (it == peers.connections.end()) continue;
    const auto state = it->second.state;
    // A connection in one of the other states is left alone; a wake concerns only one still trying
    // or offline.
    if (state != HostConnectionState::connecting && state != HostConnectionState::offline) continue;
    auto fresh = nearby_addresses(peers.nearby, host);
    // Empty means the record already holds each address at which the host was seen, so a wake
    // would bring nothing new.
    if (fresh.empty() || !limits.may_wake(host.id, fresh, now)) continue;
    spdlog::info("remote: paired host seen on the local network host={} addrs=[{}]", host.id,
                 fmt::join(fresh, ", "));
    if (it->second.wake) it->second.wake->give();
    // Comes last because it moves fresh, which the log line above still reads.
    limits.woke(host.id, std::move(fresh), now);
  }
}

void stop_browsing(RemotePeers& peers) {
  // Moved out first, so peers.browse is already null while the old browse is taken down.
  if (auto browse = std::move(peers.browse)) {
    // Cancelled so that the follow task does not store another list after the clear below.
    if (browse->task) peers.tasks.cancel_task(browse->task);
    browse.reset();  // stops the daemon connection and joins the reader
  }
  // Done even when no browse was running, so the list is empty after every call.
  peers.nearby.clear();
}

void browse_nearby(const RemotePeersPtr& peers) {
  if (!browsing_wanted(*peers)) {
    stop_browsing(*peers);
    publish_hosts(*peers);
    return;
  }
  // Already running, so repeated calls, such as one from a second watcher, start nothing twice.
  if (peers->browse) return;
  // The daemon's or the thread's own words, written here into the log line.
  auto fail = [](std::string_view why) {
    spdlog::warn("remote: mDNS browse failed; hosts are dialed by address only error=io: mdns: {}",
                 why);
  };
  auto daemon = platform::mdns::Browse::start(std::string(kBrowsedType));
  if (!daemon) return fail(platform::mdns::to_string(daemon.error()));
  auto browse = std::make_unique<NearbyBrowse>();
  browse->daemon = std::move(*daemon);
  auto channel = util::make_watch<std::vector<NearbyHost>>(peers->executor, {});
  try {
    // The lambda holds its own copies of all it uses, so the thread depends on neither peers nor
    // browse staying in place.
    browse->reader = util::start_named_thread(
        "rovedizi-mdns-browse", 0,
        [id = peers->device_id, events = browse->daemon->events(), sender = channel.sender,
         executor = peers->executor] { read_browse_events(id, events, sender, executor); });
  } catch (const std::system_error& e) {
    // Returning drops browse, whose destructor stops the daemon connection just opened.
    return fail(e.code().message());
  }
  // Given a weak pointer because peers holds the task list; a strong one would let the task keep
  // its own owner alive.
  browse->task = peers->tasks.spawn(
      follow_nearby(std::move(channel.receiver), std::weak_ptr<RemotePeers>(peers)),
      "nearby hosts");
  // Stored only once everything has started; after a failure the field stays empty and the next
  // call tries again.
  peers->browse = std::move(browse);
}

}  // namespace rovedizi::remote_peers

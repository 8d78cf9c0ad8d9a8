#pragma once

// Waking the device that hosts a chat. A message or command written here into a chat hosted on
// another device reaches that device through the chat's room, but the host may have closed its
// idle room. So every such write records the chat's durable "remote-wake" job, and the host's
// discovery task works the jobs off: for each chat a wake task asks the edge server to nudge the
// hosting device (POST /device/<host>/nudge {"chatId"}), whose device room turns the nudge into
// a durable wake of its own and opens the chat's room.
//
// A wake task ends its job once the edge accepted the nudge with this chat's outbox empty
// before and after the request (everything written here had reached the edge), and keeps it
// when the chat was written meanwhile (a newer job version). It retries with a back-off from
// 500 ms doubling to 16 s, cut short by the sync layer's resume and network signals, and gives
// up after 12 s from its start, leaving the job to a later discovery pass.
//
// Engine-thread code: the tasks run on the document host's tracker and reach the host through
// its handle, one step at a time; store calls and the request run on the blocking pool.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

namespace rovedizi::dochost {
class DocHost;
}  // namespace rovedizi::dochost

namespace rovedizi::relay {

inline constexpr std::string_view kRemoteWakeJob = "remote-wake";
inline constexpr std::size_t kMaxWakeTasks = 8;
inline constexpr std::uint64_t kWakePage = 32;

// Records the chat's remote-wake job when the host has edge sync settings and another device
// hosts the chat (enqueuing again bumps the job's version). A store failure is logged (WARN
// "remote host wake persistence failed") and goes no further: the caller's reply stands.
boost::asio::awaitable<void> record_remote_wake(dochost::DocHost& host, std::string chat_id);
// The same through the host's handle (held for the checks only); nothing once it is gone.
boost::asio::awaitable<void> record_remote_wake(std::weak_ptr<dochost::DocHost> host,
                                                std::string chat_id);

// The discovery's state across passes: the listing cursor and the chats whose wake task runs.
struct WakeDiscovery {
  std::string cursor;
  std::set<std::string, std::less<>> in_flight;
};

// One listed page of remote-wake chat ids (ascending, after the cursor) applied to the state:
// an empty page starts the cursor over; otherwise each id in order, until kMaxWakeTasks run,
// moves the cursor and, unless its task runs already, joins the in-flight set. Answers the ids
// whose wake task is to start, in order.
std::vector<std::string> take_wake_page(WakeDiscovery& discovery,
                                        const std::vector<std::string>& page);

// The discovery task of a host: one pass every 100 ms, until the host is gone or its tracker
// cancels it. Once a listing from the start, with no wake task running, found no job, the
// passes list the store again only after this host recorded a wake (the only writer of these
// jobs), so an idle host reads nothing.
boost::asio::awaitable<void> discover_remote_wake(std::weak_ptr<dochost::DocHost> host);

// Starts the discovery task above as a task of the host's tracker; nothing without edge sync
// settings. Called once, by the core assembly.
void start_remote_wake(dochost::DocHost& host);

// The wake task of one chat (bounded by 12 s from its start).
boost::asio::awaitable<void> wake_remote_host(std::weak_ptr<dochost::DocHost> host,
                                              std::string chat_id);

// The nudge route of a device: the edge base without trailing "/", then
// "/device/<device percent-encoded>/nudge".
std::string nudge_url(std::string_view edge_base, std::string_view device_id);

}  // namespace rovedizi::relay

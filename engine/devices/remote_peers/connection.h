#pragma once

// The connection of one paired computer: dial its addresses, ask who answered (EngineInfo),
// follow its WatchDevices, WatchSpaces, WatchChats and WatchSessions, keep the rows that are
// that computer's own, and redial after a back-off when the link ends. The pieces the loop is
// made of are exposed for their tests.

#include <boost/asio/awaitable.hpp>
#include <boost/json/value.hpp>

#include <chrono>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "engine/devices/remote_peers/peers.h"

namespace rovedizi::remote_peers {

inline constexpr std::chrono::seconds kFirstBackoff{1};
inline constexpr std::chrono::seconds kMaxBackoff{60};
inline constexpr std::chrono::seconds kRefusedBackoff{300};
inline constexpr std::chrono::seconds kIdentityBackoff{60};
inline constexpr std::chrono::seconds kLastSeenTick{20};
inline constexpr std::chrono::seconds kStreamEndGrace{2};

inline constexpr std::string_view kRefusedText =
    "The computer closed the connection. It may have removed this one.";
inline constexpr std::string_view kDirectLinkCapability = "direct-link-host";

// Doubles a delay below 60 s, capped at 60 s; 60 s or more stays.
std::chrono::seconds next_backoff(std::chrono::seconds delay);

struct Dialled {
  RemoteLink link;
  std::string address;
};

// Dials the stored addresses in order; an unreachable one (Io, WebSocket, Timeout) moves on,
// any other failure ends the list. Only when every stored address was unreachable are the
// nearby ones tried. The failure is the last stored one's ("websocket: no address to dial"
// when there was none).
boost::asio::awaitable<std::expected<Dialled, LinkError>> dial_host(
    Dialer dialer, std::vector<std::string> stored, std::vector<std::string> nearby,
    remote_link::RemoteIdentity identity, remote_link::Key32 host_key);

struct EngineInfoRead {
  std::string device_id;
  std::vector<std::string> capabilities;
  std::optional<std::string> cursor_sdk_version;
};
// deviceId and workspaceScope ("local", "synced", "development") required.
std::optional<EngineInfoRead> read_engine_info(const boost::json::value& reply);

// Which mirrored table a stream fills and the key its rows carry.
enum class Table { devices, spaces, chats, sessions };
// The rows of one item that belong to `host_id`, in order; none when the item is not an array
// of rows of that table.
std::optional<Rows> read_rows(Table table, const boost::json::value& item,
                              std::string_view host_id);

// The computer's own device row: the known host's name and pairing time, the platform and
// version of the computer's own row, the capabilities of its EngineInfo (else of its row) with
// "direct-link-host" appended.
Row device_row(const KnownHost& host, const std::optional<Row>& remote,
               const std::optional<EngineInfoRead>& info,
               std::chrono::system_clock::time_point now);

boost::asio::awaitable<void> run_host_connection(RemotePeersPtr peers, std::string host_id,
                                                 std::shared_ptr<Wake> wake);

}  // namespace rovedizi::remote_peers

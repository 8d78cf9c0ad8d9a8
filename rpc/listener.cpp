#include "rpc/listener.h"

#include <spdlog/spdlog.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <chrono>
#include <deque>
#include <expected>
#include <map>

#include "rpc/bounded_queue.h"
#include "rpc/cloexec_socket.h"
#include "rpc/ipc_auth.h"
#include "rpc/server.h"
#include "util/ascii.h"
#include "util/task_tracker.h"
#include "util/utf8.h"

namespace rovedizi::rpc::server {
namespace asio = boost::asio;
using asio::experimental::awaitable_operators::operator&&;
using asio::experimental::awaitable_operators::operator||;
using tcp = asio::ip::tcp;

namespace {

// The credential of an Authorization value with the "bearer " scheme (any letter case).
std::optional<std::string_view> bearer_value(std::string_view value) {
  constexpr std::string_view kScheme = "bearer ";
  if (!util::ascii_istarts_with(value, kScheme)) return std::nullopt;
  return util::trim_ascii(value.substr(kScheme.size()));
}

bool bearer_matches(std::string_view value, std::string_view token) {
  const auto presented = bearer_value(value);
  return presented && ipc_auth::token_equals(*presented, token);
}

// The chat of a bearer credential the door knows.
std::optional<std::string> agent_credential(std::string_view authorization, const AgentDoor& door) {
  const auto presented = bearer_value(authorization);
  if (!presented) return std::nullopt;
  return door.chat_of(*presented);
}

// What the accept loop and its connections share about the door, on the engine thread.
struct Door {
  explicit Door(DoorLimits l) : limits(l) {}
  const DoorLimits limits;
  struct Handshake {
    std::uint64_t serial;
    util::TaskTracker::TaskId task;
  };
  std::deque<Handshake> handshaking;  // oldest first
  std::size_t admitted = 0;
  // What each agent chat's credential holds now; an entry lives while a connection does.
  struct Credential {
    std::size_t connections = 0;
    std::shared_ptr<StreamQuota> streams;
  };
  std::map<std::string, Credential, std::less<>> credentials;
  std::uint64_t next_serial = 1;
  // Each kind of refusal is logged once until the door is no longer under pressure.
  bool evicting_logged = false;
  bool refusing_logged = false;
  // What any local process can make the door warn of as often as it connects.
  CallerWarnings refused{"rpc", "refused websocket handshakes", kDoorWarningsPerInterval};
  CallerWarnings failed{"rpc", "failed websocket handshakes", kDoorWarningsPerInterval};
  CallerWarnings lost{"rpc", "lost viewport connections", kDoorWarningsPerInterval};

  void handshake_ended(std::uint64_t serial) {
    std::erase_if(handshaking, [serial](const Handshake& h) { return h.serial == serial; });
    if (handshaking.empty()) evicting_logged = false;
  }
};

// Holds an admitted connection's place under the caps until the connection ends.
struct Admitted {
  std::shared_ptr<Door> door;
  std::optional<std::string> credential;  // the agent chat whose credential it presented
  ~Admitted() {
    if (!door) return;
    if (--door->admitted < door->limits.max_connections) door->refusing_logged = false;
    if (!credential) return;
    auto it = door->credentials.find(*credential);
    if (it != door->credentials.end() && --it->second.connections == 0) door->credentials.erase(it);
  }
};

// Whether one more connection of `chat`'s credential is within the door's bound.
bool credential_has_room(const Door& door, const std::string& chat) {
  auto it = door.credentials.find(chat);
  return it == door.credentials.end() ||
         it->second.connections < door.limits.max_connections_per_credential;
}

// One accepted connection: the handshake, then the socket pump beside the connection loop
// until both have ended.
asio::awaitable<void> serve_socket(tcp::socket socket, RpcServicePtr service,
                                   std::shared_ptr<const std::string> token,
                                   std::shared_ptr<Door> door, std::uint64_t serial,
                                   std::shared_ptr<const AgentDoor> agents,
                                   std::shared_ptr<MemoryBudget> memory) {
  auto executor = co_await asio::this_coro::executor;
  const auto deadline = std::chrono::steady_clock::now() + door->limits.handshake_deadline;
  Admitted place;
  auto agent_chat = std::make_shared<std::optional<std::string>>();
  ws::Admission admit = [token, door, agents, agent_chat,
                         &place](const ws::UpgradeHeaders& headers) {
    bool agent = false;
    if (agents && !headers.origin && headers.authorization) {
      if (auto chat = agent_credential(*headers.authorization, *agents)) {
        *agent_chat = std::move(chat);
        agent = true;
      }
    }
    if (!agent) {
      if (auto refusal = check_handshake(headers, *token, door->refused)) return refusal;
    }
    if (door->admitted >= door->limits.max_connections) {
      if (!door->refusing_logged) {
        door->refusing_logged = true;
        spdlog::warn("rpc: refusing connections over the limit limit={}",
                     door->limits.max_connections);
      }
      return std::optional<ws::HandshakeRefusal>(
          ws::HandshakeRefusal{kTooManyConnectionsStatus, std::string(kTooManyConnectionsText)});
    }
    if (agent && !credential_has_room(*door, **agent_chat)) {
      door->refused.warn(fmt::format(
          "rpc: refusing a chat credential's connection over its limit chat={} limit={}",
          **agent_chat, door->limits.max_connections_per_credential));
      return std::optional<ws::HandshakeRefusal>(
          ws::HandshakeRefusal{kTooManyForCredentialStatus,
                               std::string(credential_bound_text(CredentialBound::Connections))});
    }
    ++door->admitted;
    place.door = door;
    if (agent) {
      auto& held = door->credentials[**agent_chat];
      if (!held.streams)
        held.streams = std::make_shared<StreamQuota>(door->limits.max_streams_per_credential);
      ++held.connections;
      place.credential = *agent_chat;
    }
    return std::optional<ws::HandshakeRefusal>();
  };
  struct EndHandshake {
    Door& door;
    std::uint64_t serial;
    ~EndHandshake() { door.handshake_ended(serial); }
  };
  std::expected<ws::SocketPtr, ws::AcceptFailure> opened;
  {
    const EndHandshake end{*door, serial};
    opened = co_await ws::accept(std::move(socket), std::move(admit), deadline);
  }
  if (!opened) {
    door->failed.warn("rpc: websocket handshake failed error=" + to_string(opened.error()));
    co_return;
  }
  // A chat's connection closes when its credential is revoked (the chat was deleted).
  struct Revocation {
    explicit Revocation(asio::any_io_executor executor)
        : timer(std::move(executor), asio::steady_timer::time_point::max()) {}
    asio::steady_timer timer;
    bool revoked = false;  // set on the connection's executor
  };
  auto revocation = std::make_shared<Revocation>(executor);
  std::function<void()> unwatch;
  if (*agent_chat) {
    service = bound_streams(agents->service_for(**agent_chat),
                            door->credentials.at(**agent_chat).streams);
    if (agents->watch_revocation) {
      unwatch = agents->watch_revocation(**agent_chat, [revocation] {
        asio::post(revocation->timer.get_executor(), [revocation] {
          revocation->revoked = true;
          revocation->timer.cancel();
        });
      });
    }
  }
  // Everything the connection holds on its way in and out is charged to its account.
  auto account = MemoryAccount::open(std::move(memory), executor);
  auto [outgoing_sender, outgoing_receiver] =
      make_queue<WireText>(executor, kTextQueueCapacity, account, Flow::Out);
  auto [incoming_sender, incoming_receiver] =
      make_queue<std::string>(executor, kTextQueueCapacity, account);
  // The pump ends when the socket does and closes the incoming queue, which ends the
  // connection loop; the loop's end closes the outgoing queue, which ends the pump.
  auto both = ws::pump(std::move(*opened), std::move(outgoing_receiver), std::move(incoming_sender),
                       account) &&
              serve_connection(std::move(service), std::move(outgoing_sender),
                               std::move(incoming_receiver), account);
  auto ended = co_await (std::move(both) ||
                         revocation->timer.async_wait(asio::as_tuple(asio::use_awaitable)));
  if (unwatch) unwatch();
  if (ended.index() == 0) {
    if (auto reason = std::get<0>(ended))
      door->lost.warn("rpc: lost a viewport connection reason=" + to_string(*reason));
  } else if (revocation->revoked) {
    spdlog::info("rpc: closed a connection whose chat credential was revoked");
  }
}

// Past the bound the oldest handshakes are closed, so a crowd of silent sockets cannot keep the
// application out.
void close_oldest_handshakes(Door& door, util::TaskTracker& connections) {
  while (door.handshaking.size() > door.limits.max_handshaking) {
    if (!door.evicting_logged) {
      door.evicting_logged = true;
      spdlog::warn("rpc: closing the oldest unfinished handshakes limit={}",
                   door.limits.max_handshaking);
    }
    const auto oldest = door.handshaking.front();
    door.handshaking.pop_front();
    connections.cancel_task(oldest.task);
  }
}

}  // namespace

std::optional<ws::HandshakeRefusal> check_handshake(const ws::UpgradeHeaders& headers,
                                                    const std::string& token,
                                                    CallerWarnings& warnings) {
  if (headers.origin) {
    warnings.warn(
        "rpc: rejecting handshake carrying an Origin header (cross-origin browser dial) "
        "origin=" +
        util::utf8_lossy(*headers.origin));
    return ws::HandshakeRefusal{403, "origin not allowed on local IPC"};
  }
  const bool presented = headers.authorization.has_value();
  if (!presented || !bearer_matches(*headers.authorization, token)) {
    warnings.warn(fmt::format(
        "rpc: rejecting IPC handshake without the engine's bearer token presented={}", presented));
    return ws::HandshakeRefusal{401, "missing or wrong IPC token (see {data_dir}/ipc-token)"};
  }
  return std::nullopt;
}

asio::awaitable<void> accept_loop(tcp::acceptor listener, RpcServicePtr service,
                                  std::shared_ptr<const std::string> token, DoorLimits limits,
                                  std::shared_ptr<const AgentDoor> agents,
                                  std::shared_ptr<MemoryBudget> memory) {
  auto executor = co_await asio::this_coro::executor;
  if (!memory) memory = std::make_shared<MemoryBudget>();
  util::TaskTracker connections(executor);
  auto door = std::make_shared<Door>(limits);
  for (;;) {
    auto accepted = co_await accept_cloexec(listener);
    if (!accepted) {
      if (accepted.error() == asio::error::operation_aborted) co_return;
      spdlog::warn("rpc: accept failed error={}", accepted.error().message());
      asio::steady_timer pause(executor, limits.accept_retry);
      co_await pause.async_wait(asio::as_tuple(asio::use_awaitable));
      continue;
    }
    boost::system::error_code peer_ec;
    auto peer = accepted->remote_endpoint(peer_ec);
    spdlog::debug("rpc: connection accepted peer={}:{}", peer.address().to_string(), peer.port());
    const std::uint64_t serial = door->next_serial++;
    // Its place is taken first: the task starts within the spawn, and a handshake that ended
    // there has given its place back already.
    door->handshaking.push_back({serial, connections.next_id()});
    const auto task = connections.spawn(
        serve_socket(std::move(*accepted), service, token, door, serial, agents, memory),
        "rpc connection");
    if (task == 0) {
      door->handshake_ended(serial);
    } else {
      close_oldest_handshakes(*door, connections);
    }
  }
}

}  // namespace rovedizi::rpc::server

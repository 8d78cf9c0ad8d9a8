#include "rpc/listener.h"

#include <spdlog/spdlog.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>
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
    bool silent = false;  // it has sent nothing for the silent time
  };
  std::deque<Handshake> handshaking;  // holding a place, oldest first
  // Connections waiting for a place, oldest first; `wake` ends a wait, given the place or not.
  struct Waiting {
    std::uint64_t serial;
    util::TaskTracker::TaskId task;
    asio::steady_timer* wake = nullptr;
  };
  std::deque<Waiting> waiting;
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
  bool crowding_logged = false;
  // What any local process can make the door warn of as often as it connects.
  CallerWarnings refused{"rpc", "refused websocket handshakes", kDoorWarningsPerInterval};
  CallerWarnings failed{"rpc", "failed websocket handshakes", kDoorWarningsPerInterval};
  CallerWarnings lost{"rpc", "lost viewport connections", kDoorWarningsPerInterval};

  bool holds_place(std::uint64_t serial) const {
    return std::ranges::any_of(handshaking,
                               [serial](const Handshake& h) { return h.serial == serial; });
  }

  // A place given back goes to the oldest that waits.
  void handshake_ended(std::uint64_t serial) {
    std::erase_if(handshaking, [serial](const Handshake& h) { return h.serial == serial; });
    if (handshaking.size() < limits.max_handshaking && !waiting.empty()) {
      const Waiting next = waiting.front();
      waiting.pop_front();
      handshaking.push_back({next.serial, next.task});
      if (next.wake) next.wake->cancel();
    }
    if (handshaking.empty()) evicting_logged = false;
    if (waiting.empty()) crowding_logged = false;
  }

  void wait_ended(std::uint64_t serial) {
    std::erase_if(waiting, [serial](const Waiting& w) { return w.serial == serial; });
    if (waiting.empty()) crowding_logged = false;
  }

  void mark_silent(std::uint64_t serial, bool silent) {
    for (Handshake& h : handshaking)
      if (h.serial == serial) h.silent = silent;
  }

  // Logged once until no handshake holds a place.
  void closing_silent() {
    if (evicting_logged) return;
    evicting_logged = true;
    spdlog::warn("rpc: closing the oldest unfinished handshakes limit={}", limits.max_handshaking);
  }

  // The oldest place held by a silent handshake, when one waits for a place.
  std::optional<util::TaskTracker::TaskId> silent_to_close() {
    if (waiting.empty()) return std::nullopt;
    for (Handshake& h : handshaking) {
      if (!h.silent) continue;
      h.silent = false;  // closed once
      closing_silent();
      return h.task;
    }
    return std::nullopt;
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

// Waits for a place in the door until `deadline`; false when none came.
asio::awaitable<bool> wait_for_place(Door& door, std::uint64_t serial,
                                     std::chrono::steady_clock::time_point deadline) {
  asio::steady_timer wake(co_await asio::this_coro::executor, deadline);
  for (Door::Waiting& w : door.waiting)
    if (w.serial == serial) w.wake = &wake;
  struct Unlisted {
    Door& door;
    std::uint64_t serial;
    ~Unlisted() { door.wait_ended(serial); }
  } unlisted{door, serial};
  auto [woken] = co_await wake.async_wait(asio::as_tuple(asio::use_awaitable));
  (void)woken;
  co_return door.holds_place(serial);
}

// Waits for the first bytes of the handshake. One that sends nothing for the silent time is
// marked silent: it gives its place up at once when another waits for one, and later when one
// comes (the accept loop closes it). False when it gave its place up.
asio::awaitable<bool> first_bytes(Door& door, std::uint64_t serial, tcp::socket& socket,
                                  std::chrono::steady_clock::time_point accepted,
                                  std::chrono::steady_clock::time_point deadline) {
  constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);
  // Readable, or the timer's time came first; false as well when the task was cancelled (its
  // place closed).
  const auto readable_before =
      [&](std::chrono::steady_clock::time_point until) -> asio::awaitable<std::optional<bool>> {
    asio::steady_timer timer(socket.get_executor(), until);
    auto raced =
        co_await (socket.async_wait(tcp::socket::wait_read, kTuple) || timer.async_wait(kTuple));
    const auto state = co_await asio::this_coro::cancellation_state;
    if (state.cancelled() != asio::cancellation_type::none) co_return std::nullopt;
    co_return raced.index() == 0;
  };
  // Bytes have come, or the socket failed: the handshake reads either.
  const auto heard_now = [&socket] {
    boost::system::error_code ec;
    return socket.available(ec) > 0 || ec;
  };
  if (heard_now()) co_return true;
  const auto silent_at = std::min(accepted + door.limits.silent_handshake, deadline);
  if (std::chrono::steady_clock::now() < silent_at) {
    auto hearing = readable_before(silent_at);
    const auto heard = co_await std::move(hearing);
    if (!heard) co_return false;
    if (*heard) co_return true;
  }
  if (heard_now()) co_return true;
  if (!door.waiting.empty()) {
    door.closing_silent();
    co_return false;
  }
  door.mark_silent(serial, true);
  auto hearing = readable_before(deadline);
  const auto heard = co_await std::move(hearing);
  door.mark_silent(serial, false);
  // At the deadline the handshake goes on, to fail on its own deadline as any slow one does.
  co_return heard.has_value();
}

// One accepted connection: the handshake, then the socket pump beside the connection loop
// until both have ended.
asio::awaitable<void> serve_socket(tcp::socket socket, RpcServicePtr service,
                                   std::shared_ptr<const std::string> token,
                                   std::shared_ptr<Door> door, std::uint64_t serial,
                                   std::shared_ptr<const AgentDoor> agents,
                                   std::shared_ptr<MemoryBudget> memory) {
  auto executor = co_await asio::this_coro::executor;
  const auto accepted = std::chrono::steady_clock::now();
  const auto deadline = accepted + door->limits.handshake_deadline;
  if (!door->holds_place(serial)) {
    auto waiting = wait_for_place(*door, serial, deadline);
    if (!(co_await std::move(waiting))) {
      if (std::chrono::steady_clock::now() >= deadline)
        door->failed.warn("rpc: websocket handshake failed error=no place before the deadline");
      co_return;
    }
  }
  struct EndHandshake {
    Door& door;
    std::uint64_t serial;
    ~EndHandshake() { door.handshake_ended(serial); }
  };
  std::optional<EndHandshake> holding(std::in_place, *door, serial);
  {
    auto hearing = first_bytes(*door, serial, socket, accepted, deadline);
    if (!(co_await std::move(hearing))) co_return;
  }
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
  std::expected<ws::SocketPtr, ws::AcceptFailure> opened =
      co_await ws::accept(std::move(socket), std::move(admit), deadline);
  holding.reset();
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

// A connection that waits closes a silent handshake's place, and past the bound of those that
// wait the oldest of them are closed, so a crowd of silent sockets cannot keep the application
// out.
void make_room(Door& door, util::TaskTracker& connections) {
  if (auto silent = door.silent_to_close()) connections.cancel_task(*silent);
  while (door.waiting.size() > door.limits.max_waiting) {
    if (!door.crowding_logged) {
      door.crowding_logged = true;
      spdlog::warn("rpc: closing the oldest waiting handshakes limit={}", door.limits.max_waiting);
    }
    const auto oldest = door.waiting.front();
    door.waiting.pop_front();
    if (oldest.wake) oldest.wake->cancel();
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
    // Its place, or its turn, is taken first: the task starts within the spawn, and a handshake
    // that ended there has given it back already.
    if (door->handshaking.size() < limits.max_handshaking)
      door->handshaking.push_back({serial, connections.next_id()});
    else
      door->waiting.push_back({serial, connections.next_id()});
    const auto task = connections.spawn(
        serve_socket(std::move(*accepted), service, token, door, serial, agents, memory),
        "rpc connection");
    if (task == 0) {
      door->wait_ended(serial);
      door->handshake_ended(serial);
    } else {
      make_room(*door, connections);
    }
  }
}

}  // namespace rovedizi::rpc::server

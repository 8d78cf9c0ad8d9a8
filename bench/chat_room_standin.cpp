/*
 * Accepts connections, answers plain HTTP requests in a loop, and turns an upgrade request into a
 * room session. A session passes each message to its Room, which updates its state and queues
 * frames on the peers concerned, and one writer coroutine per peer sends them. The rooms have no
 * lock: everything that touches them runs on the executor, which must be run by a single thread,
 * and calls from other threads are posted there and waited for.
 */
#include "bench/chat_room_standin.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/json.hpp>

#include <deque>
#include <future>
#include <map>
#include <set>

#include "sync/chat_room/frames.h"
#include "util/notifier.h"

namespace rovedizi::bench {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
namespace json = boost::json;
using tcp = asio::ip::tcp;
using WebSocket = websocket::stream<beast::tcp_stream>;

namespace {

constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);

using namespace sync::chat_room;  // the frame kinds

using Frame = std::shared_ptr<const std::string>;

// One kind byte, the header's length (32-bit little-endian), the JSON header, the payload.
Frame make_frame(std::uint8_t kind, std::string_view header, std::string_view payload = {}) {
  // Returned as a pointer to a const string, so one frame can sit in many peers' queues without
  // being copied.
  auto f = std::make_shared<std::string>();
  f->reserve(5 + header.size() + payload.size());
  f->push_back(static_cast<char>(kind));
  const auto h = static_cast<std::uint32_t>(header.size());
  // Lowest byte first: a 300-byte header (0x12c) gives the bytes 2c 01 00 00.
  for (int i = 0; i < 4; ++i) f->push_back(static_cast<char>((h >> (8 * i)) & 0xff));
  f->append(header);
  f->append(payload);
  return f;
}

// Adds the surrounding quotes and escapes what JSON requires, so a"b becomes "a\"b".
std::string quoted(std::string_view text) {
  return json::serialize(json::string(text));
}

// One WebSocket client, shared by its session, its writer and the room's peer set, and freed when
// the last of them lets go. `ws` must stay declared before `wake`, which takes its executor from
// it.
struct Peer {
  explicit Peer(tcp::socket socket) : ws(std::move(socket)), wake(ws.get_executor()) {}
  WebSocket ws;
  util::Notifier wake;
  std::deque<Frame> queue;
  std::string device;
  bool subscribed = false;
  bool exclude_own = false;
  bool closed = false;

  // Only queues the frame and wakes the writer, so a room can send to many peers without
  // suspending.
  void send(Frame frame) {
    queue.push_back(std::move(frame));
    wake.notify_all();
  }
};

struct Room {
  // The row with seq n is at index n - 1, so the head is simply the number of rows, and 0 means an
  // empty room.
  std::vector<std::shared_ptr<const StandInRow>> rows;
  std::map<std::string, std::uint64_t, std::less<>> seq_of;  // batch id → seq
  std::optional<StandInCheckpoint> checkpoint;
  std::set<std::shared_ptr<Peer>> peers;

  std::uint64_t head() const { return rows.size(); }

  // `seq` must lie between 1 and head().
  Frame row_frame(std::uint64_t seq) const {
    const auto& row = *rows[seq - 1];
    return make_frame(kRow,
                      "{\"seq\":" + std::to_string(seq) + ",\"device\":" + quoted(row.device) +
                          ",\"batchId\":" + quoted(row.batch_id) + "}",
                      row.bytes);
  }

  Frame state_frame() const {
    // With 10 rows and a checkpoint at seq 7, the loop adds up indexes 7 to 9, which are seqs 8 to
    // 10, and rowCount is 3. The checkpoint's seq must not exceed the head, or the unsigned
    // subtraction wraps.
    const std::uint64_t covered = checkpoint ? checkpoint->seq : 0;
    std::uint64_t row_bytes = 0;
    for (std::uint64_t s = covered; s < head(); ++s) row_bytes += rows[s]->bytes.size();
    return make_frame(
        kState,
        "{\"headSeq\":" + std::to_string(head()) + ",\"seqFloor\":0,\"checkpointSeq\":" +
            std::to_string(covered) + ",\"checkpointSize\":" +
            std::to_string(checkpoint ? checkpoint->bytes.size() : 0) + ",\"rowCount\":" +
            std::to_string(head() - covered) + ",\"rowBytes\":" + std::to_string(row_bytes) + "}",
        checkpoint ? std::string_view(checkpoint->frontier) : std::string_view());
  }

  // Runs from start to end without suspending, so no other session sees the room half changed. A
  // malformed message is dropped without a reply.
  void handle(const std::shared_ptr<Peer>& peer, std::string_view message) {
    if (message.size() < 5) return;
    std::uint32_t h = 0;
    for (int i = 3; i >= 0; --i) {
      h = (h << 8) | static_cast<unsigned char>(message[static_cast<std::size_t>(1 + i)]);
    }
    // Added as size_t so that a huge length can't wrap around in 32 bits and pass the check.
    if (5 + static_cast<std::size_t>(h) > message.size()) return;
    boost::system::error_code ec;
    json::value parsed = json::parse(message.substr(5, h), ec);
    if (ec || !parsed.is_object()) return;
    const json::object& header = parsed.get_object();
    const std::string_view payload = message.substr(5 + h);
    switch (static_cast<std::uint8_t>(message[0])) {
      case kHello:
        // The name is kept for the peer's later pushes, whose rows carry it; until a hello gives
        // one it is empty.
        if (auto* device = header.if_contains("device"); device && device->is_string()) {
          peer->device = std::string(device->get_string());
        }
        peer->send(state_frame());
        break;
      case kSubscribe: {
        std::uint64_t after = 0;
        if (auto* a = header.if_contains("after")) after = a->to_number<std::uint64_t>(ec);
        // With after 3 and head 5 this queues rows 4 and 5; without "after" it queues every row.
        for (std::uint64_t seq = after + 1; seq <= head(); ++seq) peer->send(row_frame(seq));
        peer->send(make_frame(kRowsDone, "{\"headSeq\":" + std::to_string(head()) + "}"));
        // Set once the backlog is queued. As no push can run in between, the peer gets each later
        // row by relay, with no gap and no repeat.
        peer->subscribed = true;
        auto* exclude = header.if_contains("excludeOwn");
        peer->exclude_own = exclude && exclude->is_bool() && exclude->get_bool();
        break;
      }
      case kPush: {
        auto* id = header.if_contains("batchId");
        if (!id || !id->is_string()) return;
        const std::string batch(id->get_string());
        // A batch sent again, for example after a lost ack, gets the seq it was first given and is
        // neither stored nor relayed a second time.
        if (auto known = seq_of.find(batch); known != seq_of.end()) {
          peer->send(make_frame(kAck, "{\"batchId\":" + quoted(batch) + ",\"seq\":" +
                                          std::to_string(known->second) + ",\"dup\":true}"));
          return;
        }
        rows.push_back(std::make_shared<const StandInRow>(
            StandInRow{peer->device, batch, std::string(payload)}));
        // Taken after the append, so the first push into an empty room gets seq 1.
        const std::uint64_t seq = head();
        seq_of.emplace(batch, seq);
        // Queued before the relay, so a pusher that also receives its own rows sees the ack first.
        peer->send(
            make_frame(kAck, "{\"batchId\":" + quoted(batch) + ",\"seq\":" + std::to_string(seq) + "}"));
        // Built once and shared by all the receivers.
        const Frame row = row_frame(seq);
        for (const auto& other : peers) {
          if (!other->subscribed || (other == peer && other->exclude_own)) continue;
          other->send(row);
        }
        break;
      }
      case kProbe:
        peer->send(make_frame(kProbeOk, "{\"headSeq\":" + std::to_string(head()) + "}"));
        break;
      default:
        break;
    }
  }
};

// "/chat2/<chat>/<leaf>[?query]": the chat and the leaf.
std::optional<std::pair<std::string, std::string>> route(std::string_view target) {
  // "/chat2/c1/ws?x=1" gives {"c1", "ws"}, while "/chat2/c1" has no second slash and gives
  // nothing. Without a '?', find returns npos and the whole target is kept.
  target = target.substr(0, target.find('?'));
  constexpr std::string_view kPrefix = "/chat2/";
  if (!target.starts_with(kPrefix)) return std::nullopt;
  target.remove_prefix(kPrefix.size());
  const auto slash = target.find('/');
  if (slash == std::string_view::npos) return std::nullopt;
  return std::pair{std::string(target.substr(0, slash)), std::string(target.substr(slash + 1))};
}

}  // namespace

// Held by shared_ptr because the accept loop, the connections and the sessions each keep a
// reference and may outlive the ChatRoomStandIn.
struct ChatRoomStandIn::Impl : std::enable_shared_from_this<Impl> {
  explicit Impl(asio::any_io_executor ex)
      : executor(ex), acceptor(ex, {asio::ip::make_address("127.0.0.1"), 0}) {}

  asio::any_io_executor executor;
  tcp::acceptor acceptor;
  std::map<std::string, Room, std::less<>> rooms;

  // The only place that writes to an accepted peer: a WebSocket stream allows one write at a time,
  // so rooms queue frames instead of writing them.
  static asio::awaitable<void> writer(std::shared_ptr<Peer> peer) {
    peer->ws.binary(true);
    while (!peer->closed) {
      if (peer->queue.empty()) {
        co_await peer->wake.wait();
        continue;
      }
      // Taken off the queue before suspending, because sends may add to the queue during the
      // write. The local pointer keeps the bytes alive until the write ends.
      Frame frame = std::move(peer->queue.front());
      peer->queue.pop_front();
      auto [ec, n] = co_await peer->ws.async_write(asio::buffer(*frame), kTuple);
      if (ec) peer->closed = true;
    }
  }

  asio::awaitable<void> room_session(std::shared_ptr<Peer> peer, std::string chat) {
    auto self = shared_from_this();
    // Creates the room on first use. The reference stays valid while other sessions add rooms,
    // since a std::map doesn't move its elements and no room is erased.
    Room& room = rooms[chat];
    room.peers.insert(peer);
    asio::co_spawn(executor, writer(peer), asio::detached);
    beast::flat_buffer buffer;
    for (;;) {
      auto [ec, n] = co_await peer->ws.async_read(buffer, kTuple);
      if (ec) break;
      const std::string message = beast::buffers_to_string(buffer.data());
      buffer.consume(buffer.size());
      room.handle(peer, message);
    }
    // The flag must be set before the wake: an idle writer would otherwise find its queue empty
    // and wait again, holding the peer for good.
    peer->closed = true;
    peer->wake.notify_all();
    room.peers.erase(peer);
  }

  asio::awaitable<void> connection(tcp::socket socket) {
    auto self = shared_from_this();
    beast::tcp_stream stream(std::move(socket));
    beast::flat_buffer buffer;
    for (;;) {
      http::request<http::string_body> request;
      auto [ec, n] = co_await http::async_read(stream, buffer, request, kTuple);
      if (ec) co_return;
      const auto where = route(request.target());
      if (websocket::is_upgrade(request)) {
        if (!where || where->second != "ws") co_return;
        auto peer = std::make_shared<Peer>(stream.release_socket());
        // The upgrade request has already been read from the socket, so it is passed in instead of
        // being awaited again.
        auto [accept_ec] = co_await peer->ws.async_accept(request, kTuple);
        if (accept_ec) co_return;
        co_await room_session(peer, where->first);
        co_return;
      }
      // Not found is the answer unless a GET names a room that has a checkpoint.
      http::response<http::string_body> response{http::status::not_found, request.version()};
      if (where && where->second == "checkpoint" && request.method() == http::verb::get) {
        // Uses find, so asking for an unknown chat doesn't create a room.
        auto it = rooms.find(where->first);
        if (it != rooms.end() && it->second.checkpoint) {
          response.result(http::status::ok);
          response.set("x-chat2-checkpoint-seq", std::to_string(it->second.checkpoint->seq));
          response.body() = it->second.checkpoint->bytes;
        }
      }
      response.keep_alive(request.keep_alive());
      // Sets the Content-Length, which tells a kept-alive client where the body ends.
      response.prepare_payload();
      auto [write_ec, m] = co_await http::async_write(stream, response, kTuple);
      if (write_ec || !request.keep_alive()) co_return;
    }
  }

  asio::awaitable<void> accept_loop() {
    auto self = shared_from_this();
    for (;;) {
      auto [ec, socket] = co_await acceptor.async_accept(kTuple);
      // Closing the acceptor makes the pending accept fail, which ends the loop here.
      if (ec) co_return;
      socket.set_option(tcp::no_delay(true));
      asio::co_spawn(executor, connection(std::move(socket)), asio::detached);
    }
  }

  // Runs `f` on the server's thread and waits for it.
  template <class F>
  auto on_thread(F f) {
    // The future carries the result of `f`, or its exception, back to the caller. The executor
    // must be running on another thread, or the wait never ends.
    std::packaged_task<std::invoke_result_t<F>()> task(std::move(f));
    auto done = task.get_future();
    asio::post(executor, [&task] { task(); });
    return done.get();
  }
};

ChatRoomStandIn::ChatRoomStandIn(asio::any_io_executor executor)
    : impl_(std::make_shared<Impl>(executor)) {
  // The acceptor was bound and listening once Impl was built, so port() is valid before this loop
  // first runs.
  asio::co_spawn(executor, impl_->accept_loop(), asio::detached);
}

ChatRoomStandIn::~ChatRoomStandIn() {
  // Closed on the executor, where the accept is pending, with the lambda keeping Impl alive until
  // then. The destructor doesn't wait, and open connections last until they end by themselves.
  asio::post(impl_->executor, [impl = impl_] { impl->acceptor.close(); });
}

std::uint16_t ChatRoomStandIn::port() const {
  return impl_->acceptor.local_endpoint().port();
}

std::string ChatRoomStandIn::base_url() const {
  return "http://127.0.0.1:" + std::to_string(port());
}

void ChatRoomStandIn::preload(const std::string& chat,
                              std::vector<std::shared_ptr<const StandInRow>> rows,
                              std::optional<StandInCheckpoint> checkpoint) {
  impl_->on_thread([&] {
    // Connected peers stay in the room but are sent nothing about the new rows, so preload before
    // clients join.
    Room& room = impl_->rooms[chat];
    room.rows = std::move(rows);
    room.seq_of.clear();
    // Index 0 becomes seq 1. Filling this in makes a later push of a preloaded batch a duplicate;
    // if two rows share a batch id, the later seq is kept.
    for (std::uint64_t s = 0; s < room.rows.size(); ++s) room.seq_of[room.rows[s]->batch_id] = s + 1;
    room.checkpoint = std::move(checkpoint);
  });
}

std::vector<std::shared_ptr<const StandInRow>> ChatRoomStandIn::rows(const std::string& chat) {
  // Copies the list of pointers on the server's thread, so later pushes don't change the result;
  // the rows themselves are shared. An unknown chat gives an empty list.
  return impl_->on_thread([&] {
    auto it = impl_->rooms.find(chat);
    return it == impl_->rooms.end() ? std::vector<std::shared_ptr<const StandInRow>>{}
                                    : it->second.rows;
  });
}

}  // namespace rovedizi::bench

#include "rpc/ws_pump.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/bind_executor.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/compose.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/container/small_vector.hpp>

#include <algorithm>
#include <array>
#include <atomic>
#include <cstring>
#include <limits>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "rpc/cloexec_socket.h"
#include "util/http_header.h"

namespace rovedizi::rpc::ws {
namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using asio::experimental::awaitable_operators::operator||;
using tcp = asio::ip::tcp;

// Bytes of small messages that may wait in the stream for the next write.
constexpr std::size_t kSharedWriteLimit = 64 * 1024;
// Messages that may share one write. A few at a time let the peer start on the first replies
// while the rest are being made; waiting for a whole window of calls to be answered would leave
// each side idle while the other works. With 16 calls in flight, writes of 8 keep two groups
// going round, one on each side; more per write would merge them into one that each side
// waits for.
constexpr std::size_t kSharedWriteMessages = 8;

std::atomic<std::size_t> shared_write_count{0};
std::atomic<std::size_t> copy_count{0};

// A WebSocket frame header as Beast writes it: at most 10 bytes for an unmasked frame.
struct FrameHead {
  std::array<char, 10> bytes{};
  std::size_t size = 0;
};

// The TCP stream under the WebSocket. While the pump holds it (more texts are ready to go),
// what Beast writes waits here, up to kSharedWriteLimit, and leaves with the next write that
// is not held: replies queued together share one socket write. Beast still frames every
// message and serialises every write, control frames included, under its own write lock, so
// the bytes on the wire are exactly those of one write per message.
class SharedWriteStream {
 public:
  using executor_type = beast::tcp_stream::executor_type;
  using next_layer_type = beast::tcp_stream;
  // A frame's payload, as the pump hands it to Beast.
  using Payload = std::array<asio::const_buffer, 3>;

  explicit SharedWriteStream(beast::tcp_stream stream) : next_(std::move(stream)) {}

  executor_type get_executor() noexcept { return next_.get_executor(); }
  beast::tcp_stream& next_layer() noexcept { return next_; }
  const beast::tcp_stream& next_layer() const noexcept { return next_; }

  // Set by the pump around a message's write: true while another is ready behind it.
  void hold(bool on) { holding_ = on; }
  // Writes held now: each a whole message or control frame, or a piece of a masked message.
  std::size_t held_frames() const { return held_frames_; }
  // The connection's account, charged with the bytes held and in the write that carries them
  // for as long as this stream keeps them.
  void charge_to(const std::shared_ptr<MemoryAccount>& account) {
    held_charge_ = MemoryCharge(account, 0, Flow::Out);
  }

  template <class Buffers, class Token>
  auto async_read_some(const Buffers& buffers, Token&& token) {
    return next_.async_read_some(buffers, std::forward<Token>(token));
  }

  template <class Buffers, class Token>
  auto async_write_some(const Buffers& buffers, Token&& token) {
    return asio::async_initiate<Token, void(beast::error_code, std::size_t)>(
        [this](auto handler, const Buffers& buffers) {
          using Handler = decltype(handler);
          std::size_t done = sent_ahead(buffers);
          if (done == 0) done = hold(buffers);
          if (done > 0) {
            asio::async_compose<Handler, void(beast::error_code, std::size_t)>(
                HeldOp{next_.get_executor(), done}, handler, next_);
            return;
          }
          if (auto whole = whole_frame(buffers)) {
            asio::async_compose<Handler, void(beast::error_code, std::size_t)>(std::move(*whole),
                                                                               handler, next_);
            return;
          }
          asio::async_compose<Handler, void(beast::error_code, std::size_t)>(
              WriteOp<Buffers>{*this, buffers}, handler, next_);
        },
        token, buffers);
  }

  // Set by the server's pump before Beast writes one frame of `payload`: Beast hands a frame to
  // the stream in writes of at most 64 KiB (Asio's most per write of a composed operation), and
  // the stream sends a larger one whole instead, Beast's header and the payload from where it
  // lies in one socket write, after the bytes held. Beast's later writes of the frame find their
  // bytes sent. Only a frame whose header Beast made for exactly this payload, unmasked, is sent
  // this way; any other write goes as it is.
  void send_whole(const Payload& payload) { whole_ = payload; }
  // Called once Beast's write of the frame announced has ended, however it ended.
  void forget_whole() { whole_.reset(); }

  // Holds a whole frame framed outside Beast: it leaves with the next write that is not held,
  // in its place among the bytes held. False when it does not fit beside them.
  bool hold_frame(std::string_view head, const std::array<std::string_view, 3>& pieces) {
    std::size_t size = head.size();
    for (std::string_view piece : pieces) size += piece.size();
    if (held_.size() + size > kSharedWriteLimit) return false;
    held_ += head;
    for (std::string_view piece : pieces) held_ += piece;
    held_charge_.add(size);
    ++held_frames_;
    return true;
  }

  // Sends what is held, all of it; used before the connection is torn down.
  template <class Token>
  auto async_flush(Token&& token) {
    return asio::async_compose<Token, void(beast::error_code, std::size_t)>(
        WriteOp<asio::const_buffer>{*this, asio::const_buffer()}, token, next_);
  }
  void flush(beast::error_code& ec) {
    asio::write(next_.socket(), asio::buffer(held_), ec);
    held_.clear();
    held_frames_ = 0;
    held_charge_.reset();
  }

 private:
  // While the stream is held, keeps the bytes of a write that fits beside those held already;
  // returns how many it kept (0: none, the write goes to the socket).
  template <class Buffers>
  std::size_t hold(const Buffers& buffers) {
    const std::size_t size = asio::buffer_size(buffers);
    if (!holding_ || size == 0 || held_.size() + size > kSharedWriteLimit) return 0;
    for (const asio::const_buffer piece : beast::buffers_range_ref(buffers))
      held_.append(static_cast<const char*>(piece.data()), piece.size());
    held_charge_.add(size);
    ++held_frames_;
    return size;
  }

  // The header Beast put before the payload in `buffers`: their first buffer, when it is a whole
  // unmasked, uncompressed frame header announcing the payload's size and the payload's first
  // byte comes right after it.
  template <class Buffers>
  static std::optional<FrameHead> frame_head(const Buffers& buffers, const Payload& payload) {
    auto range = beast::buffers_range_ref(buffers);
    auto at = range.begin();
    if (at == range.end()) return std::nullopt;
    const asio::const_buffer first = *at;
    const auto* bytes = static_cast<const unsigned char*>(first.data());
    if (first.size() < 2 || (bytes[0] & 0x70) != 0 || (bytes[1] & 0x80) != 0) return std::nullopt;
    const unsigned short_length = bytes[1] & 0x7f;
    const std::size_t length_bytes = short_length == 127 ? 8 : short_length == 126 ? 2 : 0;
    if (first.size() != 2 + length_bytes) return std::nullopt;
    std::size_t length = length_bytes == 0 ? short_length : 0;
    for (std::size_t i = 0; i < length_bytes; ++i) length = (length << 8) | bytes[2 + i];
    if (length != asio::buffer_size(payload)) return std::nullopt;
    const char* start = payload_at(payload, 0);
    ++at;
    while (at != range.end() && asio::const_buffer(*at).size() == 0) ++at;
    if (at == range.end() || asio::const_buffer(*at).data() != start) return std::nullopt;
    FrameHead head;
    std::copy_n(static_cast<const char*>(first.data()), first.size(), head.bytes.begin());
    head.size = first.size();
    return head;
  }

  // Where the payload's byte at `offset` lies (nullptr past its end).
  static const char* payload_at(const Payload& payload, std::size_t offset) {
    for (const asio::const_buffer piece : payload) {
      if (offset < piece.size()) return static_cast<const char*>(piece.data()) + offset;
      offset -= piece.size();
    }
    return nullptr;
  }

  // Takes a write of Beast's whose bytes a whole frame sent already: how many of them, 0 when
  // the write is not the rest of that frame (which is then forgotten).
  template <class Buffers>
  std::size_t sent_ahead(const Buffers& buffers) {
    if (ahead_.left == 0) return 0;
    const char* first = nullptr;
    for (const asio::const_buffer piece : beast::buffers_range_ref(buffers)) {
      if (piece.size() > 0) {
        first = static_cast<const char*>(piece.data());
        break;
      }
    }
    if (first == nullptr || first != payload_at(ahead_.payload, ahead_.offset)) {
      ahead_ = {};
      return 0;
    }
    const std::size_t size = std::min(ahead_.left, asio::buffer_size(buffers));
    ahead_.offset += size;
    ahead_.left -= size;
    return size;
  }

  // Sends the bytes held, then a whole frame: Beast's header and the payload, in writes as large
  // as the socket takes. Completes Beast's first write of the frame with its size once all of it
  // went; the rest of the frame is then sent ahead of Beast's writes of it.
  struct WholeOp {
    SharedWriteStream& stream;
    FrameHead head;
    Payload payload;
    std::size_t first_write;
    enum class Step { Start, Writing } step = Step::Start;

    template <class Self>
    void operator()(Self& self, beast::error_code ec = {}, std::size_t = 0) {
      if (step == Step::Start) {
        step = Step::Writing;
        stream.take_held_for_sending();
        const std::array<asio::const_buffer, 5> frame{asio::buffer(stream.sending_),
                                                      asio::buffer(head.bytes.data(), head.size),
                                                      payload[0], payload[1], payload[2]};
        asio::async_write(stream.next_.socket(), frame, uncapped, std::move(self));
        return;
      }
      stream.sending_.clear();
      stream.sending_charge_.reset();
      if (ec) {
        self.complete(ec, 0);
        return;
      }
      const std::size_t offset = first_write - head.size;
      stream.ahead_ = Ahead{payload, offset, asio::buffer_size(payload) - offset};
      self.complete({}, first_write);
    }

    // Writes until all is sent or the socket fails, in writes as large as the kernel takes.
    static std::size_t uncapped(const beast::error_code& ec, std::size_t) {
      return ec ? 0 : std::numeric_limits<std::size_t>::max();
    }
  };

  // When Beast's write is the first of the frame announced by send_whole, the operation that sends
  // the frame whole; nothing otherwise (a pong or close frame Beast writes first leaves the
  // announcement for the frame behind it).
  template <class Buffers>
  std::optional<WholeOp> whole_frame(const Buffers& buffers) {
    if (!whole_) return std::nullopt;
    const auto head = frame_head(buffers, *whole_);
    if (!head) return std::nullopt;
    return WholeOp{*this, *head, *std::exchange(whole_, std::nullopt), asio::buffer_size(buffers)};
  }

  // Moves the bytes held to the write about to start, with their charge.
  void take_held_for_sending() {
    if (held_.empty()) return;
    ++shared_write_count;
    sending_ = std::exchange(held_, std::string());
    held_frames_ = 0;
    sending_charge_ = held_charge_.split(held_charge_.bytes());
  }

  // A write whose bytes are held. They count as written: a failure of the write that carries
  // them is the failure of that later write, which ends the pump. Completes through the
  // executor, never inside the initiating call.
  struct HeldOp {
    executor_type executor;
    std::size_t size;
    bool posted = false;

    template <class Self>
    void operator()(Self& self) {
      if (posted) {
        self.complete({}, size);
        return;
      }
      posted = true;
      asio::post(executor, std::move(self));
    }
  };

  template <class Buffers>
  struct WriteOp {
    SharedWriteStream& stream;
    Buffers buffers;
    enum class Step { Start, Writing } step = Step::Start;

    template <class Self>
    void operator()(Self& self, beast::error_code ec = {}, std::size_t written = 0) {
      switch (step) {
        case Step::Start:
          step = Step::Writing;
          if (stream.held_.empty()) {
            stream.next_.async_write_some(buffers, std::move(self));
          } else {
            stream.take_held_for_sending();
            asio::async_write(
                stream.next_,
                beast::buffers_cat(asio::const_buffer(asio::buffer(stream.sending_)), buffers),
                std::move(self));
          }
          return;
        case Step::Writing: {
          // What waited went first: only the bytes beyond it are the caller's.
          const std::size_t earlier = std::exchange(stream.sending_, std::string()).size();
          stream.sending_charge_.reset();
          self.complete(ec, written > earlier ? written - earlier : 0);
          return;
        }
      }
    }
  };

  // The rest of the frame last sent whole, past what Beast has written of it.
  struct Ahead {
    Payload payload{};
    std::size_t offset = 0;  // the payload's bytes Beast has written
    std::size_t left = 0;    // those it has still to write
  };

  beast::tcp_stream next_;
  std::optional<Payload> whole_;  // see send_whole()
  Ahead ahead_;
  bool holding_ = false;
  std::string held_;             // bytes written while held, not yet on the socket
  std::size_t held_frames_ = 0;  // the writes in held_
  std::string sending_;          // held bytes in the one write in flight
  MemoryCharge held_charge_;     // held_'s bytes, when the stream has an account
  MemoryCharge sending_charge_;  // sending_'s bytes
};

void teardown(beast::role_type role, SharedWriteStream& stream, beast::error_code& ec) {
  stream.flush(ec);
  using websocket::teardown;
  teardown(role, stream.next_layer(), ec);
}

// How long the end of a close handshake waits for the peer to close its side of the TCP
// connection; then the socket is shut down and the pump ends as it would have.
constexpr auto kPeerCloseWait = std::chrono::seconds(1);

// A close frame Beast answered while held leaves before the socket shuts. The peer's own close
// of the connection is waited for at most kPeerCloseWait: a peer that keeps its socket open after
// the close handshake does not keep the connection, and its calls, running.
template <class Handler>
void async_teardown(beast::role_type role, SharedWriteStream& stream, Handler&& handler) {
  stream.async_flush([&stream, role, handler = std::forward<Handler>(handler)](
                         beast::error_code, std::size_t) mutable {
    auto& socket = stream.next_layer().socket();
    auto bound = std::make_shared<asio::steady_timer>(socket.get_executor(), kPeerCloseWait);
    struct Wait {
      bool ended = false;
      bool given_up = false;
    };
    auto wait = std::make_shared<Wait>();
    // Beast's teardown waits for the peer's end of the stream, which a shutdown gives it.
    bound->async_wait([&socket, wait](beast::error_code ec) {
      if (ec || wait->ended) return;
      wait->given_up = true;
      beast::error_code ignored;
      socket.shutdown(tcp::socket::shutdown_both, ignored);
    });
    // The wrapper keeps what the handler is bound to: its executor and its cancellation.
    auto slot = asio::get_associated_cancellation_slot(handler);
    auto executor = asio::get_associated_executor(handler, socket.get_executor());
    auto done = [bound, wait, handler = std::move(handler)](beast::error_code ec) mutable {
      wait->ended = true;
      bound->cancel();
      handler(wait->given_up ? beast::error_code() : ec);
    };
    using websocket::async_teardown;
    async_teardown(
        role, stream.next_layer(),
        asio::bind_cancellation_slot(slot, asio::bind_executor(executor, std::move(done))));
  });
}

class Socket {
 public:
  Socket(beast::tcp_stream stream, std::size_t max_incoming)
      : ws(SharedWriteStream(std::move(stream))) {
    // The pump decides which writes share a segment; Nagle would only hold the last of them
    // for the peer's delayed acknowledgement.
    beast::error_code ignored;
    beast::get_lowest_layer(ws).socket().set_option(tcp::no_delay(true), ignored);
    ws.read_message_max(max_incoming);
    ws.auto_fragment(false);
  }
  websocket::stream<SharedWriteStream> ws;
  // The server's side of the connection, whose frames go out unmasked.
  bool server = false;
};

void SocketDeleter::operator()(Socket* socket) const noexcept {
  delete socket;
}

namespace {

constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);

// Bytes of received texts the RPC side may have to take before the socket is read again.
constexpr std::size_t kMaxIncomingBacklog = kMaxIncomingMessage;

// Only the peer's close frame ends the reading quietly (or the pump's own cancellation); an
// end of stream or a reset without one is a lost connection.
bool is_quiet_read_end(const boost::system::error_code& ec) {
  return ec == websocket::error::closed || ec == asio::error::operation_aborted;
}

std::optional<std::string_view> header(const http::request<http::string_body>& request,
                                       http::field field) {
  auto found = request.find(field);
  if (found == request.end()) return std::nullopt;
  return std::string_view(found->value().data(), found->value().size());
}

asio::awaitable<void> refuse(beast::tcp_stream& stream, const HandshakeRefusal& refusal) {
  http::response<http::string_body> response;
  response.version(11);
  response.result(refusal.status);
  response.body() = refusal.body;
  response.prepare_payload();
  co_await http::async_write(stream, response, kTuple);
  beast::error_code ignored;
  stream.socket().shutdown(tcp::socket::shutdown_both, ignored);
}

// The dynamic buffer a message is read into. Its whole capacity is what is charged. It grows by
// pieces that stay where they are, so that what it has read is never moved while it grows; a
// message read into more than one piece is joined once, into a text of exactly its size, when
// it is taken. Room for bytes the frame being read has announced and not yet brought is room
// they will fill, so up to them its capacity doubles, and it holds no room past the message's
// end. Beyond what is announced (a message in small frames) it grows by doubling up to
// kGrowthStep, then by that step, so that the room it holds beyond what it has read stays under
// a step.
class TextBuffer {
 public:
  using const_buffers_type = boost::container::small_vector<asio::const_buffer, 4>;
  using mutable_buffers_type = boost::container::small_vector<asio::mutable_buffer, 2>;

  std::size_t size() const { return size_; }
  std::size_t max_size() const { return std::string().max_size(); }
  std::size_t capacity() const { return capacity_; }
  const_buffers_type data() const {
    const_buffers_type read;
    std::size_t left = size_;
    for (const std::string& piece : pieces_) {
      if (left == 0) break;
      const std::size_t n = std::min(left, piece.size());
      read.emplace_back(piece.data(), n);
      left -= n;
    }
    return read;
  }
  // The bytes of the frame being read that have not arrived yet (0: none known).
  void expect(std::size_t announced) { announced_ = announced; }
  mutable_buffers_type prepare(std::size_t n) {
    if (n > max_size() - size_) throw std::length_error("websocket message too long");
    if (const std::size_t grown = growth_for(n); grown > 0) add_piece(grown);
    mutable_buffers_type room;
    std::size_t left = n;
    std::size_t used = used_;
    for (std::size_t i = at_; i < pieces_.size() && left > 0; ++i, used = 0) {
      const std::size_t take = std::min(left, pieces_[i].size() - used);
      if (take > 0) room.emplace_back(pieces_[i].data() + used, take);
      left -= take;
    }
    return room;
  }
  // How much the capacity grows to make room for `n` more bytes.
  std::size_t growth_for(std::size_t n) const {
    if (capacity_ - size_ >= n) return 0;
    std::size_t want = std::max(size_ + n, std::min(2 * capacity_, capacity_ + kGrowthStep));
    if (announced_ > n) want = std::max(want, std::min(2 * capacity_, size_ + announced_));
    return want - capacity_;
  }
  void commit(std::size_t n) {
    n = std::min(n, capacity_ - size_);
    size_ += n;
    while (n > 0) {
      const std::size_t take = std::min(n, pieces_[at_].size() - used_);
      used_ += take;
      n -= take;
      if (used_ == pieces_[at_].size()) next_piece();
    }
  }
  void consume(std::size_t n) {
    n = std::min(n, size_);
    if (n == 0) return;
    std::string rest = take();
    rest.erase(0, n);
    if (rest.empty()) return;
    size_ = rest.size();
    capacity_ = rest.size();
    used_ = rest.size();
    pieces_.push_back(std::move(rest));
  }
  // The text read so far; the buffer is empty afterwards. Room of more than a piece is given
  // back, so that a queued text holds about what it is charged (its size).
  std::string take() {
    std::string text;
    if (pieces_.size() == 1) {
      text = std::move(pieces_.front());
      text.resize(size_);
      if (text.capacity() - size_ > kReadPiece) {
        text.shrink_to_fit();
        ++copy_count;
      }
    } else if (pieces_.size() > 1) {
      text = joined();
    }
    pieces_.clear();
    size_ = capacity_ = at_ = used_ = 0;
    return text;
  }

 private:
  // Adds a piece of exactly `n` bytes of room, charged as it is allocated: a string is given at
  // least what it asks for, and its room is written by the socket before anything reads it.
  void add_piece(std::size_t n) {
    std::string piece;
    piece.reserve(n);
    piece.resize_and_overwrite(n, [n](char*, std::size_t) { return n; });
    pieces_.push_back(std::move(piece));
    capacity_ += n;
    if (at_ < pieces_.size() - 1 && used_ == pieces_[at_].size()) next_piece();
  }
  // Moves the write position to the start of the piece after the current one.
  void next_piece() {
    if (at_ + 1 >= pieces_.size()) return;
    ++at_;
    used_ = 0;
  }
  // The bytes read, copied once out of the pieces into a text of their size.
  std::string joined() {
    const std::size_t size = size_;
    std::string text;
    text.reserve(size);
    text.resize_and_overwrite(size, [this, size](char* out, std::size_t) {
      std::size_t at = 0;
      for (std::string& piece : pieces_) {
        const std::size_t part = std::min(size - at, piece.size());
        std::memcpy(out + at, piece.data(), part);
        at += part;
        std::string().swap(piece);
      }
      return size;
    });
    ++copy_count;
    return text;
  }

  std::vector<std::string> pieces_;  // the bytes read, then room prepared for more, in order
  std::size_t capacity_ = 0;         // the pieces' bytes together
  std::size_t size_ = 0;             // how many of them are read
  std::size_t at_ = 0;               // the piece the next byte read goes to
  std::size_t used_ = 0;             // how many of that piece's bytes are read
  std::size_t announced_ = 0;        // see expect()
};

asio::awaitable<std::optional<PumpFailure>> read_loop(
    Socket& socket, TextSender& incoming, const std::shared_ptr<MemoryAccount>& account) {
  MemoryCharge reading(account, 0);
  for (;;) {
    // Texts the RPC side has not taken yet hold the socket's reading: a peer that sends faster
    // than its calls are taken in waits in TCP, not in the engine's memory.
    if (!incoming.backlog_below(kTextQueueCapacity, kMaxIncomingBacklog))
      co_await incoming.wait_backlog_below(kTextQueueCapacity, kMaxIncomingBacklog);
    TextBuffer buffer;
    do {
      // What the buffer holds is its capacity, read or not: the room for the next piece is
      // made and charged once the budget allows it, before the read.
      // What the frame being read still brings, once its header is read: the bytes of the last
      // frame exactly, at least those of another; a piece before a message's first read.
      const std::size_t announced = socket.ws.read_size_hint(kReadPiece);
      const std::size_t piece = std::min(kReadPiece, announced);
      buffer.expect(announced);
      if (account && !account->may_read(buffer.growth_for(piece)))
        co_await account->wait_for_room(reading.bytes(), buffer.growth_for(piece));
      buffer.prepare(piece);
      reading.add(buffer.capacity() - reading.bytes());
      auto [ec, n] = co_await socket.ws.async_read_some(buffer, piece, kTuple);
      if (buffer.capacity() > reading.bytes()) reading.add(buffer.capacity() - reading.bytes());
      if (ec) {
        if (is_quiet_read_end(ec)) co_return std::nullopt;
        co_return PumpFailure{PumpFailure::Step::Reading, ec};
      }
    } while (!socket.ws.is_message_done());
    // The queue charges the text from here on.
    reading.reset();
    if (!socket.ws.got_text()) continue;  // binary messages are ignored
    std::string text = buffer.take();
    if (incoming.try_send(text)) continue;
    if (!co_await incoming.send(std::move(text))) co_return std::nullopt;
  }
}

// Frames no larger than one write of Beast's go as Beast writes them.
constexpr std::size_t kWholeFrameFrom = 64 * 1024;

// A server frame of more than kWholeFrameFrom leaves in one socket write (a client masks its
// frames into Beast's own buffer).
void send_whole(Socket& socket, const SharedWriteStream::Payload& payload) {
  if (socket.server && asio::buffer_size(payload) > kWholeFrameFrom)
    socket.ws.next_layer().send_whole(payload);
}

// A fragment's buffers (a prefix of the text's three pieces) as a payload.
template <class Buffers>
SharedWriteStream::Payload payload_of(const Buffers& buffers) {
  SharedWriteStream::Payload payload{};
  std::size_t i = 0;
  for (const asio::const_buffer piece : beast::buffers_range_ref(buffers)) {
    if (i < payload.size()) payload[i++] = piece;
  }
  return payload;
}

// Sends the text's pieces as one message, straight from where they lie: a shared item is
// not copied for the socket.
asio::awaitable<std::optional<PumpFailure>> send_text(Socket& socket, const WireText& text) {
  socket.ws.text(true);
  const auto pieces = text.pieces();
  const std::array<asio::const_buffer, 3> buffers{asio::buffer(pieces[0]), asio::buffer(pieces[1]),
                                                  asio::buffer(pieces[2])};
  const std::size_t total = text.size();
  if (total <= kMaxUnfragmentedText) {
    send_whole(socket, buffers);
    auto [ec, n] = co_await socket.ws.async_write(buffers, kTuple);
    socket.ws.next_layer().forget_whole();
    if (ec) co_return PumpFailure{PumpFailure::Step::Sending, ec};
    co_return std::nullopt;
  }
  beast::buffers_suffix<std::array<asio::const_buffer, 3>> rest(buffers);
  for (std::size_t offset = 0; offset < total; offset += kMaxUnfragmentedText) {
    const std::size_t size = std::min(kMaxUnfragmentedText, total - offset);
    const bool last = offset + size == total;
    const auto fragment = beast::buffers_prefix(size, rest);
    send_whole(socket, payload_of(fragment));
    auto [ec, n] = co_await socket.ws.async_write_some(last, fragment, kTuple);
    socket.ws.next_layer().forget_whole();
    if (ec) co_return PumpFailure{PumpFailure::Step::Sending, ec};
    rest.consume(size);
  }
  co_return std::nullopt;
}

// The head of a final, unmasked text frame of `size` bytes, as Beast writes it.
std::string text_frame_head(std::size_t size) {
  std::string head(1, '\x81');
  if (size < 126) {
    head += static_cast<char>(size);
    return head;
  }
  const int bytes = size < 65536 ? 2 : 8;
  head += static_cast<char>(bytes == 2 ? 126 : 127);
  for (int shift = 8 * (bytes - 1); shift >= 0; shift -= 8)
    head += static_cast<char>((size >> shift) & 0xff);
  return head;
}

// How many turns of the executor a text may wait for others queued behind it.
constexpr int kJoinTurns = 4;

// Lets the work that is ready on the executor run before a text is written, as long as it
// queues more texts: calls that arrived together are answered in the same turns, and their
// replies then share one socket write. A text alone waits one turn.
asio::awaitable<void> let_ready_answers_join(WireReceiver& outgoing) {
  auto executor = co_await asio::this_coro::executor;
  std::size_t queued = outgoing.queued();
  for (int turn = 0; turn < kJoinTurns; ++turn) {
    co_await asio::post(executor, asio::use_awaitable);
    if (outgoing.queued() == queued) co_return;
    queued = outgoing.queued();
  }
}

asio::awaitable<std::optional<PumpFailure>> write_loop(
    Socket& socket, WireReceiver& outgoing, const std::shared_ptr<MemoryAccount>& account) {
  for (;;) {
    auto text = outgoing.try_receive();
    if (!text) text = co_await outgoing.receive();
    // Taken out of the queue, the answer is charged here until the socket has it.
    const MemoryCharge sending(account, text ? text->size() : 0, Flow::Out);
    if (!text) {
      // Every sender is gone: say goodbye without code or reason, whatever comes of it.
      const websocket::close_reason no_reason;
      co_await socket.ws.async_close(no_reason, kTuple);
      co_return std::nullopt;
    }
    if (outgoing.queued() == 0 && text->size() <= kSharedWriteLimit)
      co_await let_ready_answers_join(outgoing);
    // A reply with more ready behind it waits in the stream for them; the last one ready goes
    // at once, so one call alone is answered as soon as its reply is queued.
    const bool more = outgoing.queued() > 0 && text->size() <= kSharedWriteLimit &&
                      socket.ws.next_layer().held_frames() + 1 < kSharedWriteMessages;
    // The server frames such a reply itself, straight into the stream: the same bytes Beast
    // would write, without an operation of its own per message. Only whole messages are
    // framed here, between the pump's own writes, so they never split another message.
    if (more && socket.server && socket.ws.is_open() &&
        socket.ws.next_layer().hold_frame(text_frame_head(text->size()), text->pieces()))
      continue;
    socket.ws.next_layer().hold(more);
    auto failure = co_await send_text(socket, *text);
    socket.ws.next_layer().hold(false);
    if (failure) co_return failure;
  }
}

}  // namespace

std::string to_string(const AcceptFailure& failure) {
  if (failure.step == AcceptFailure::Step::Refused)
    return "HTTP error: " + std::to_string(failure.status);
  return failure.code.message();
}

std::string to_string(const DialFailure& failure) {
  if (failure.kind == DialFailure::Kind::MalformedToken) return "malformed token";
  if (failure.code == beast::error::timeout) return "timed out dialing " + failure.url;
  return failure.code.message();
}

std::string to_string(const PumpFailure& failure) {
  const char* step = failure.step == PumpFailure::Step::Reading ? "reading the socket failed: "
                                                                : "sending to the socket failed: ";
  return step + failure.code.message();
}

asio::awaitable<std::expected<SocketPtr, AcceptFailure>> accept(
    tcp::socket tcp, Admission admit, std::chrono::steady_clock::time_point deadline) {
  beast::tcp_stream stream(std::move(tcp));
  // One deadline for the request, the refusal or the upgrade answer: a peer that sends its
  // headers a byte at a time holds the socket no longer than one that sends nothing.
  stream.expires_at(deadline);
  beast::flat_buffer buffer;
  http::request<http::string_body> request;
  auto [read_ec, n] = co_await http::async_read(stream, buffer, request, kTuple);
  if (read_ec)
    co_return std::unexpected(AcceptFailure{AcceptFailure::Step::ReadingRequest, read_ec});
  const UpgradeHeaders headers{header(request, http::field::origin),
                               header(request, http::field::authorization)};
  if (auto refusal = admit(headers)) {
    co_await refuse(stream, *refusal);
    co_return std::unexpected(AcceptFailure{AcceptFailure::Step::Refused, {}, refusal->status});
  }
  SocketPtr socket(new Socket(std::move(stream), kMaxIncomingMessage));
  socket->server = true;
  auto [accept_ec] = co_await socket->ws.async_accept(request, kTuple);
  if (accept_ec)
    co_return std::unexpected(AcceptFailure{AcceptFailure::Step::Upgrading, accept_ec});
  beast::get_lowest_layer(socket->ws).expires_never();
  co_return socket;
}

asio::awaitable<std::expected<SocketPtr, boost::system::error_code>> connect(std::string host,
                                                                             std::uint16_t port,
                                                                             std::string token) {
  auto connecting = connect_cloexec(host, std::to_string(port));
  auto connected = co_await std::move(connecting);
  if (!connected) co_return std::unexpected(connected.error());

  SocketPtr socket(new Socket(beast::tcp_stream(std::move(*connected)), kMaxIncomingAnswer));
  socket->ws.set_option(
      websocket::stream_base::decorator([token](websocket::request_type& request) {
        request.set(http::field::authorization, "bearer " + token);
      }));
  const std::string host_header = host + ":" + std::to_string(port);
  auto [handshake_ec] = co_await socket->ws.async_handshake(host_header, "/", kTuple);
  if (handshake_ec) co_return std::unexpected(handshake_ec);
  co_return socket;
}

namespace {

asio::awaitable<std::expected<SocketPtr, DialFailure>> dial_unbounded(
    std::string host, std::uint16_t port, std::optional<std::string> token,
    std::chrono::steady_clock::duration limit) {
  using Kind = DialFailure::Kind;
  const std::string host_header = host + ":" + std::to_string(port);
  const std::string url = "ws://" + host_header;
  auto connecting = connect_cloexec(host, std::to_string(port));
  auto connected = co_await std::move(connecting);
  if (!connected) co_return std::unexpected(DialFailure{Kind::Transport, connected.error(), url});

  SocketPtr socket(new Socket(beast::tcp_stream(std::move(*connected)), kMaxIncomingAnswer));
  // Backs up the caller's deadline should the handshake not honour cancellation.
  beast::get_lowest_layer(socket->ws).expires_after(limit);
  socket->ws.set_option(
      websocket::stream_base::decorator([token](websocket::request_type& request) {
        if (token) request.set(http::field::authorization, "Bearer " + *token);
      }));
  websocket::response_type response;
  auto [handshake_ec] = co_await socket->ws.async_handshake(response, host_header, "/", kTuple);
  if (handshake_ec) {
    const bool refused =
        handshake_ec != beast::error::timeout && response.result() == http::status::unauthorized;
    co_return std::unexpected(
        DialFailure{refused ? Kind::TokenRejected : Kind::Transport, handshake_ec, url});
  }
  beast::get_lowest_layer(socket->ws).expires_never();
  co_return socket;
}

}  // namespace

asio::awaitable<std::expected<SocketPtr, DialFailure>> dial(
    std::string host, std::uint16_t port, std::optional<std::string> token,
    std::chrono::steady_clock::duration limit) {
  const std::string url = "ws://" + host + ":" + std::to_string(port);
  if (token && !util::valid_header_value("Bearer " + *token))
    co_return std::unexpected(DialFailure{DialFailure::Kind::MalformedToken, {}, url});
  asio::steady_timer deadline(co_await asio::this_coro::executor, limit);
  auto outcome = co_await (dial_unbounded(host, port, std::move(token), limit) ||
                           deadline.async_wait(asio::use_awaitable));
  if (outcome.index() == 1)
    co_return std::unexpected(
        DialFailure{DialFailure::Kind::Transport, beast::error::timeout, url});
  co_return std::move(std::get<0>(outcome));
}

asio::awaitable<std::optional<PumpFailure>> pump(SocketPtr socket, WireReceiver outgoing,
                                                 TextSender incoming,
                                                 std::shared_ptr<MemoryAccount> account) {
  socket->ws.next_layer().charge_to(account);
  auto ended =
      co_await (read_loop(*socket, incoming, account) || write_loop(*socket, outgoing, account));
  std::optional<PumpFailure> reason = std::visit([](auto& r) { return std::move(r); }, ended);
  outgoing.reset();
  incoming.reset();
  beast::get_lowest_layer(socket->ws).close();
  co_return reason;
}

std::size_t shared_writes() {
  return shared_write_count.load();
}

std::size_t read_buffer_copies() {
  return copy_count.load();
}

}  // namespace rovedizi::rpc::ws

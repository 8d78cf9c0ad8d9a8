#pragma once

// The preview stream multiplexer: many ordered byte streams over one frame transport (a
// preview data channel, one message a frame). A frame is a type byte, a 4-byte big-endian
// stream id and 0 to 8,192 payload bytes. The opener names a service in OPEN (UPGRADE_OPEN for
// a WebSocket upgrade); the acceptor connects to it through its ServiceConnector and answers
// OPEN_OK, or RESET when it cannot; then DATA and CLOSE flow both ways, each direction bounded
// to 65,536 bytes in flight by CREDIT. The odd side numbers its streams 1, 3, 5, ..., the even
// side 2, 4, 6, ...; at most 64 streams at once per connection.
//
// Any protocol fault of the other side (a frame of a bad size, a bad OPEN or CREDIT, a DATA
// beyond the window, an unknown type for a known stream) ends the whole connection silently;
// users learn of it only through failing operations and closed().
//
// A MuxStream is an ordinary Asio byte stream (one end of an in-memory pipe pair whose other
// end the stream's pump relays as frames). Dropping or closing it before it has read the end of the
// stream and shut down its writing side resets the stream.
//
// Engine-thread use only: connections, streams and their tasks run on the executor given to
// new_connection.

#include <cstddef>
#include <cstdint>
#include <deque>
#include <expected>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/compose.hpp>
#include <boost/asio/generic/stream_protocol.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>

#include "preview/stop_token.h"
#include "util/async_mutex.h"
#include "util/kept_error.h"
#include "util/notifier.h"
#include "util/task_tracker.h"

namespace rovedizi::preview {

inline constexpr std::size_t kMaxFramePayload = 8192;
inline constexpr std::size_t kMinFrameSize = 5;
inline constexpr std::size_t kMaxFrameSize = 8197;
inline constexpr std::uint32_t kStreamWindow = 65536;
inline constexpr std::size_t kMaxStreams = 64;
inline constexpr std::size_t kOutgoingFrames = 64;
inline constexpr std::size_t kInboundFrames = 65538;
inline constexpr std::size_t kMaxServiceId = 128;
inline constexpr std::uint32_t kExhaustedStreamId = 4294967293u;

namespace frame {
inline constexpr std::uint8_t kOpen = 1;
inline constexpr std::uint8_t kData = 2;
inline constexpr std::uint8_t kClose = 3;
inline constexpr std::uint8_t kReset = 4;
inline constexpr std::uint8_t kUpgradeOpen = 5;
inline constexpr std::uint8_t kUpgradeData = 6;
inline constexpr std::uint8_t kUpgradeClose = 7;
inline constexpr std::uint8_t kCredit = 8;
inline constexpr std::uint8_t kOpenOk = 9;
}  // namespace frame

// The bytes of one frame.
std::string encode_frame(std::uint8_t type, std::uint32_t stream, std::string_view payload);

// Why a frame did not go or come; `to_string` writes each text.
struct TransportError {
  enum class Case {
    Io,            // the byte stream's error, as it reads
    EndInLength,   // "unexpected end of file": the stream ended inside a length
    BadFrameSize,  // "invalid preview frame size"
    EndInFrame,    // "early eof": the stream ended inside a frame
    Carrier,       // another carrier's own error (a data channel's), as it reads
  };
  Case which;
  boost::system::error_code io = {};            // Io
  std::optional<util::KeptError> carrier = {};  // Carrier
};
std::string to_string(const TransportError& error);

// One frame per call each way; the end of the underlying channel is an error.
class FrameTransport {
 public:
  virtual ~FrameTransport() = default;
  virtual boost::asio::awaitable<std::expected<void, TransportError>> send(std::string frame) = 0;
  virtual boost::asio::awaitable<std::expected<std::string, TransportError>> recv() = 0;
};

// Frames on a byte stream (the engine's local pair of connections): each frame behind its size
// as 4 bytes big-endian, 5 to 8,197. Reading and writing each hold a lock of their own, so the
// frames of concurrent callers arrive whole, one after the other. The reader takes what the
// stream has ready, up to 64 KiB at a time, and hands out the frames in it one per call, so a
// run of small frames costs one read rather than two each. Dropping the transport closes the
// stream.
class ByteStreamTransport : public FrameTransport {
 public:
  using Socket = boost::asio::generic::stream_protocol::socket;
  explicit ByteStreamTransport(Socket socket);
  ~ByteStreamTransport() override;
  boost::asio::awaitable<std::expected<void, TransportError>> send(std::string frame) override;
  boost::asio::awaitable<std::expected<std::string, TransportError>> recv() override;

 private:
  // Reads until `count` bytes are buffered; the read's error otherwise (eof at the end).
  boost::asio::awaitable<boost::system::error_code> fill(std::size_t count);

  Socket socket_;
  util::AsyncMutex reading_;
  util::AsyncMutex writing_;
  // Bytes read and not yet handed out: [begin_, end_) of in_. Under reading_.
  std::vector<char> in_;
  std::size_t begin_ = 0;
  std::size_t end_ = 0;
};

// Reaches the local service a stream names. `device` is the device the stream came from, when
// known; only sign-in targets look at it. The error is the implementer's own.
class ServiceConnector {
 public:
  using Socket = boost::asio::ip::tcp::socket;
  virtual ~ServiceConnector() = default;
  virtual boost::asio::awaitable<std::expected<Socket, util::KeptError>> connect_for_device(
      std::optional<std::string> device, std::string service) = 0;
  boost::asio::awaitable<std::expected<Socket, util::KeptError>> connect(std::string service) {
    return connect_for_device(std::nullopt, std::move(service));
  }
};

// Why a stream did not open; `to_string` writes each text.
struct StreamError {
  enum class Case {
    BadServiceId,      // "invalid preview service id"
    IdsExhausted,      // "preview stream ids exhausted"
    StreamLimit,       // "preview stream limit reached"
    ConnectionClosed,  // "preview connection closed"
    Unavailable,       // "preview service unavailable": the other side refused it (RESET)
    TimedOut,          // "deadline has elapsed": no answer within the limit
    ChannelClosed,     // "channel closed": the connection ended before the answer
    NoPipe,            // the local socket pair's system error, as it reads
    Link,              // the link's own error (the peer hub's), as it reads
  };
  Case which;
  std::error_code pipe = {};                 // NoPipe: the system's error
  std::optional<util::KeptError> link = {};  // Link
};
std::string to_string(const StreamError& error);

// One end of a stream's in-memory pipe pair: what one end writes the other reads, at most
// kStreamWindow bytes buffered each way. An Asio byte stream as a socket of a connected pair
// is, without a system call: a read meets the end of the stream once the other end has shut
// down its sending side or closed and every byte it sent has been read; a write after the
// other end closed, or after this end shut its sending side, fails with broken_pipe; close()
// ends this end's pending operations with operation_aborted. Operations that can complete at
// once still complete through the executor, never inside the call.
class PipeEnd {
 public:
  using executor_type = boost::asio::any_io_executor;

  // Two connected ends.
  static std::pair<PipeEnd, PipeEnd> pair(const executor_type& executor);

  PipeEnd() = default;
  PipeEnd(PipeEnd&& other) noexcept = default;
  PipeEnd& operator=(PipeEnd&& other) noexcept {
    if (this != &other) {
      end_close();
      end_ = std::move(other.end_);
      executor_ = std::move(other.executor_);
    }
    return *this;
  }
  ~PipeEnd() { end_close(); }

  executor_type get_executor() const { return executor_; }
  bool is_open() const { return end_ && !end_->closed; }

  template <class MutableBuffers, class Token>
  auto async_read_some(const MutableBuffers& buffers, Token&& token) {
    return boost::asio::async_compose<Token, void(boost::system::error_code, std::size_t)>(
        ReadOp<MutableBuffers>{end_, {buffers}, false, std::nullopt}, token, executor_);
  }
  template <class ConstBuffers, class Token>
  auto async_write_some(const ConstBuffers& buffers, Token&& token) {
    return boost::asio::async_compose<Token, void(boost::system::error_code, std::size_t)>(
        WriteOp<ConstBuffers>{end_, {buffers}, false, std::nullopt}, token, executor_);
  }

  void shutdown(boost::asio::socket_base::shutdown_type what, boost::system::error_code& error);
  void close(boost::system::error_code& error) {
    error = {};
    end_close();
  }

 private:
  // One direction: the bytes written and not yet read.
  struct Direction {
    explicit Direction(const executor_type& executor);
    std::string bytes;
    std::size_t begin = 0;     // bytes before it have been read
    bool writer_done = false;  // nothing more will be written
    bool reader_gone = false;  // nothing more will be read
    // Never expire: cancelling one wakes the reader or the writer waiting on it.
    boost::asio::steady_timer readable;
    boost::asio::steady_timer writable;
    std::size_t size() const { return bytes.size() - begin; }
  };
  struct End {
    std::shared_ptr<Direction> in;
    std::shared_ptr<Direction> out;
    bool closed = false;
  };
  // What an operation yields once it is decided; nothing while it must wait.
  struct Outcome {
    boost::system::error_code error;
    std::size_t size = 0;
  };
  // How much of `wanted` bytes a read takes now, or why none; nothing: it must wait. A read
  // of n bytes copies them out and then calls consumed(n).
  static std::optional<Outcome> can_read(End& end, std::size_t wanted);
  static void consumed(End& end, std::size_t size);
  // How much of `offered` bytes a write takes now, or why none; nothing: it must wait. A write
  // of n bytes has had room for them made at `at` in the outgoing bytes, to copy them into.
  static std::optional<Outcome> can_write(End& end, std::size_t offered, std::size_t& at);

  // Runs `decide` until it yields an outcome, waiting on `timer` in between; an outcome
  // decided at the first try is handed over through the executor. A cancelled wait ends the
  // operation with operation_aborted.
  template <class Decide>
  struct Op {
    std::shared_ptr<End> end;
    Decide decide;
    bool started = false;
    std::optional<Outcome> outcome;
    template <class Self>
    void operator()(Self& self, boost::system::error_code = {}) {
      if (outcome) {
        self.complete(outcome->error, outcome->size);
        return;
      }
      const bool first = !started;
      started = true;
      if (!first && self.cancelled() != boost::asio::cancellation_type::none) {
        self.complete(boost::asio::error::operation_aborted, 0);
        return;
      }
      outcome = decide(*end);
      if (outcome && !first) {
        self.complete(outcome->error, outcome->size);
        return;
      }
      if (outcome) {
        boost::asio::post(std::move(self));
        return;
      }
      decide.timer(*end).async_wait(std::move(self));
    }
  };
  template <class Buffers>
  struct ReadDecide {
    Buffers buffers;
    std::optional<Outcome> operator()(End& end) {
      auto decided = can_read(end, boost::asio::buffer_size(buffers));
      if (decided && decided->size > 0) {
        boost::asio::buffer_copy(
            buffers, boost::asio::buffer(end.in->bytes.data() + end.in->begin, decided->size));
        consumed(end, decided->size);
      }
      return decided;
    }
    boost::asio::steady_timer& timer(End& end) { return end.in->readable; }
  };
  template <class Buffers>
  struct WriteDecide {
    Buffers buffers;
    std::optional<Outcome> operator()(End& end) {
      std::size_t at = 0;
      auto decided = can_write(end, boost::asio::buffer_size(buffers), at);
      if (decided && decided->size > 0)
        boost::asio::buffer_copy(boost::asio::buffer(end.out->bytes.data() + at, decided->size),
                                 buffers);
      return decided;
    }
    boost::asio::steady_timer& timer(End& end) { return end.out->writable; }
  };
  template <class Buffers>
  using ReadOp = Op<ReadDecide<Buffers>>;
  template <class Buffers>
  using WriteOp = Op<WriteDecide<Buffers>>;

  void end_close();

  std::shared_ptr<End> end_;
  executor_type executor_;
};

class MuxStream {
 public:
  using Socket = boost::asio::generic::stream_protocol::socket;
  using executor_type = Socket::executor_type;

  // What the stream's pump shares with the user's end.
  struct Ends {
    StopToken token;
    bool read_ended = false;  // a read met the end of the stream
    bool write_shut = false;  // the user shut down its writing side
  };

  // `ends` empty: a plain socket that resets nothing when dropped (tests, other transports).
  explicit MuxStream(Socket socket, std::shared_ptr<Ends> ends = nullptr)
      : socket_(std::move(socket)), ends_(std::move(ends)) {}
  // A multiplexed stream: the user's end of its pipe pair.
  MuxStream(PipeEnd pipe, std::shared_ptr<Ends> ends)
      : pipe_(std::move(pipe)), ends_(std::move(ends)) {}
  MuxStream(MuxStream&& other) noexcept = default;
  MuxStream& operator=(MuxStream&& other) noexcept {
    if (this != &other) {
      release();
      socket_ = std::move(other.socket_);
      pipe_ = std::move(other.pipe_);
      ends_ = std::move(other.ends_);
    }
    return *this;
  }
  ~MuxStream() { release(); }

  executor_type get_executor() { return socket_ ? socket_->get_executor() : pipe_.get_executor(); }
  bool is_open() const { return socket_ ? socket_->is_open() : pipe_.is_open(); }

  template <class MutableBuffers, class Token>
  auto async_read_some(const MutableBuffers& buffers, Token&& token) {
    return boost::asio::async_compose<Token, void(boost::system::error_code, std::size_t)>(
        Op<MutableBuffers, true>{*this, ends_, buffers, false}, token, get_executor());
  }
  template <class ConstBuffers, class Token>
  auto async_write_some(const ConstBuffers& buffers, Token&& token) {
    return boost::asio::async_compose<Token, void(boost::system::error_code, std::size_t)>(
        Op<ConstBuffers, false>{*this, nullptr, buffers, false}, token, get_executor());
  }

  void shutdown(boost::asio::socket_base::shutdown_type what, boost::system::error_code& error) {
    if (ends_ && what != boost::asio::socket_base::shutdown_receive) ends_->write_shut = true;
    if (socket_)
      socket_->shutdown(what, error);
    else
      pipe_.shutdown(what, error);
  }
  // As dropping: resets the stream unless both of its directions ended cleanly.
  void close(boost::system::error_code& error) {
    release();
    if (socket_)
      socket_->close(error);
    else
      pipe_.close(error);
  }

 private:
  // Hands a read or a write to whichever end the stream has; a read that meets the end of the
  // stream with room offered marks it read to its end.
  template <class Buffers, bool kRead>
  struct Op {
    MuxStream& stream;
    std::shared_ptr<Ends> ends;  // reads only
    Buffers buffers;
    bool started = false;
    template <class Self>
    void operator()(Self& self, boost::system::error_code error = {}, std::size_t size = 0) {
      if (!started) {
        started = true;
        auto start = [&](auto& end) {
          if constexpr (kRead)
            end.async_read_some(buffers, std::move(self));
          else
            end.async_write_some(buffers, std::move(self));
        };
        if (stream.socket_)
          start(*stream.socket_);
        else
          start(stream.pipe_);
        return;
      }
      if (kRead && error == boost::asio::error::eof && ends &&
          boost::asio::buffer_size(buffers) > 0)
        ends->read_ended = true;
      self.complete(error, size);
    }
  };

  void release() {
    if (auto ends = std::exchange(ends_, nullptr); ends && !(ends->read_ended && ends->write_shut))
      ends->token.stop();
  }

  std::optional<Socket> socket_;
  PipeEnd pipe_;
  std::shared_ptr<Ends> ends_;
};

class MuxConnection : public std::enable_shared_from_this<MuxConnection> {
 public:
  // Use new_connection.
  MuxConnection(boost::asio::any_io_executor executor, std::shared_ptr<FrameTransport> transport,
                std::shared_ptr<ServiceConnector> connector, bool odd, StopToken token);
  ~MuxConnection();
  MuxConnection(const MuxConnection&) = delete;
  MuxConnection& operator=(const MuxConnection&) = delete;

  // Opens a stream to `service` on the other side: OPEN, then up to 10 seconds for OPEN_OK.
  boost::asio::awaitable<std::expected<MuxStream, StreamError>> open_stream(std::string service,
                                                                            bool upgrade);

  // Returns once the connection has ended (at once if it has).
  boost::asio::awaitable<void> closed() const;
  bool ended() const { return token_.stopped(); }
  const StopToken& token() const { return token_; }
  std::size_t stream_count() const { return streams_.size(); }

  // For tests: the next stream id this side would take.
  void set_next_stream_id(std::uint32_t id) { next_id_ = id; }

 private:
  friend std::shared_ptr<MuxConnection> new_connection(boost::asio::any_io_executor,
                                                       std::shared_ptr<FrameTransport>,
                                                       std::shared_ptr<ServiceConnector>, bool,
                                                       StopToken);
  struct Entry;
  struct Frame {
    std::uint8_t type = 0;
    std::uint32_t stream = 0;
    std::string payload;
  };
  struct Registered;

  std::expected<Registered, StreamError> register_stream(std::uint32_t id, bool upgrade);
  boost::asio::awaitable<std::expected<void, StreamError>> send_frame(std::uint8_t type,
                                                                      std::uint32_t stream,
                                                                      std::string payload);
  static boost::asio::awaitable<void> write_frames(std::shared_ptr<MuxConnection> self);
  static boost::asio::awaitable<void> read_frames(std::shared_ptr<MuxConnection> self);
  boost::asio::awaitable<void> write_loop();
  boost::asio::awaitable<void> read_loop();
  static boost::asio::awaitable<void> run_stream(std::shared_ptr<MuxConnection> self,
                                                 std::shared_ptr<Entry> entry, PipeEnd pump,
                                                 std::uint32_t id, bool upgrade);
  static boost::asio::awaitable<void> serve_stream(std::shared_ptr<MuxConnection> self,
                                                   std::shared_ptr<ServiceConnector> connector,
                                                   std::string service, MuxStream stream,
                                                   std::shared_ptr<Entry> entry, std::uint32_t id);
  void finish();

  boost::asio::any_io_executor executor_;
  std::shared_ptr<FrameTransport> transport_;
  std::shared_ptr<ServiceConnector> connector_;
  const bool odd_;
  StopToken token_;
  std::deque<Frame> outgoing_;
  Wake outgoing_ready_;
  Wake outgoing_room_;
  std::map<std::uint32_t, std::shared_ptr<Entry>> streams_;
  std::uint32_t next_id_;
  // The connection's loops and stream tasks. Each holds the connection, so the tracker lives
  // until the last of them has ended.
  util::TaskTracker tasks_;
};

// Builds the connection and starts its writer, then its reader. Stopping `token` ends it. The
// handle may be dropped at once: the tasks keep the connection until it ends.
std::shared_ptr<MuxConnection> new_connection(boost::asio::any_io_executor executor,
                                              std::shared_ptr<FrameTransport> transport,
                                              std::shared_ptr<ServiceConnector> connector, bool odd,
                                              StopToken token);

// This device's own pair: two connections back to back over a local socket pair, both serving
// through `connector`. The odd end is returned: streams to this device's services are opened on
// it, so they take the same road as another device's; the even end only serves. Stopping
// `token` ends both.
std::expected<std::shared_ptr<MuxConnection>, StreamError> new_local_pair(
    boost::asio::any_io_executor executor, std::shared_ptr<ServiceConnector> connector,
    StopToken token);

// Streams to another device's services, as the proxy and the sign-in tunnels open them.
class PeerStreams {
 public:
  virtual ~PeerStreams() = default;
  virtual boost::asio::awaitable<std::expected<MuxStream, StreamError>> open_peer_stream(
      std::string device, std::string service, bool upgrade) = 0;
};

}  // namespace rovedizi::preview

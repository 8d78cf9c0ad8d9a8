#include "preview/mux.h"

#include <sys/socket.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <exception>

#include <boost/asio.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>

#include "util/as_tuple.h"
#include "util/errno_code.h"
#include "util/utf8.h"

namespace rovedizi::preview {

namespace asio = boost::asio;
using asio::experimental::awaitable_operators::operator||;
using asio::experimental::awaitable_operators::operator&&;
using boost::system::error_code;
using generic_socket = asio::generic::stream_protocol::socket;

namespace {

using util::kTuple;
constexpr std::chrono::seconds kOpenLimit{10};
constexpr std::chrono::seconds kConnectLimit{5};

std::uint32_t read_u32(std::string_view bytes) {
  return (std::uint32_t(static_cast<unsigned char>(bytes[0])) << 24) |
         (std::uint32_t(static_cast<unsigned char>(bytes[1])) << 16) |
         (std::uint32_t(static_cast<unsigned char>(bytes[2])) << 8) |
         std::uint32_t(static_cast<unsigned char>(bytes[3]));
}

std::string u32_bytes(std::uint32_t value) {
  std::string out(4, '\0');
  out[0] = static_cast<char>(value >> 24);
  out[1] = static_cast<char>(value >> 16);
  out[2] = static_cast<char>(value >> 8);
  out[3] = static_cast<char>(value);
  return out;
}

// A connected pair of local stream sockets, close-on-exec.
std::expected<std::pair<generic_socket, generic_socket>, StreamError> socket_pair(
    asio::any_io_executor executor) {
  int fds[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0)
    return std::unexpected(StreamError{StreamError::Case::NoPipe, util::last_error()});
  asio::generic::stream_protocol protocol(AF_UNIX, 0);
  return std::pair<generic_socket, generic_socket>{generic_socket(executor, protocol, fds[0]),
                                                   generic_socket(executor, protocol, fds[1])};
}

}  // namespace

PipeEnd::Direction::Direction(const executor_type& executor)
    : readable(executor, asio::steady_timer::time_point::max()),
      writable(executor, asio::steady_timer::time_point::max()) {}

std::pair<PipeEnd, PipeEnd> PipeEnd::pair(const executor_type& executor) {
  auto one_way = std::make_shared<Direction>(executor);
  auto other_way = std::make_shared<Direction>(executor);
  PipeEnd first;
  first.end_ = std::make_shared<End>(End{other_way, one_way});
  first.executor_ = executor;
  PipeEnd second;
  second.end_ = std::make_shared<End>(End{one_way, other_way});
  second.executor_ = executor;
  return {std::move(first), std::move(second)};
}

std::optional<PipeEnd::Outcome> PipeEnd::can_read(End& end, std::size_t wanted) {
  if (end.closed) return Outcome{asio::error::operation_aborted};
  if (wanted == 0) return Outcome{};
  Direction& in = *end.in;
  if (in.size() > 0) return Outcome{{}, std::min(wanted, in.size())};
  if (in.writer_done) return Outcome{asio::error::eof};
  return std::nullopt;
}

void PipeEnd::consumed(End& end, std::size_t size) {
  Direction& in = *end.in;
  in.begin += size;
  if (in.begin == in.bytes.size()) {
    in.bytes.clear();
    in.begin = 0;
  } else if (in.begin >= kStreamWindow) {
    in.bytes.erase(0, in.begin);
    in.begin = 0;
  }
  in.writable.cancel();
}

std::optional<PipeEnd::Outcome> PipeEnd::can_write(End& end, std::size_t offered, std::size_t& at) {
  if (end.closed) return Outcome{asio::error::operation_aborted};
  Direction& out = *end.out;
  if (out.reader_gone || out.writer_done) return Outcome{asio::error::broken_pipe};
  if (offered == 0) return Outcome{};
  if (out.size() >= kStreamWindow) return std::nullopt;
  const std::size_t taken = std::min(offered, kStreamWindow - out.size());
  at = out.bytes.size();
  out.bytes.resize(at + taken);
  out.readable.cancel();
  return Outcome{{}, taken};
}

void PipeEnd::shutdown(asio::socket_base::shutdown_type what, error_code& error) {
  error = {};
  if (!end_ || end_->closed) {
    error = asio::error::bad_descriptor;
    return;
  }
  if (what != asio::socket_base::shutdown_receive) {
    end_->out->writer_done = true;
    end_->out->readable.cancel();
  }
  if (what != asio::socket_base::shutdown_send) {
    end_->in->reader_gone = true;
    end_->in->bytes.clear();
    end_->in->begin = 0;
    end_->in->writable.cancel();
  }
}

void PipeEnd::end_close() {
  if (!end_ || end_->closed) return;
  End& end = *end_;
  end.closed = true;
  end.out->writer_done = true;
  end.in->reader_gone = true;
  end.in->bytes.clear();
  end.in->begin = 0;
  // Wakes the other end's reader and writer, and ends this end's own waits.
  for (Direction* direction : {end.in.get(), end.out.get()}) {
    direction->readable.cancel();
    direction->writable.cancel();
  }
}

std::string to_string(const TransportError& error) {
  using Case = TransportError::Case;
  switch (error.which) {
    case Case::Io:
      return error.io.message();
    case Case::EndInLength:
      return "unexpected end of file";
    case Case::BadFrameSize:
      return "invalid preview frame size";
    case Case::EndInFrame:
      return "early eof";
    case Case::Carrier:
      return error.carrier ? error.carrier->display() : std::string();
  }
  return {};
}

std::string to_string(const StreamError& error) {
  using Case = StreamError::Case;
  switch (error.which) {
    case Case::BadServiceId:
      return "invalid preview service id";
    case Case::IdsExhausted:
      return "preview stream ids exhausted";
    case Case::StreamLimit:
      return "preview stream limit reached";
    case Case::ConnectionClosed:
      return "preview connection closed";
    case Case::Unavailable:
      return "preview service unavailable";
    case Case::TimedOut:
      return "deadline has elapsed";
    case Case::ChannelClosed:
      return "channel closed";
    case Case::NoPipe:
      return error.pipe.message();
    case Case::Link:
      return error.link ? error.link->display() : std::string();
  }
  return {};
}

std::string encode_frame(std::uint8_t type, std::uint32_t stream, std::string_view payload) {
  std::string out;
  out.reserve(kMinFrameSize + payload.size());
  out.push_back(static_cast<char>(type));
  out += u32_bytes(stream);
  out.append(payload);
  return out;
}

ByteStreamTransport::ByteStreamTransport(Socket socket)
    : socket_(std::move(socket)),
      reading_(socket_.get_executor()),
      writing_(socket_.get_executor()) {}

ByteStreamTransport::~ByteStreamTransport() {
  error_code ignored;
  socket_.close(ignored);
}

asio::awaitable<std::expected<void, TransportError>> ByteStreamTransport::send(std::string frame) {
  auto locking = writing_.lock();
  auto guard = co_await std::move(locking);
  const std::string length = u32_bytes(static_cast<std::uint32_t>(frame.size()));
  const std::array<asio::const_buffer, 2> buffers = {asio::buffer(length), asio::buffer(frame)};
  auto [error, written] = co_await asio::async_write(socket_, buffers, kTuple);
  if (error) co_return std::unexpected(TransportError{TransportError::Case::Io, error});
  co_return std::expected<void, TransportError>{};
}

asio::awaitable<error_code> ByteStreamTransport::fill(std::size_t count) {
  constexpr std::size_t kReadChunk = 64 * 1024;
  if (end_ - begin_ >= count) co_return error_code{};
  // What is left of the last read moves to the front; the room behind it takes the next read.
  if (begin_ > 0) {
    std::memmove(in_.data(), in_.data() + begin_, end_ - begin_);
    end_ -= begin_;
    begin_ = 0;
  }
  if (in_.size() < kReadChunk) in_.resize(kReadChunk);
  while (end_ < count) {
    auto [error, size] = co_await socket_.async_read_some(
        asio::buffer(in_.data() + end_, in_.size() - end_), kTuple);
    end_ += size;
    if (end_ >= count) break;
    if (error) co_return error;
  }
  co_return error_code{};
}

asio::awaitable<std::expected<std::string, TransportError>> ByteStreamTransport::recv() {
  using Case = TransportError::Case;
  auto locking = reading_.lock();
  auto guard = co_await std::move(locking);
  auto filling = fill(4);
  const error_code length_error = co_await std::move(filling);
  if (length_error == asio::error::eof)
    co_return std::unexpected(TransportError{Case::EndInLength});
  if (length_error) co_return std::unexpected(TransportError{Case::Io, length_error});
  const std::uint32_t size = read_u32(std::string_view(in_.data() + begin_, 4));
  if (size < kMinFrameSize || size > kMaxFrameSize)
    co_return std::unexpected(TransportError{Case::BadFrameSize});
  auto refilling = fill(4 + std::size_t(size));
  const error_code frame_error = co_await std::move(refilling);
  if (frame_error == asio::error::eof) co_return std::unexpected(TransportError{Case::EndInFrame});
  if (frame_error) co_return std::unexpected(TransportError{Case::Io, frame_error});
  std::string frame(in_.data() + begin_ + 4, size);
  begin_ += 4 + size;
  co_return frame;
}

std::expected<std::shared_ptr<MuxConnection>, StreamError> new_local_pair(
    asio::any_io_executor executor, std::shared_ptr<ServiceConnector> connector, StopToken token) {
  auto pair = socket_pair(executor);
  if (!pair) return std::unexpected(pair.error());
  auto odd = new_connection(executor, std::make_shared<ByteStreamTransport>(std::move(pair->first)),
                            connector, true, token.child());
  new_connection(executor, std::make_shared<ByteStreamTransport>(std::move(pair->second)),
                 std::move(connector), false, token.child());
  return odd;
}

struct MuxConnection::Entry {
  explicit Entry(asio::any_io_executor executor)
      : inbound_ready(executor), credit_changed(executor), reply_ready(executor) {}
  std::deque<Frame> inbound;
  bool inbound_closed = false;
  Wake inbound_ready;
  std::uint32_t credit = kStreamWindow;  // send credit: bytes this side may still send
  Wake credit_changed;
  StopToken token;
  std::shared_ptr<MuxStream::Ends> ends;
  // The open-reply slot: a waiting opener, then its answer.
  bool reply_pending = false;
  std::optional<bool> reply;
  Wake reply_ready;
  std::uint64_t window = kStreamWindow;  // receive window
};

struct MuxConnection::Registered {
  MuxStream stream;
  std::shared_ptr<Entry> entry;
};

MuxConnection::MuxConnection(asio::any_io_executor executor,
                             std::shared_ptr<FrameTransport> transport,
                             std::shared_ptr<ServiceConnector> connector, bool odd, StopToken token)
    : executor_(executor),
      transport_(std::move(transport)),
      connector_(std::move(connector)),
      odd_(odd),
      token_(std::move(token)),
      outgoing_ready_(executor),
      outgoing_room_(executor),
      next_id_(odd ? 1 : 2),
      tasks_(executor) {}

MuxConnection::~MuxConnection() = default;

std::shared_ptr<MuxConnection> new_connection(asio::any_io_executor executor,
                                              std::shared_ptr<FrameTransport> transport,
                                              std::shared_ptr<ServiceConnector> connector, bool odd,
                                              StopToken token) {
  auto connection = std::make_shared<MuxConnection>(executor, std::move(transport),
                                                    std::move(connector), odd, std::move(token));
  connection->tasks_.spawn(MuxConnection::write_frames(connection), "preview mux writer");
  connection->tasks_.spawn(MuxConnection::read_frames(connection), "preview mux reader");
  return connection;
}

asio::awaitable<void> MuxConnection::closed() const {
  StopToken token = token_;
  co_await token.wait();
}

void MuxConnection::finish() {
  token_.stop();
  auto streams = std::move(streams_);
  streams_.clear();
  for (auto& [id, entry] : streams) {
    entry->token.stop();
    entry->inbound_closed = true;
    entry->inbound_ready.notify_all();
    entry->reply_pending = false;
    entry->reply_ready.notify_all();
  }
  outgoing_.clear();
  outgoing_room_.notify_all();
  transport_.reset();
  connector_.reset();
}

asio::awaitable<std::expected<void, StreamError>> MuxConnection::send_frame(std::uint8_t type,
                                                                            std::uint32_t stream,
                                                                            std::string payload) {
  for (;;) {
    if (token_.stopped())
      co_return std::unexpected(StreamError{StreamError::Case::ConnectionClosed});
    if (outgoing_.size() < kOutgoingFrames) {
      outgoing_.push_back(Frame{type, stream, std::move(payload)});
      outgoing_ready_.notify_all();
      co_return std::expected<void, StreamError>{};
    }
    StopToken token = token_;
    co_await (outgoing_room_.wait() || token.until_stopped());
    // A sender whose own task was cancelled while it waited (a stream's half at its end)
    // gives up here: its next await would throw.
    auto state = co_await asio::this_coro::cancellation_state;
    if (state.cancelled() != asio::cancellation_type::none)
      co_return std::unexpected(StreamError{StreamError::Case::ConnectionClosed});
  }
}

asio::awaitable<void> MuxConnection::write_loop() {
  auto transport = transport_;
  for (;;) {
    while (outgoing_.empty())
      if (!co_await outgoing_ready_.wait()) co_return;
    Frame next = std::move(outgoing_.front());
    outgoing_.pop_front();
    outgoing_room_.notify_all();
    std::string bytes = encode_frame(next.type, next.stream, next.payload);
    auto sending = transport->send(std::move(bytes));
    auto sent = co_await std::move(sending);
    if (!sent) co_return;
  }
}

asio::awaitable<void> MuxConnection::write_frames(std::shared_ptr<MuxConnection> self) {
  try {
    StopToken token = self->token_;
    // Never throws: `||` would wait on for the token.
    auto loop = [&self]() -> asio::awaitable<void> {
      try {
        co_await self->write_loop();
      } catch (const std::exception&) {
      }
    };
    co_await (loop() || token.until_stopped());
  } catch (const std::exception&) {
  }
  self->finish();
}

asio::awaitable<void> MuxConnection::read_frames(std::shared_ptr<MuxConnection> self) {
  try {
    StopToken token = self->token_;
    // Never throws: `||` would wait on for the token.
    auto loop = [&self]() -> asio::awaitable<void> {
      try {
        co_await self->read_loop();
      } catch (const std::exception&) {
      }
    };
    co_await (loop() || token.until_stopped());
  } catch (const std::exception&) {
  }
  self->finish();
}

std::expected<MuxConnection::Registered, StreamError> MuxConnection::register_stream(
    std::uint32_t id, bool upgrade) {
  if (streams_.size() >= kMaxStreams || streams_.contains(id))
    return std::unexpected(StreamError{StreamError::Case::StreamLimit});
  // Each pipe of a stream buffers one window.
  auto pair = PipeEnd::pair(executor_);
  auto entry = std::make_shared<Entry>(executor_);
  entry->token = token_.child();
  entry->ends = std::make_shared<MuxStream::Ends>();
  entry->ends->token = entry->token;
  streams_.emplace(id, entry);
  tasks_.spawn(run_stream(shared_from_this(), entry, std::move(pair.second), id, upgrade),
               "preview mux stream");
  return Registered{MuxStream(std::move(pair.first), entry->ends), entry};
}

asio::awaitable<void> MuxConnection::read_loop() {
  auto transport = transport_;
  auto connector = connector_;
  for (;;) {
    auto receiving = transport->recv();
    auto received = co_await std::move(receiving);
    if (!received) co_return;
    const std::string& bytes = *received;
    if (bytes.size() < kMinFrameSize || bytes.size() > kMaxFrameSize)
      co_return;  // "invalid preview frame size"
    const auto type = static_cast<std::uint8_t>(bytes[0]);
    const std::uint32_t id = read_u32(std::string_view(bytes).substr(1, 4));
    std::string payload = bytes.substr(kMinFrameSize);

    if (type == frame::kOpen || type == frame::kUpgradeOpen) {
      const bool odd_id = (id % 2) == 1;
      if (id == 0 || odd_id == odd_ || payload.empty() || payload.size() > kMaxServiceId)
        co_return;  // "invalid preview OPEN"
      if (!util::is_valid_utf8(payload)) co_return;
      auto registered = register_stream(id, type == frame::kUpgradeOpen);
      if (!registered) {
        auto refusing = send_frame(frame::kReset, id, std::string());
        auto refused = co_await std::move(refusing);
        if (!refused) co_return;
        continue;
      }
      tasks_.spawn(serve_stream(shared_from_this(), connector, std::move(payload),
                                std::move(registered->stream), registered->entry, id),
                   "preview mux service stream");
      continue;
    }

    auto found = streams_.find(id);
    if (found == streams_.end()) continue;
    std::shared_ptr<Entry> entry = found->second;
    auto deliver = [&] {
      if (entry->inbound_closed || entry->inbound.size() >= kInboundFrames) {
        entry->token.stop();
        return;
      }
      entry->inbound.push_back(Frame{type, id, std::move(payload)});
      entry->inbound_ready.notify_all();
    };
    switch (type) {
      case frame::kData:
      case frame::kUpgradeData:
        if (!payload.empty()) {
          if (entry->window < payload.size()) co_return;  // "preview receive window exceeded"
          entry->window -= payload.size();
        }
        deliver();
        break;
      case frame::kClose:
      case frame::kUpgradeClose:
        deliver();
        break;
      case frame::kReset:
        entry->token.stop();
        if (entry->reply_pending) {
          entry->reply_pending = false;
          entry->reply = false;
          entry->reply_ready.notify_all();
        }
        break;
      case frame::kCredit: {
        if (payload.size() != 4) co_return;  // "invalid preview credit"
        const std::uint32_t increment = read_u32(payload);
        if (increment == 0 || increment > kStreamWindow ||
            std::uint64_t(entry->credit) + increment > kStreamWindow)
          co_return;  // "invalid preview receive window"
        entry->credit += increment;
        entry->credit_changed.notify_all();
        break;
      }
      case frame::kOpenOk:
        if (entry->reply_pending) {
          entry->reply_pending = false;
          entry->reply = true;
          entry->reply_ready.notify_all();
        }
        break;
      default:
        co_return;  // "unknown preview frame"
    }
  }
}

asio::awaitable<void> MuxConnection::run_stream(std::shared_ptr<MuxConnection> self,
                                                std::shared_ptr<Entry> entry, PipeEnd pump,
                                                std::uint32_t id, bool upgrade) {
  const std::uint8_t data_type = upgrade ? frame::kUpgradeData : frame::kData;
  const std::uint8_t close_type = upgrade ? frame::kUpgradeClose : frame::kClose;

  // Each half says whether it finished cleanly. A failed half stops the stream's token, which
  // ends the race below and with it the other half; a half whose wait was cancelled returns at
  // once. Neither throws: every stream ends through one of these roads, most of them by a reset.
  auto send = [self, id](std::uint8_t type, std::string payload) -> asio::awaitable<bool> {
    auto sending = self->send_frame(type, id, std::move(payload));
    auto sent = co_await std::move(sending);
    co_return sent.has_value();
  };

  auto outbound = [entry, &pump, send, data_type, close_type]() -> asio::awaitable<bool> {
    std::array<char, kMaxFramePayload> buffer;
    for (;;) {
      auto [error, size] = co_await pump.async_read_some(asio::buffer(buffer), kTuple);
      if (size == 0 && error == asio::error::eof) {
        auto closing = send(close_type, std::string());
        if (co_await std::move(closing)) co_return true;
        break;
      }
      if (error) break;
      bool credited = true;
      while (credited && entry->credit < size) credited = co_await entry->credit_changed.wait();
      if (!credited) break;
      entry->credit -= static_cast<std::uint32_t>(size);
      auto sending = send(data_type, std::string(buffer.data(), size));
      if (!co_await std::move(sending)) break;
    }
    entry->token.stop();
    co_return false;
  };

  auto inbound = [entry, &pump, send]() -> asio::awaitable<bool> {
    for (;;) {
      bool woken = true;
      while (woken && entry->inbound.empty() && !entry->inbound_closed)
        woken = co_await entry->inbound_ready.wait();
      if (!woken || entry->inbound.empty()) break;
      Frame next = std::move(entry->inbound.front());
      entry->inbound.pop_front();
      if (next.type == frame::kClose || next.type == frame::kUpgradeClose) {
        error_code ignored;
        pump.shutdown(asio::socket_base::shutdown_send, ignored);
        co_return true;
      }
      // An empty DATA (never sent by this module) writes nothing and is not answered.
      if (next.payload.empty()) continue;
      auto [error, written] = co_await asio::async_write(pump, asio::buffer(next.payload), kTuple);
      if (error) break;
      entry->window += next.payload.size();
      auto crediting =
          send(frame::kCredit, u32_bytes(static_cast<std::uint32_t>(next.payload.size())));
      if (!co_await std::move(crediting)) break;
    }
    entry->token.stop();
    co_return false;
  };

  auto halves = [&outbound, &inbound]() -> asio::awaitable<bool> {
    try {
      auto [out, in] = co_await (outbound() && inbound());
      const bool both = out && in;
      co_return both;
    } catch (const std::exception&) {
      co_return false;
    }
  };
  bool clean = false;
  try {
    StopToken token = entry->token;
    auto ended = co_await (halves() || token.until_stopped());
    clean = ended.index() == 0 && std::get<0>(ended);
  } catch (const std::exception&) {
  }
  if (auto found = self->streams_.find(id); found != self->streams_.end() && found->second == entry)
    self->streams_.erase(found);
  entry->token.stop();
  entry->inbound_closed = true;
  entry->inbound.clear();
  entry->reply_pending = false;
  entry->reply_ready.notify_all();
  error_code ignored;
  pump.close(ignored);
  if (!clean) {
    try {
      auto resetting = self->send_frame(frame::kReset, id, std::string());
      co_await std::move(resetting);
    } catch (const std::exception&) {
    }
  }
}

namespace {

// Copies one direction to its end, then shuts the writing side of `to`. A failure closes both
// ends, which ends the other direction too; false then.
template <class From, class To>
asio::awaitable<bool> copy_to_end(From& from, To& to) {
  std::array<char, kMaxFramePayload> buffer;
  for (;;) {
    auto [read_error, size] = co_await from.async_read_some(asio::buffer(buffer), kTuple);
    if (size > 0) {
      auto [write_error, written] =
          co_await asio::async_write(to, asio::buffer(buffer.data(), size), kTuple);
      if (write_error) break;
    }
    if (read_error == asio::error::eof) {
      error_code ignored;
      to.shutdown(asio::socket_base::shutdown_send, ignored);
      co_return true;
    }
    if (read_error) break;
  }
  error_code ignored;
  from.close(ignored);
  to.close(ignored);
  co_return false;
}

}  // namespace

asio::awaitable<void> MuxConnection::serve_stream(std::shared_ptr<MuxConnection> self,
                                                  std::shared_ptr<ServiceConnector> connector,
                                                  std::string service, MuxStream stream,
                                                  std::shared_ptr<Entry> entry, std::uint32_t id) {
  auto serve_body = [&]() -> asio::awaitable<void> {
    asio::steady_timer limit(self->executor_, kConnectLimit);
    auto connecting = connector->connect(service);
    auto raced = co_await (std::move(connecting) || limit.async_wait(asio::use_awaitable));
    if (raced.index() != 0) co_return;
    auto connected = std::get<0>(std::move(raced));
    if (!connected) co_return;
    ServiceConnector::Socket target = std::move(*connected);
    auto answering = self->send_frame(frame::kOpenOk, id, std::string());
    auto answered = co_await std::move(answering);
    if (!answered) co_return;
    co_await (copy_to_end(stream, target) && copy_to_end(target, stream));
  };
  // Never throws: `||` would wait on for the token.
  auto body = [&]() -> asio::awaitable<void> {
    try {
      co_await serve_body();
    } catch (const std::exception&) {
    }
  };
  try {
    StopToken token = entry->token;
    co_await (body() || token.until_stopped());
  } catch (const std::exception&) {
  }
}

asio::awaitable<std::expected<MuxStream, StreamError>> MuxConnection::open_stream(
    std::string service, bool upgrade) {
  using Result = std::expected<MuxStream, StreamError>;
  using Case = StreamError::Case;
  auto refused = [](Case which) { return std::unexpected(StreamError{which}); };
  if (service.empty() || service.size() > kMaxServiceId) co_return refused(Case::BadServiceId);
  if (next_id_ >= kExhaustedStreamId) co_return refused(Case::IdsExhausted);
  const std::uint32_t id = next_id_;
  next_id_ += 2;
  auto registered = register_stream(id, upgrade);
  if (!registered) co_return Result(std::unexpect, registered.error());
  std::shared_ptr<Entry> entry = registered->entry;
  MuxStream stream = std::move(registered->stream);
  entry->reply_pending = true;
  auto opening = send_frame(upgrade ? frame::kUpgradeOpen : frame::kOpen, id, service);
  auto opened = co_await std::move(opening);
  if (!opened) co_return Result(std::unexpect, opened.error());

  auto wait_reply = [entry]() -> asio::awaitable<void> {
    while (!entry->reply && entry->reply_pending)
      if (!co_await entry->reply_ready.wait()) co_return;
  };
  asio::steady_timer limit(executor_, kOpenLimit);
  auto raced = co_await (wait_reply() || limit.async_wait(asio::use_awaitable));
  if (raced.index() == 1) co_return refused(Case::TimedOut);
  if (!entry->reply) co_return refused(Case::ChannelClosed);
  if (!*entry->reply) co_return refused(Case::Unavailable);
  co_return Result(std::move(stream));
}

}  // namespace rovedizi::preview

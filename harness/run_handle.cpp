#include "harness/run_handle.h"

#include <boost/asio.hpp>
#include <boost/asio/experimental/channel.hpp>

#include "util/channel_ops.h"
#include "util/notifier.h"

namespace rovedizi::harness {

namespace asio = boost::asio;

namespace detail {

// Each item is an event, or nothing as the end mark. When the queue was full as the sender
// went away, `ended` stands in for the end mark.
struct RunStream {
  RunStream(asio::any_io_executor executor, std::size_t capacity)
      : channel(executor, capacity), dropped(executor) {}
  asio::experimental::channel<void(boost::system::error_code, std::optional<AgentEvent>)> channel;
  bool ended = false;
  bool reader_gone = false;
  // Told once `reader_gone` is set.
  util::Notifier dropped;
  std::size_t queued = 0;
  // Every event that went into the channel.
  std::uint64_t sent = 0;
};

}  // namespace detail

RunHandle::RunHandle(std::shared_ptr<detail::RunStream> stream) : stream_(std::move(stream)) {}
RunHandle::RunHandle(RunHandle&&) noexcept = default;
// The stream a handle gives up is dropped as by its destructor, so its sender learns the
// reader left.
RunHandle& RunHandle::operator=(RunHandle&& other) noexcept {
  if (this != &other) {
    drop();
    stream_ = std::move(other.stream_);
  }
  return *this;
}

RunHandle::~RunHandle() {
  drop();
}

void RunHandle::drop() {
  if (!stream_) return;
  stream_->reader_gone = true;
  stream_->channel.close();
  stream_->dropped.notify_all();
  stream_.reset();
}

asio::awaitable<std::optional<AgentEvent>> RunHandle::next() {
  bool ended = false;
  if (auto event = try_next(ended)) co_return event;
  if (ended) co_return std::nullopt;
  auto [ec, item] = co_await stream_->channel.async_receive(asio::as_tuple(asio::use_awaitable));
  if (ec || !item) {
    stream_->ended = true;
    co_return std::nullopt;
  }
  if (stream_->queued > 0) --stream_->queued;
  co_return item;
}

std::optional<AgentEvent> RunHandle::try_next(bool& ended) {
  ended = false;
  if (auto got = util::take_waiting<std::optional<AgentEvent>>(stream_->channel)) {
    if (*got) {
      if (stream_->queued > 0) --stream_->queued;
      return std::move(*got);
    }
    stream_->ended = true;
  }
  ended = stream_->ended;
  return std::nullopt;
}

std::size_t RunHandle::size_hint() const {
  return stream_->queued;
}

SentEvents RunHandle::sent_events() const {
  return SentEvents(stream_);
}

SentEvents::SentEvents(std::shared_ptr<const detail::RunStream> stream)
    : stream_(std::move(stream)) {}

std::uint64_t SentEvents::count() const {
  return stream_->sent;
}

RunEventSender::RunEventSender(std::shared_ptr<detail::RunStream> stream)
    : stream_(std::move(stream)) {}
RunEventSender::RunEventSender(RunEventSender&&) noexcept = default;
RunEventSender& RunEventSender::operator=(RunEventSender&&) noexcept = default;

RunEventSender::~RunEventSender() {
  if (!stream_) return;
  if (!stream_->channel.try_send(boost::system::error_code{}, std::nullopt)) {
    // Full (or closed): the reader finds `ended` once it has drained the queue.
    stream_->ended = true;
  }
}

asio::awaitable<bool> RunEventSender::send(AgentEvent event) {
  if (try_send(event)) co_return true;
  if (stream_->reader_gone) co_return false;
  ++stream_->queued;
  auto [ec] = co_await stream_->channel.async_send(boost::system::error_code{},
                                                   std::optional<AgentEvent>(std::move(event)),
                                                   asio::as_tuple(asio::use_awaitable));
  if (ec) {
    --stream_->queued;
    co_return false;
  }
  ++stream_->sent;
  co_return true;
}

bool RunEventSender::try_send(AgentEvent& event) {
  if (stream_->reader_gone) return false;
  std::optional<AgentEvent> item(std::move(event));
  // A failed try leaves the item as it was: the event goes back to the caller.
  if (!stream_->channel.try_send(boost::system::error_code{}, std::move(item))) {
    event = std::move(*item);
    return false;
  }
  ++stream_->queued;
  ++stream_->sent;
  return true;
}

bool RunEventSender::reader_gone() const {
  return stream_->reader_gone;
}

asio::awaitable<void> RunEventSender::reader_dropped() const {
  // The waiter holds the stream, so its notifier outlives the wait.
  std::shared_ptr<detail::RunStream> stream = stream_;
  while (!stream->reader_gone) co_await stream->dropped.wait();
}

std::pair<RunEventSender, RunHandle> make_run_stream(asio::any_io_executor executor,
                                                     std::size_t capacity) {
  auto stream = std::make_shared<detail::RunStream>(std::move(executor), capacity);
  return {RunEventSender(stream), RunHandle(stream)};
}

}  // namespace rovedizi::harness

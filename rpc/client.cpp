#include "rpc/client.h"

#include <spdlog/spdlog.h>

#include <boost/asio/experimental/awaitable_operators.hpp>

#include <deque>
#include <map>
#include <variant>

#include "util/notifier.h"
#include "util/task_tracker.h"

namespace rovedizi::rpc::client {
namespace asio = boost::asio;
namespace json = boost::json;
using asio::experimental::awaitable_operators::operator||;

namespace detail {

// The one-shot reply slot of a plain call.
struct CallSlot {
  explicit CallSlot(asio::any_io_executor executor) : ready(std::move(executor)) {}
  std::optional<std::expected<json::value, RpcClientError>> result;
  util::Notifier ready;

  void fill(std::expected<json::value, RpcClientError> value) {
    result = std::move(value);
    ready.notify_all();
  }
};

// The item buffer of a stream, and for an awaited stream its start slot.
struct StreamState {
  struct Item {
    json::value value;
    std::size_t bytes;
  };

  StreamState(asio::any_io_executor executor, bool awaited)
      : awaiting_start(awaited), changed(std::move(executor)) {}
  std::deque<Item> items;
  std::size_t buffered_bytes = 0;
  bool ended = false;
  std::optional<RpcClientError> error;
  bool awaiting_start;
  std::optional<std::expected<void, RpcClientError>> start;
  util::Notifier changed;

  bool has_room(std::size_t bytes, const StreamBacklog& backlog) const {
    if (items.empty()) return true;
    return items.size() < backlog.items && buffered_bytes + bytes <= backlog.bytes;
  }
  void push(json::value value, std::size_t bytes) {
    items.push_back(Item{std::move(value), bytes});
    buffered_bytes += bytes;
    changed.notify_all();
  }
  json::value pop() {
    Item item = std::move(items.front());
    items.pop_front();
    buffered_bytes -= item.bytes;
    return std::move(item.value);
  }
  void end(std::optional<RpcClientError> why = std::nullopt) {
    ended = true;
    if (why && !error) error = std::move(why);
    changed.notify_all();
  }
  void signal_start(std::expected<void, RpcClientError> outcome) {
    if (!awaiting_start) return;
    awaiting_start = false;
    start = std::move(outcome);
    changed.notify_all();
  }
};

using PendingEntry = std::variant<std::shared_ptr<CallSlot>, std::shared_ptr<StreamState>>;

struct ClientState {
  ClientState(asio::any_io_executor executor, WireSender outgoing, StreamBacklog backlog,
              ServerTrust trust)
      : executor(executor),
        outgoing(std::move(outgoing)),
        backlog(backlog),
        trust(trust),
        cancels_queued(executor),
        gone_changed(executor),
        tasks(executor) {}

  asio::any_io_executor executor;
  WireSender outgoing;
  const StreamBacklog backlog;
  const ServerTrust trust;
  std::uint64_t next_id = 1;
  std::map<std::uint64_t, PendingEntry> pending;
  bool closed = false;  // the reader ended
  bool gone = false;    // the RpcClient was destroyed
  std::shared_ptr<std::optional<std::string>> close_reason =
      std::make_shared<std::optional<std::string>>();
  // Cancel frames that found the outgoing queue full, sent in order by the cancel sender.
  std::deque<std::string> cancels;
  util::Notifier cancels_queued;
  util::Notifier gone_changed;
  // The frame reader and the cancel sender; cancelled when the RpcClient goes.
  util::TaskTracker tasks;

  // Queues a cancel frame without making the caller wait: at once when there is room,
  // otherwise through the cancel sender.
  void send_cancel(std::uint64_t id) {
    ClientFrame frame;
    frame.id = id;
    frame.cancel = true;
    std::string text = write_client_frame(frame);
    if (outgoing.closed() || outgoing.try_send(text)) return;
    cancels.push_back(std::move(text));
    cancels_queued.notify_all();
  }

  void route(ReadServerFrame frame, std::size_t bytes);
  // Completes every pending call and stream with Closed.
  void fail_all();
  // The RpcClient is going away: every waiter completes.
  void shut_down();
};

void ClientState::route(ReadServerFrame frame, std::size_t bytes) {
  auto it = pending.find(frame.id);
  switch (*frame.kind) {
    case ServerFrame::Kind::Err: {
      RpcClientError error = parse_error_text(frame.error);
      if (it == pending.end()) {
        spdlog::debug("rpc: stream ended with error id={} error={}", frame.id, error.display());
        return;
      }
      PendingEntry entry = std::move(it->second);
      pending.erase(it);
      if (auto* call = std::get_if<std::shared_ptr<CallSlot>>(&entry)) {
        (*call)->fill(std::unexpected(std::move(error)));
        return;
      }
      auto& stream = std::get<std::shared_ptr<StreamState>>(entry);
      if (stream->awaiting_start) {
        stream->signal_start(std::unexpected(error));
      } else {
        spdlog::debug("rpc: stream ended with error id={} error={}", frame.id, error.display());
      }
      stream->end(std::move(error));
      return;
    }
    case ServerFrame::Kind::Ok: {
      if (it == pending.end()) return;
      if (auto* call = std::get_if<std::shared_ptr<CallSlot>>(&it->second)) {
        auto slot = *call;
        pending.erase(it);
        slot->fill(std::move(frame.value));
      } else {
        std::get<std::shared_ptr<StreamState>>(it->second)->signal_start({});
      }
      return;
    }
    case ServerFrame::Kind::Item: {
      if (it == pending.end()) return;
      auto* entry = std::get_if<std::shared_ptr<StreamState>>(&it->second);
      if (entry == nullptr) return;
      auto stream = *entry;
      stream->signal_start({});
      if (!stream->has_room(bytes, backlog)) {
        spdlog::warn("rpc: cancelling a stream whose consumer fell behind id={} items={} bytes={}",
                     frame.id, stream->items.size(), stream->buffered_bytes);
        pending.erase(it);
        stream->items.clear();
        stream->buffered_bytes = 0;
        stream->end(RpcClientError::transport(std::string(kStreamBacklogText)));
        send_cancel(frame.id);
        return;
      }
      stream->push(std::move(frame.value), bytes);
      return;
    }
    case ServerFrame::Kind::Done: {
      if (it == pending.end()) return;
      PendingEntry entry = std::move(it->second);
      pending.erase(it);
      if (auto* call = std::get_if<std::shared_ptr<CallSlot>>(&entry)) {
        (*call)->fill(std::unexpected(RpcClientError::closed()));
      } else {
        auto& stream = std::get<std::shared_ptr<StreamState>>(entry);
        stream->signal_start({});
        stream->end();
      }
      return;
    }
  }
}

void ClientState::fail_all() {
  auto entries = std::move(pending);
  pending.clear();
  for (auto& [id, entry] : entries) {
    if (auto* call = std::get_if<std::shared_ptr<CallSlot>>(&entry)) {
      (*call)->fill(std::unexpected(RpcClientError::closed()));
    } else {
      auto& stream = std::get<std::shared_ptr<StreamState>>(entry);
      stream->signal_start(std::unexpected(RpcClientError::closed()));
      stream->end(RpcClientError::closed());
    }
  }
}

void ClientState::shut_down() {
  gone = true;
  gone_changed.notify_all();
  fail_all();
  cancels.clear();
  outgoing.reset();
}

namespace {

asio::awaitable<void> read_server_frames(std::shared_ptr<ClientState> state,
                                         TextReceiver incoming) {
  for (;;) {
    auto text = incoming.try_receive();
    if (!text) text = co_await incoming.receive();
    if (!text) break;
    for (std::string_view line : frame_lines(*text)) {
      auto frame = read_server_frame(line, state->trust);
      if (!frame) {
        spdlog::warn("rpc: dropping malformed server frame error={}", to_string(frame.error()));
        continue;
      }
      if (frame->kind) state->route(std::move(*frame), line.size());
    }
  }
  state->closed = true;
  state->fail_all();
}

asio::awaitable<void> send_queued_cancels(std::shared_ptr<ClientState> state) {
  for (;;) {
    while (state->cancels.empty()) co_await state->cancels_queued.wait();
    std::string text = std::move(state->cancels.front());
    state->cancels.pop_front();
    if (!co_await state->outgoing.send(std::move(text))) co_return;
  }
}

asio::awaitable<void> until_gone(std::shared_ptr<ClientState> state) {
  while (!state->gone) co_await state->gone_changed.wait();
}

// The frame's text, or why it has none.
std::expected<std::string, RpcClientError> frame_text(const ClientFrame& frame) {
  try {
    return write_client_frame(frame);
  } catch (const std::exception& e) {
    return std::unexpected(RpcClientError::transport(std::string("serialize frame: ") + e.what()));
  }
}

asio::awaitable<std::expected<void, RpcClientError>> send_text(std::shared_ptr<ClientState> state,
                                                               std::string text) {
  if (state->gone) co_return std::unexpected(RpcClientError::closed());
  if (state->outgoing.try_send(text)) co_return std::expected<void, RpcClientError>{};
  if (state->outgoing.closed()) co_return std::unexpected(RpcClientError::closed());
  // The queue is full: wait for room, or give up when the client goes away.
  auto sent_or_gone = state->outgoing.send(std::move(text)) || until_gone(state);
  auto outcome = co_await std::move(sent_or_gone);
  if (outcome.index() != 0 || !std::get<0>(outcome)) {
    co_return std::unexpected(RpcClientError::closed());
  }
  co_return std::expected<void, RpcClientError>{};
}

asio::awaitable<std::expected<void, RpcClientError>> send(std::shared_ptr<ClientState> state,
                                                          ClientFrame frame) {
  if (state->gone) co_return std::unexpected(RpcClientError::closed());
  auto text = frame_text(frame);
  if (!text) co_return std::unexpected(std::move(text.error()));
  co_return co_await send_text(std::move(state), std::move(*text));
}

asio::awaitable<std::expected<json::value, RpcClientError>> call(std::shared_ptr<ClientState> state,
                                                                 std::string method,
                                                                 json::value params) {
  std::uint64_t id = state->next_id++;
  // Once the reader has ended no reply can be read: the call fails at once instead of waiting.
  if (state->closed) co_return std::unexpected(RpcClientError::closed());
  auto slot = std::make_shared<CallSlot>(state->executor);
  state->pending.emplace(id, slot);
  const ClientFrame frame{id, std::move(method), std::move(params), false};
  std::expected<std::string, RpcClientError> text = std::unexpected(RpcClientError::closed());
  if (!state->gone) text = frame_text(frame);
  if (!text) {
    state->pending.erase(id);
    co_return std::unexpected(std::move(text.error()));
  }
  // Most calls find room in the queue and go on without a wait of their own.
  if (!state->outgoing.try_send(*text)) {
    auto sent = co_await send_text(state, std::move(*text));
    if (!sent) {
      state->pending.erase(id);
      co_return std::unexpected(sent.error());
    }
  }
  while (!slot->result) co_await slot->ready.wait();
  co_return std::move(*slot->result);
}

asio::awaitable<std::expected<ClientStream, RpcClientError>> open_stream(
    std::shared_ptr<ClientState> state, std::string method, json::value params, bool awaited) {
  std::uint64_t id = state->next_id++;
  if (state->closed) co_return std::unexpected(RpcClientError::closed());
  auto stream = std::make_shared<StreamState>(state->executor, awaited);
  state->pending.emplace(id, stream);
  ClientStream handle(state, stream, id);
  ClientFrame frame{id, std::move(method), std::move(params), false};
  if (auto sent = co_await send(state, std::move(frame)); !sent) {
    co_return std::unexpected(sent.error());  // dropping the handle withdraws the entry
  }
  co_return handle;
}

}  // namespace
}  // namespace detail

ClientStream::ClientStream(std::shared_ptr<detail::ClientState> client,
                           std::shared_ptr<detail::StreamState> stream, std::uint64_t id)
    : client_(std::move(client)), stream_(std::move(stream)), id_(id) {}

ClientStream::ClientStream(ClientStream&& other) noexcept
    : client_(std::move(other.client_)), stream_(std::move(other.stream_)), id_(other.id_) {}

ClientStream& ClientStream::operator=(ClientStream&& other) noexcept {
  if (this != &other) {
    cancel();
    client_ = std::move(other.client_);
    stream_ = std::move(other.stream_);
    id_ = other.id_;
  }
  return *this;
}

ClientStream::~ClientStream() {
  cancel();
}

void ClientStream::cancel() {
  if (!client_) return;
  auto client = std::move(client_);
  stream_.reset();
  if (client->pending.erase(id_) == 0) return;  // already ended: nothing to withdraw
  client->send_cancel(id_);
}

asio::awaitable<std::optional<json::value>> ClientStream::next() {
  auto stream = stream_;
  if (!stream) co_return std::nullopt;
  while (stream->items.empty() && !stream->ended) co_await stream->changed.wait();
  if (stream->items.empty()) co_return std::nullopt;
  co_return stream->pop();
}

asio::awaitable<std::expected<void, RpcClientError>> ClientStream::started() {
  auto stream = stream_;
  if (!stream) co_return std::unexpected(RpcClientError::closed());
  while (!stream->start && stream->awaiting_start) co_await stream->changed.wait();
  if (stream->start) co_return *stream->start;
  co_return std::expected<void, RpcClientError>{};
}

std::optional<RpcClientError> ClientStream::error() const {
  if (!stream_) return std::nullopt;
  return stream_->error;
}

RpcClient::RpcClient(std::shared_ptr<detail::ClientState> state) : state_(std::move(state)) {}

std::shared_ptr<RpcClient> RpcClient::spawn(asio::any_io_executor executor, WireSender outgoing,
                                            TextReceiver incoming, StreamBacklog backlog,
                                            ServerTrust trust) {
  auto state = std::make_shared<detail::ClientState>(executor, std::move(outgoing), backlog, trust);
  state->tasks.spawn(detail::read_server_frames(state, std::move(incoming)), "rpc client reader");
  state->tasks.spawn(detail::send_queued_cancels(state), "rpc client cancel sender");
  return std::make_shared<RpcClient>(std::move(state));
}

RpcClient::~RpcClient() {
  state_->shut_down();
  state_->tasks.cancel();
}

bool RpcClient::closed() const {
  return state_->closed;
}

std::shared_ptr<std::optional<std::string>> RpcClient::close_reason() const {
  return state_->close_reason;
}

asio::awaitable<std::expected<void, RpcClientError>> RpcClient::send_frame(ClientFrame frame) {
  return detail::send(state_, std::move(frame));
}

asio::awaitable<std::expected<json::value, RpcClientError>> RpcClient::call_remote(
    std::string method, json::value params) {
  return detail::call(state_, std::move(method), std::move(params));
}

asio::awaitable<std::expected<ClientStream, RpcClientError>> RpcClient::start_call(
    std::string method, json::value params) {
  return detail::open_stream(state_, std::move(method), std::move(params), false);
}

asio::awaitable<std::expected<ClientStream, RpcClientError>> RpcClient::start_awaited_call(
    std::string method, json::value params) {
  return detail::open_stream(state_, std::move(method), std::move(params), true);
}

}  // namespace rovedizi::rpc::client

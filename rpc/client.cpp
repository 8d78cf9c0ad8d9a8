#include "rpc/client.h"

#include <spdlog/spdlog.h>

#include <deque>
#include <map>
#include <variant>

#include "util/notifier.h"
#include "util/task_tracker.h"

namespace rovedizi::rpc::client {
namespace asio = boost::asio;
namespace json = boost::json;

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
  StreamState(asio::any_io_executor executor, bool awaited)
      : awaiting_start(awaited), changed(std::move(executor)) {}
  std::deque<json::value> items;
  bool ended = false;
  bool awaiting_start;
  std::optional<std::expected<void, RpcClientError>> start;
  util::Notifier changed;

  void end() {
    ended = true;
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
  explicit ClientState(asio::any_io_executor executor, TextSender outgoing)
      : executor(executor), outgoing(std::move(outgoing)), tasks(std::move(executor)) {}

  asio::any_io_executor executor;
  TextSender outgoing;
  std::uint64_t next_id = 1;
  std::map<std::uint64_t, PendingEntry> pending;
  bool closed = false;
  std::shared_ptr<std::optional<std::string>> close_reason =
      std::make_shared<std::optional<std::string>>();
  // The frame reader and any cancel frame waiting for room; cancelled when the client goes.
  util::TaskTracker tasks;

  // Queues a cancel frame without making the caller wait: at once when there is room,
  // otherwise from a small task of its own.
  void send_cancel(std::uint64_t id) {
    ClientFrame frame;
    frame.id = id;
    frame.cancel = true;
    std::string text = write_client_frame(frame);
    if (outgoing.closed() || outgoing.try_send(text)) return;
    tasks.spawn(
        [](TextSender sender, std::string text) -> asio::awaitable<void> {
          co_await sender.send(std::move(text));
        }(outgoing, std::move(text)),
        "rpc client cancel frame");
  }

  void route(ReadServerFrame frame);
  void fail_all();
};

void ClientState::route(ReadServerFrame frame) {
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
        stream->signal_start(std::unexpected(std::move(error)));
      } else {
        spdlog::debug("rpc: stream ended with error id={} error={}", frame.id, error.display());
      }
      stream->end();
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
      if (stream->items.size() >= kStreamBacklogLimit) {
        spdlog::warn("rpc: cancelling a stream whose consumer fell behind id={}", frame.id);
        pending.erase(it);
        stream->items.clear();
        stream->end();
        send_cancel(frame.id);
        return;
      }
      stream->items.push_back(std::move(frame.value));
      stream->changed.notify_all();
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
      stream->end();
    }
  }
  closed = true;
}

namespace {

asio::awaitable<void> read_server_frames(std::shared_ptr<ClientState> state,
                                         TextReceiver incoming) {
  while (auto text = co_await incoming.receive()) {
    for (std::string_view line : frame_lines(*text)) {
      auto frame = read_server_frame(line);
      if (!frame) {
        spdlog::warn("rpc: dropping malformed server frame error={}", frame.error());
        continue;
      }
      if (frame->kind) state->route(std::move(*frame));
    }
  }
  state->fail_all();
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
  json::value item = std::move(stream->items.front());
  stream->items.pop_front();
  co_return item;
}

asio::awaitable<std::expected<void, RpcClientError>> ClientStream::started() {
  auto stream = stream_;
  if (!stream) co_return std::unexpected(RpcClientError::closed());
  while (!stream->start && stream->awaiting_start) co_await stream->changed.wait();
  if (stream->start) co_return *stream->start;
  co_return std::expected<void, RpcClientError>{};
}

RpcClient::RpcClient(std::shared_ptr<detail::ClientState> state) : state_(std::move(state)) {}

std::shared_ptr<RpcClient> RpcClient::spawn(asio::any_io_executor executor, TextSender outgoing,
                                            TextReceiver incoming) {
  auto state = std::make_shared<detail::ClientState>(executor, std::move(outgoing));
  state->tasks.spawn(detail::read_server_frames(state, std::move(incoming)), "rpc client reader");
  return std::make_shared<RpcClient>(std::move(state));
}

RpcClient::~RpcClient() {
  state_->tasks.cancel();
  state_->outgoing.reset();
}

bool RpcClient::closed() const {
  return state_->closed;
}

std::shared_ptr<std::optional<std::string>> RpcClient::close_reason() const {
  return state_->close_reason;
}

asio::awaitable<std::expected<void, RpcClientError>> RpcClient::send_frame(
    const ClientFrame& frame) {
  std::string text;
  try {
    text = write_client_frame(frame);
  } catch (const std::exception& e) {
    co_return std::unexpected(
        RpcClientError::transport(std::string("serialize frame: ") + e.what()));
  }
  if (!co_await state_->outgoing.send(std::move(text))) {
    co_return std::unexpected(RpcClientError::closed());
  }
  co_return std::expected<void, RpcClientError>{};
}

asio::awaitable<std::expected<json::value, RpcClientError>> RpcClient::call_remote(
    std::string method, json::value params) {
  auto state = state_;
  std::uint64_t id = state->next_id++;
  auto slot = std::make_shared<detail::CallSlot>(state->executor);
  state->pending.emplace(id, slot);
  ClientFrame frame{id, std::move(method), std::move(params), false};
  if (auto sent = co_await send_frame(frame); !sent) {
    state->pending.erase(id);
    co_return std::unexpected(sent.error());
  }
  while (!slot->result) co_await slot->ready.wait();
  co_return std::move(*slot->result);
}

namespace {

asio::awaitable<std::expected<ClientStream, RpcClientError>> open_stream(
    RpcClient& client, const std::shared_ptr<detail::ClientState>& state, std::string method,
    json::value params, bool awaited) {
  std::uint64_t id = state->next_id++;
  auto stream = std::make_shared<detail::StreamState>(state->executor, awaited);
  state->pending.emplace(id, stream);
  ClientStream handle(state, stream, id);
  ClientFrame frame{id, std::move(method), std::move(params), false};
  if (auto sent = co_await client.send_frame(frame); !sent) {
    co_return std::unexpected(sent.error());  // dropping the handle withdraws the entry
  }
  co_return handle;
}

}  // namespace

asio::awaitable<std::expected<ClientStream, RpcClientError>> RpcClient::start_call(
    std::string method, json::value params) {
  co_return co_await open_stream(*this, state_, std::move(method), std::move(params), false);
}

asio::awaitable<std::expected<ClientStream, RpcClientError>> RpcClient::start_awaited_call(
    std::string method, json::value params) {
  co_return co_await open_stream(*this, state_, std::move(method), std::move(params), true);
}

}  // namespace rovedizi::rpc::client

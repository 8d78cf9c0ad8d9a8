#include "mcp/engine/engine_link.h"

#include <spdlog/spdlog.h>

#include <boost/asio/this_coro.hpp>

#include "rpc/client.h"
#include "rpc/client_ws.h"
#include "rpc/ipc_auth.h"
#include "rpc/method_table.h"
#include "util/async_mutex.h"
#include "util/task_tracker.h"
#include "util/utf8.h"

namespace rovedizi::mcp::engine {
namespace asio = boost::asio;
using rpc::RpcClientError;
using rpc::client::RpcClient;

namespace {

// The connection itself closed under the call; a closed link the engine answered with is the
// engine's reply, not a dropped connection.
bool connection_closed(const RpcClientError& error) {
  return error.connection_failed() && error.kind() == RpcClientError::Kind::Closed;
}

}  // namespace

// The order is the order of the dials: the variable's token, then the file the other variable
// names, then the data directory's file. Without an environment lookup only the last can give a
// candidate.
std::vector<std::string> token_candidates(const LinkConfig& config) {
  std::vector<std::string> out;
  const auto from_env = config.env ? config.env("ROVEDIZI_IPC_TOKEN") : std::nullopt;
  // A value that is not valid UTF-8 is passed over and the later sources still count.
  if (from_env && util::is_valid_utf8(*from_env))
    rpc::ipc_auth::add_token_candidate(out, util::trim(*from_env));
  const auto file = config.env ? config.env("ROVEDIZI_IPC_TOKEN_FILE") : std::nullopt;
  // A variable set to an empty string counts as not set, so no read of an empty path is tried.
  if (file && !file->empty())
    rpc::ipc_auth::add_token_candidate(out, rpc::ipc_auth::read_token(*file));
  if (!config.chat_bound)
    rpc::ipc_auth::add_token_candidate(out,
                                       rpc::ipc_auth::read_token(config.data_dir / "ipc-token"));
  return out;
}

EngineStream::EngineStream(std::shared_ptr<RpcClient> client,
                           std::unique_ptr<rpc::client::ClientStream> stream)
    : client_(std::move(client)), stream_(std::move(stream)) {}
// The moves are defaulted here because the header only declares ClientStream, and unique_ptr needs
// the complete type to delete it.
EngineStream::EngineStream(EngineStream&&) noexcept = default;
EngineStream& EngineStream::operator=(EngineStream&&) noexcept = default;
EngineStream::~EngineStream() {
  // The stream sends its cancel frame through the client, so it goes first.
  stream_.reset();
}

// The stream is used without a null check, so a moved-from EngineStream may only be destroyed or
// assigned to. The object must also stay in place while this is awaited.
asio::awaitable<std::optional<boost::json::value>> EngineStream::next() {
  co_return co_await stream_->next();
}

std::optional<RpcClientError> EngineStream::error() const {
  return stream_->error();
}

bool EngineStream::closed_connection() const {
  auto error = stream_->error();
  return error && connection_closed(*error);
}

// Held by shared_ptr so that a suspended connect() keeps the lock it is holding alive. Members are
// destroyed in reverse order, so the client goes before the tracker of its socket tasks.
struct EngineLink::State {
  explicit State(asio::any_io_executor executor) : lock(executor), tasks(executor) {}
  util::AsyncMutex lock;
  util::TaskTracker tasks;  // the connections' socket tasks
  std::shared_ptr<RpcClient> client;
};

EngineLink::EngineLink(asio::any_io_executor executor, LinkConfig config)
    : config_(std::move(config)), state_(std::make_shared<State>(std::move(executor))) {}

EngineLink::~EngineLink() {
  state_->client.reset();
}

// Forgets the cached client only; the next connect() finds none and dials.
void EngineLink::drop_connection() {
  state_->client.reset();
}

asio::awaitable<std::expected<std::shared_ptr<RpcClient>, EngineLinkError>> EngineLink::connect() {
  auto state = state_;
  // The guard is held across the dials below. A second caller waits here and then finds the new
  // client in the cache instead of opening another connection.
  auto guard = co_await state->lock.lock();
  if (state->client && !state->client->closed()) co_return state->client;
  state->client.reset();
  const auto candidates = token_candidates(config_);
  using Kind = rpc::ws::DialFailure::Kind;
  // With no token at hand one dial is made without any, and a rejection then gets its own error,
  // since no token was refused.
  if (candidates.empty()) {
    std::string host = "127.0.0.1";
    std::optional<std::string> no_token;
    auto dialed = co_await rpc::client::dial(host, config_.port, no_token, config_.dial_limit,
                                             state->tasks, rpc::ServerTrust::LocalEngine);
    if (dialed) {
      state->client = std::move(*dialed);
      co_return state->client;
    }
    if (dialed.error().kind == Kind::TokenRejected)
      co_return std::unexpected(EngineLinkError::token_rejected(config_.port));
    co_return std::unexpected(
        EngineLinkError::dial_failed(config_.port, std::move(dialed.error())));
  }
  // A refused token leads to the next one: with "stale" and "chat-token", the second dial is made
  // with "chat-token". Only when the list runs out is the refusal reported.
  for (const auto& token : candidates) {
    std::string host = "127.0.0.1";
    std::optional<std::string> with_token = token;
    auto dialed = co_await rpc::client::dial(host, config_.port, with_token, config_.dial_limit,
                                             state->tasks, rpc::ServerTrust::LocalEngine);
    if (dialed) {
      state->client = std::move(*dialed);
      co_return state->client;
    }
    // A transport failure does not depend on the token, so the remaining candidates are not tried.
    if (dialed.error().kind == Kind::Transport)
      co_return std::unexpected(
          EngineLinkError::dial_failed(config_.port, std::move(dialed.error())));
  }
  co_return std::unexpected(
      EngineLinkError::tokens_refused(config_.port, config_.data_dir / "ipc-token"));
}

asio::awaitable<std::expected<boost::json::value, EngineLinkError>> EngineLink::call(
    std::string method, boost::json::value params) {
  auto failed = [&](const RpcClientError& error) {
    return std::unexpected(EngineLinkError::of_call(method, error));
  };
  for (int attempt = 0;; ++attempt) {
    auto client = co_await connect();
    if (!client) co_return std::unexpected(std::move(client.error()));
    // Keeps the client alive through the await even if another call drops the cached one.
    auto held = *client;
    // Method and params are passed as lvalues, not moved, because a second attempt and the error
    // text still need them.
    auto reply = co_await held->call_remote(method, params);
    if (reply) co_return std::move(*reply);
    if (!connection_closed(reply.error()) || attempt > 0) co_return failed(reply.error());
    // Dropped before the read-only test, so that a call which is not repeated still leaves the
    // next one to dial afresh.
    drop_connection();
    // A call that changes something is not sent again: the engine may have carried it out
    // before the connection dropped.
    if (!rpc::is_read_only_method(method)) co_return failed(reply.error());
  }
}

// Unlike call(), this does not ask whether the method only reads. A start that meets a closed
// connection is sent again, so pass only methods that change nothing.
asio::awaitable<std::expected<EngineStream, EngineLinkError>> EngineLink::open_stream(
    std::string method, boost::json::value params) {
  for (int attempt = 0;; ++attempt) {
    auto client = co_await connect();
    if (!client) co_return std::unexpected(client.error());
    auto held = *client;
    auto stream = co_await held->start_call(method, params);
    if (stream) {
      co_return EngineStream(held, std::make_unique<rpc::client::ClientStream>(std::move(*stream)));
    }
    if (!connection_closed(stream.error()) || attempt > 0)
      co_return std::unexpected(EngineLinkError::of_call(method, stream.error()));
    drop_connection();
  }
}

}  // namespace rovedizi::mcp::engine

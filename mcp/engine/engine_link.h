#pragma once

// The MCP side's one connection to the running engine's loopback RPC.
//
// The link dials on first use and keeps the connection for every later call; a connection
// that dropped is noticed by the next call and dialled again. Methods the method table marks as
// only reading are sent again after a dropped connection; any other method is not, so a drop
// never makes the engine carry out a change twice.
//
// Single executor: every member runs on the executor given at construction (one strand of the
// process's runtime), where the RPC client lives.

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/json/value.hpp>

#include "mcp/engine/link_error.h"
#include "mcp/engine/tool_error.h"
#include "util/env.h"

namespace rovedizi::rpc::client {
class RpcClient;
class ClientStream;
}  // namespace rovedizi::rpc::client

namespace rovedizi::mcp::engine {

struct LinkConfig {
  std::uint16_t port = 28654;
  std::filesystem::path data_dir;
  // With a chat id only the variables' tokens are tried, never the data directory's file: an
  // agent's refused credential must not fall back on the application's token.
  bool chat_bound = false;
  // Where ROVEDIZI_IPC_TOKEN and ROVEDIZI_IPC_TOKEN_FILE are read, at every dial.
  util::EnvLookup env;
  std::chrono::steady_clock::duration dial_limit = std::chrono::seconds(5);
};

// The ordered, distinct, trimmed token candidates of one dial.
std::vector<std::string> token_candidates(const LinkConfig& config);

// A stream of items of one Watch method. Dropping it cancels the stream on the engine.
class EngineStream {
 public:
  EngineStream(std::shared_ptr<rpc::client::RpcClient> client,
               std::unique_ptr<rpc::client::ClientStream> stream);
  EngineStream(EngineStream&&) noexcept;
  EngineStream& operator=(EngineStream&&) noexcept;
  ~EngineStream();
  // The next item, or nothing once the stream ended.
  boost::asio::awaitable<std::optional<boost::json::value>> next();
  // Why it ended, when not by the engine's own end: the connection closed, an engine error.
  std::optional<rpc::RpcClientError> error() const;
  bool closed_connection() const;

 private:
  std::shared_ptr<rpc::client::RpcClient> client_;
  std::unique_ptr<rpc::client::ClientStream> stream_;
};

class EngineLink {
 public:
  EngineLink(boost::asio::any_io_executor executor, LinkConfig config);
  ~EngineLink();
  EngineLink(const EngineLink&) = delete;
  EngineLink& operator=(const EngineLink&) = delete;

  const LinkConfig& config() const { return config_; }

  // The cached connection, or a new one; the failure says why no connection was made.
  boost::asio::awaitable<std::expected<std::shared_ptr<rpc::client::RpcClient>, EngineLinkError>>
  connect();
  void drop_connection();

  // One call: its result, or why it failed (a connect failure, or the call's RPC error).
  boost::asio::awaitable<std::expected<boost::json::value, EngineLinkError>> call(
      std::string method, boost::json::value params);

  // Starts a stream call, with the same connection handling as call().
  boost::asio::awaitable<std::expected<EngineStream, EngineLinkError>> open_stream(
      std::string method, boost::json::value params);

 private:
  struct State;
  LinkConfig config_;
  std::shared_ptr<State> state_;
};

}  // namespace rovedizi::mcp::engine

#pragma once

// Starting `codex app-server` and the small request helpers every Codex conversation with it
// uses: a request bounded in time, the text for a failed request and the exit description.
// Engine-thread use.

#include <chrono>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <variant>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/json/value.hpp>

#include "harness/harness_error.h"
#include "harness/jsonrpc/peer.h"
#include "harness/lossy_lines.h"
#include "harness/peer_child.h"
#include "harness/run_config.h"
#include "process/owned_child.h"

namespace rovedizi::harness::codex {

// A started app server (its stderr lines none when stderr goes to the null device).
using AppServer = PeerChild;

struct SpawnOptions {
  std::optional<std::string> cwd;
  std::map<std::string, std::string> environment;
  bool keep_stderr = true;
};

// Starts the program with the single argument "app-server". Blocking parts (the child PATH)
// run on the blocking pool.
boost::asio::awaitable<std::expected<AppServer, HarnessError>> spawn_app_server(
    boost::asio::any_io_executor executor, std::filesystem::path executable, SpawnOptions options);

// The outcome of a request raced against a time limit.
struct TimedOut {};
using TimedReply = std::variant<std::expected<boost::json::value, HarnessError>, TimedOut>;
boost::asio::awaitable<TimedReply> request_with_timeout(jsonrpc::JsonRpcPeer peer,
                                                        std::string method,
                                                        boost::json::value params,
                                                        std::chrono::milliseconds limit);

// "codex app-server exited unexpectedly (<status>)" with the stderr tail; waits up to 200 ms
// for the output readers and up to 500 ms for the exit.
boost::asio::awaitable<std::string> describe_app_server_exit(process::OwnedChild& child,
                                                             const StderrTail& tail,
                                                             DrainedSignal& drained);

// The text to show for a failed request: the exit description when `peer` has seen its child
// go (its output ended) and the error is the peer's own gone-child error, else the error's
// display text.
boost::asio::awaitable<std::string> request_failure_text(const HarnessError& error,
                                                         const jsonrpc::JsonRpcPeer& peer,
                                                         process::OwnedChild& child,
                                                         const StderrTail& tail,
                                                         DrainedSignal& drained);

// The initialize request and the "initialized" notification used by the short-lived app
// servers of model and skill discovery.
boost::asio::awaitable<std::expected<void, HarnessError>> discovery_handshake(
    jsonrpc::JsonRpcPeer peer);

}  // namespace rovedizi::harness::codex

/*
 * Starts the Codex app server as a child process and joins its stdin and stdout to a JSON-RPC
 * peer. The helpers then work on that peer and child: one bounds a request in time, another
 * performs the opening handshake, and two turn failures into text. Slow preparation runs on the
 * blocking pool and is awaited before the process is spawned. Failures to start come back as
 * HarnessError values in the result.
 */
#include "harness/codex/app_server.h"

#include <boost/asio.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/json.hpp>

#include "harness/codex/notifications.h"
#include "harness/executable/version_probe.h"
#include "harness/exit_report.h"
#include "harness/jsonrpc/peer_closed.h"
#include "process/child_env.h"
#include "process/spawn.h"
#include "util/blocking.h"

namespace rovedizi::harness::codex {

namespace asio = boost::asio;
namespace json = boost::json;
using namespace boost::asio::experimental::awaitable_operators;

asio::awaitable<std::expected<AppServer, HarnessError>> spawn_app_server(
    asio::any_io_executor executor, std::filesystem::path executable, SpawnOptions options) {
  process::ChildCommand command(executable.string());
  command.arg("app-server");
  command.stdin_mode = process::Stdio::Pipe;
  command.stdout_mode = process::Stdio::Pipe;
  command.stderr_mode = options.keep_stderr ? process::Stdio::Pipe : process::Stdio::Null;
  command.new_process_group = true;
  if (options.cwd && !options.cwd->empty()) command.cwd = *options.cwd;
  // Named before awaiting: a temporary with a destructor inside `co_await` is destroyed twice.
  auto prepare = [command = std::move(command), executable, env = options.environment]() mutable {
    // The caller's environment entries are applied after child_path, so they are the last word on
    // the command's variables. The lambda owns copies of all it uses because it runs on another
    // thread.
    process::child_path(command, executable);
    for (const auto& [name, value] : env) command.set_env(name, value);
    return command;
  };
  auto prepared = co_await util::run_blocking(std::move(prepare));
  auto spawned = process::spawn_process(prepared);
  if (!spawned) {
    auto error = spawned.error();
    // A missing working directory can fail with the same "no such file" error as a missing
    // program, so it is ruled out first; otherwise the user would be told that the program is
    // absent. If the check itself fails, the original error is reported.
    if (options.cwd && !options.cwd->empty()) {
      std::error_code ec;
      bool exists = std::filesystem::exists(*options.cwd, ec);
      if (!ec && !exists) {
        co_return std::unexpected(HarnessError::missing_working_directory(*options.cwd));
      }
    }
    if (error == std::errc::no_such_file_or_directory) {
      // The version description goes to the blocking pool too, and the lambda is named before the
      // await for the same reason as `prepare`.
      auto describe = [executable] { return executable::describe_version(executable); };
      auto described = co_await util::run_blocking(std::move(describe));
      co_return std::unexpected(HarnessError::binary_not_found(std::move(described)));
    }
    co_return std::unexpected(HarnessError::io(error));
  }
  // The child gets its owner before the pipes are checked, so the early returns below do not leave
  // it without one.
  auto child = process::OwnedChild::from_spawned(executor, *spawned);
  // A discovery child (its error output discarded) names both pipes at once; a session's
  // child names the one it lacks.
  if (!options.keep_stderr && (!spawned->stdin_pipe.valid() || !spawned->stdout_pipe.valid()))
    co_return std::unexpected(HarnessError::protocol("codex child has no stdio"));
  if (!spawned->stdin_pipe.valid())
    co_return std::unexpected(HarnessError::protocol("codex child has no stdin"));
  if (!spawned->stdout_pipe.valid())
    co_return std::unexpected(HarnessError::protocol("codex child has no stdout"));
  // The pipes are moved into the peer, so they must be checked before this point; stderr stays
  // behind and is handed to peer_child.
  auto [peer, incoming] = jsonrpc::spawn_peer(executor, std::move(spawned->stdin_pipe),
                                              std::move(spawned->stdout_pipe), {}, delta_picks());
  co_return peer_child(executor, std::move(child), std::move(peer), std::move(incoming),
                       std::move(spawned->stderr_pipe));
}

asio::awaitable<TimedReply> request_with_timeout(jsonrpc::JsonRpcPeer peer, std::string method,
                                                 json::value params,
                                                 std::chrono::milliseconds limit) {
  // The limit runs from here, when the timer is constructed, while the request itself starts only
  // at the await below.
  asio::steady_timer timer(co_await asio::this_coro::executor, limit);
  auto sent = jsonrpc::request(std::move(peer), std::move(method), std::move(params));
  // as_tuple delivers the timer's error code as a value, so cancelling the wait after a reply does
  // not throw.
  auto waited = timer.async_wait(asio::as_tuple(asio::use_awaitable));
  // The first to finish wins and the other is cancelled. Index 0 is the request, and its reply may
  // itself be an error; only index 1 means the time ran out.
  auto outcome = co_await (std::move(sent) || std::move(waited));
  if (outcome.index() == 0) co_return TimedReply{std::move(std::get<0>(outcome))};
  co_return TimedReply{TimedOut{}};
}

asio::awaitable<std::string> describe_app_server_exit(process::OwnedChild& child,
                                                      const StderrTail& tail,
                                                      DrainedSignal& drained) {
  // The output readers come first so that `tail` holds the last stderr lines before the text is
  // built.
  co_await wait_output_drained(drained);
  auto exiting = child.child().wait_for(std::chrono::milliseconds(500));
  auto status = co_await std::move(exiting);
  // If the wait ended without a status, the child is asked once more; the description is still
  // produced when there is none.
  if (!status) status = child.child().status();
  co_return describe_unexpected_exit("codex app-server", status, tail);
}

asio::awaitable<std::string> request_failure_text(const HarnessError& error,
                                                  const jsonrpc::JsonRpcPeer& peer,
                                                  process::OwnedChild& child,
                                                  const StderrTail& tail, DrainedSignal& drained) {
  // Only a child the peer has seen go explains the failure; a request that merely ended
  // early (cancelled, say) on a live child says what it is.
  if (jsonrpc::is_closed(peer) && jsonrpc::is_peer_gone(error))
    co_return co_await describe_app_server_exit(child, tail, drained);
  co_return error.to_string();
}

asio::awaitable<std::expected<void, HarnessError>> discovery_handshake(jsonrpc::JsonRpcPeer peer) {
  json::object info{{"name", "rovedizi-native"}, {"title", "Rovedizi"}, {"version", "0.4.0"}};
  json::object params{{"clientInfo", std::move(info)},
                      {"capabilities", json::object{{"experimentalApi", true}}}};
  // The peer is passed as a copy because it is needed again for the notification.
  auto reply = co_await jsonrpc::request(peer, "initialize", std::move(params));
  if (!reply) co_return std::unexpected(reply.error());
  // Sent only after a successful reply: the protocol expects "initialized" to confirm the finished
  // initialize request, and other requests come after it.
  jsonrpc::send_notification(peer, "initialized", std::nullopt);
  co_return std::expected<void, HarnessError>{};
}

}  // namespace rovedizi::harness::codex

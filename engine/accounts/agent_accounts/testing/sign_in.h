#pragma once

// What the sign-in tests share: calls to a sign-in's loopback listener, polling an attempt until
// it settles, a stand-in for the Codex login program, and running the fixture's loop until a
// condition holds.

#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/url/parse.hpp>

#include "engine/accounts/agent_accounts/accounts.h"
#include "engine/accounts/agent_accounts/logins/oauth_flows.h"
#include "engine/accounts/agent_accounts/testing/fixture.h"
#include "process/testing/process_running.h"
#include "util/http/client.h"
#include "util/testing/eventually.h"

namespace rovedizi::agent_accounts::testing {

namespace asio = boost::asio;

// A GET to the sign-in's loopback listener: status and body, or nothing when it closed.
inline asio::awaitable<std::optional<util::http::Response>> get(std::uint16_t port,
                                                                std::string target,
                                                                std::string method = "GET") {
  util::http::Request request;
  request.method = method;
  request.url = "http://127.0.0.1:" + std::to_string(port) + target;
  request.no_proxy = true;
  request.max_redirects = 0;
  request.total_timeout = std::chrono::seconds(15);
  if (method == "POST") request.body = "";
  auto sending = util::http::send(std::move(request), {});
  auto reply = co_await std::move(sending);
  if (!reply) co_return std::nullopt;
  co_return std::move(*reply);
}

inline asio::awaitable<void> sleep_ms(int ms) {
  asio::steady_timer timer(co_await asio::this_coro::executor, std::chrono::milliseconds(ms));
  co_await timer.async_wait(asio::use_awaitable);
}

// Polls until the attempt is no longer pending (or the deadline passes).
inline asio::awaitable<std::expected<AgentLoginPoll, LoginError>> poll_until_settled(
    AgentAccountsPtr service, std::string id, int limit_ms = 20'000) {
  for (int waited = 0;; waited += 50) {
    auto polling = poll_login(service, id);
    auto polled = co_await std::move(polling);
    if (!polled || polled->status != rpc_types::LoginStatus::pending || waited > limit_ms)
      co_return polled;
    co_await sleep_ms(50);
  }
}

// Polls until the attempt shows a message (the program may print its code a moment after the
// address the start waited for), or is no longer pending, or the deadline passes.
inline asio::awaitable<std::expected<AgentLoginPoll, LoginError>> poll_until_message(
    AgentAccountsPtr service, std::string id, int limit_ms = 20'000) {
  for (int waited = 0;; waited += 50) {
    auto polling = poll_login(service, id);
    auto polled = co_await std::move(polling);
    if (!polled || polled->message || polled->status != rpc_types::LoginStatus::pending ||
        waited > limit_ms)
      co_return polled;
    co_await sleep_ms(50);
  }
}

// The value of the query parameter `name` in `url`; empty when it has none.
inline std::string query(const std::string& url, const std::string& name) {
  auto parsed = boost::urls::parse_uri_reference(url);
  if (!parsed) return {};
  for (const auto& param : parsed->params()) {
    if (param.key == name) return param.has_value ? std::string(param.value) : std::string();
  }
  return {};
}

// A stand-in for `codex login`: prints its sign-in URL, leaves a child of its own in the group
// (as npm's node launcher leaves the native program), and writes auth.json when told to.
inline std::filesystem::path write_codex_stand_in(const std::filesystem::path& dir) {
  const auto script = dir / "codex";
  write_file(script,
             "#!/bin/sh\n"
             "echo \"Starting local login server on http://localhost:1455.\"\n"
             "echo \"If your browser did not open, navigate to this URL to authenticate:\"\n"
             "printf "
             "'\\033[94mhttps://auth.openai.com/oauth/"
             "authorize?response_type=code&redirect_uri=http%%3A%%2F%%2F127.0.0.1%%3A1455%%2Fauth%%"
             "2Fcallback&state=s\\033[0m.\\n'\n"
             "sleep 300 &\n"
             "echo $! > \"$CODEX_HOME/child.pid\"\n"
             "while [ ! -f \"$CODEX_HOME/go\" ]; do sleep 0.05; done\n"
             "cp \"$CODEX_HOME/go\" \"$CODEX_HOME/auth.json\"\n"
             "sleep 300\n");
  std::filesystem::permissions(script, std::filesystem::perms::owner_all);
  return script;
}

// Running, not a zombie waiting for its reaper.
inline bool alive(pid_t pid) {
  return ::kill(pid, 0) == 0 && process::testing::process_running(pid);
}

// Runs the engine's loop until `done` holds.
template <class F>
bool eventually(Fixture& f, F done) {
  return util::testing::eventually([&] {
    if (done()) return true;
    f.io.restart();
    f.io.run_for(std::chrono::milliseconds(20));
    return false;
  });
}

}  // namespace rovedizi::agent_accounts::testing

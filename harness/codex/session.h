#pragma once

// One live Codex run: the session task that owns the app-server child and its peer, starts or
// resumes the Codex thread, runs turn after turn (steering, queued follow-ups, interrupts,
// /compact and /review), answers the app server's requests through the run's input bridge and
// is the only writer of the run's event stream. It ends when the run is stopped, the turn
// commands close while idle, a turn ends in a way that ends the session, the child exits or
// the stream's reader goes; on every way out it has stopped the child.
//
// Engine-thread use: the task, its helper tasks (in its own tracker) and the child all live on
// the engine thread's executor.

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "harness/codex/app_server.h"
#include "harness/run_context.h"
#include "harness/run_handle.h"

namespace rovedizi::harness::codex {

struct SessionParams {
  AppServer server;
  std::filesystem::path executable;
  RunConfig config;
  bool title = false;
  bool idle = false;
  RunEventSender events;
  RunContext context;
  // The folders a read-only thread marks untrusted projects (thread_params).
  std::vector<std::string> distrusted = {};
  // The stop escalation: SIGTERM after the first grace, SIGKILL after the second; the second
  // is also the child's grace at the end of the session.
  std::chrono::milliseconds first_grace{2000};
  std::chrono::milliseconds second_grace{3000};
  // The waits before relaunching an app server that died before the handshake.
  std::vector<std::chrono::milliseconds> relaunch_waits{
      std::chrono::seconds(1), std::chrono::seconds(3), std::chrono::seconds(8)};
  // How long after an interrupted turn the background terminals are listed.
  std::chrono::milliseconds listing_delay{3000};
};

boost::asio::awaitable<void> session_task(SessionParams params);

}  // namespace rovedizi::harness::codex

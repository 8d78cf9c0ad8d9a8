#pragma once

// One live OpenCode run: the session task that owns the run's `opencode serve`, opens or
// resumes the server's session, announces it, lists the project's commands, keeps the event
// stream open, sends the prompts (queued messages merged, steering that preempts a turn with no
// open tool call, slash commands apart), recognises each turn's end (idle reports confirmed by
// a status poll), watches for stalls, asks the user about permissions (unless the chat approves
// everything) and questions, and is the only writer of the run's event stream. It ends when the
// run is stopped, the reader goes, the turn commands close while idle, or a failure ends the
// run; on every way out the server is stopped.
//
// Engine-thread use: the task and its helper tasks (its own tracker) live on the executor.

#include <chrono>
#include <optional>

#include <boost/asio/awaitable.hpp>

#include "harness/opencode/server.h"
#include "harness/run_context.h"
#include "harness/run_handle.h"

namespace rovedizi::harness::opencode {

// ROVEDIZI_OPENCODE_STALL_MS: unset or unreadable 60 s, "0" off, else milliseconds.
std::optional<std::chrono::milliseconds> stall_timeout(const std::optional<std::string>& value);

struct SessionParams {
  OpencodeServer server;
  RunConfig config;
  RunContext context;
  RunEventSender events;
  bool first_is_command = false;
  OpencodeSettings settings;
  std::optional<std::chrono::milliseconds> stall;
};

boost::asio::awaitable<void> drive_turn(SessionParams params);

}  // namespace rovedizi::harness::opencode

#pragma once

// The session task of one Pi run: prepares Pi's session (steering mode, model and thinking
// level, commands, session identity), sends the first prompt, feeds further messages as
// steering prompts or new turns, turns Pi's events into agent events, puts Pi's extension
// questions to the user, decides with get_state when a turn is over and ends every turn with
// exactly one Done. A stop sends clear_queue and abort (only while a turn runs); every ending
// shuts the child down (SIGTERM, SIGKILL after the grace) before the last Done.

#include <filesystem>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "harness/pi/rpc.h"
#include "harness/run_config.h"
#include "harness/run_context.h"
#include "harness/run_handle.h"

namespace rovedizi::harness::pi {

struct SessionParams {
  PiProcess pi;
  RunConfig config;
  RunContext context;
  RunEventSender events;
  PiSettings settings;
  // Pi's agent folder (its settings.json) and the session record folder.
  std::filesystem::path agent_dir;
  std::filesystem::path records;
  // Shown once after the session has started: a resume that could not be satisfied.
  std::optional<std::string> notice;
};

boost::asio::awaitable<void> run_session(SessionParams params);

}  // namespace rovedizi::harness::pi

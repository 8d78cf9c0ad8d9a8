#pragma once

// The task that owns one live Claude Code session from its start to its end: it reads the
// program's frames and turns them into agent events, answers the program's control requests
// (permissions and questions through the input bridge), writes later turns and steering
// messages, applies model and settings changes in place, interrupts and stops turns, and
// relaunches the program fresh once when a resume turns out to have failed.
//
// Engine-thread use. The session's helper tasks (stdout and command readers, the stdin writer,
// the stderr reader, open questions) belong to a tracker of its own that the session cancels
// and waits for before it ends. The session ends only after its program and everything the
// program started are gone, so a relaunch or a new session never shares a transcript with it.

#include <chrono>
#include <filesystem>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "harness/claude/normalize.h"
#include "harness/claude/process.h"
#include "harness/run_config.h"
#include "harness/run_context.h"
#include "harness/run_handle.h"

namespace rovedizi::harness::claude {

// What the chat is told when the provider session a run was to resume cannot be continued.
inline constexpr std::string_view kNotRestoredNotice =
    "The previous Claude session could not be restored, so this chat continues in a new one "
    "without its earlier context.";

struct SessionStart {
  std::filesystem::path executable;
  RunConfig config;
  bool title_mode = false;
  NormalizerState normalizer;
  std::string first_uuid;
  bool resume_unconfirmed = false;
  std::chrono::milliseconds first_grace{2000};
  std::chrono::milliseconds second_grace{3000};
};

// Runs the session until its program's output ends, its reader goes or a fatal write failure.
// `tasks` is the session's own tracker (created by the caller with the session's executor,
// owned by this coroutine from now on through the shared pointer).
boost::asio::awaitable<void> session_loop(SessionStart start, ClaudeProcess process,
                                          RunEventSender events, RunContext context,
                                          std::shared_ptr<util::TaskTracker> tasks);

}  // namespace rovedizi::harness::claude

#pragma once

// Recovery of the runs the previous engine cut off, once at start-up: every chat whose journal
// ends inside a turn (a crash) or whose turn the previous engine's shutdown stopped (a shutdown
// marker) has that run closed in its journal and transcript with a note the user sees, its
// session status reset, and, where it is safe, the cut-off request sent again in the background
// (at most three automatic resumes in a row within 12 hours).
//
// Chat by chat: a chat whose document cannot be opened or written is logged and skipped, and
// keeps its markers, so it is found again at the next start. Runs on the engine thread after
// the sessions engine and the document host are wired; file work goes to the blocking pool.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "engine/error/engine_error.h"

namespace rovedizi::sessions {
class SessionsEngine;
}

namespace rovedizi::engine {

// The notes a recovered run is closed with; the first also starts the resume.
inline constexpr std::string_view kResumingNote = "Run interrupted by engine restart — resuming";
inline constexpr std::string_view kAwaitingAnswerNote =
    "Run interrupted by engine restart while it waited for your answer — send a message to "
    "continue";
inline constexpr std::string_view kExhaustedNote =
    "Run interrupted by engine restart — not resumed automatically after 3 tries in a row; send "
    "a message to continue";
inline constexpr std::string_view kSkipNote = "Run interrupted by engine restart";
// The error of the Done a shutdown gives the turn it cuts off.
inline constexpr std::string_view kShutdownCutOff = "Run interrupted by engine shutdown";

// How long an interruption counts as recent, and the window of the resume ledger.
inline constexpr std::int64_t kRecentMs = 43'200'000;
// Resumes allowed in a row before a cut-off turn waits for the user.
inline constexpr std::uint32_t kMaxAutoResumes = 3;

enum class Pickup { Resume, AwaitingAnswer, Exhausted, Skip };

// What one chat's cut-off run looks like, and the decision taken from it.
struct PickupInputs {
  bool has_request = false;
  bool has_run_config = false;
  bool recent = false;
  bool stopped = false;
  bool crashed = false;
  bool empty_tail = false;
  bool slash_command = false;
  bool waiting = false;
  std::uint32_t attempts = 0;
};
Pickup decide_pickup(const PickupInputs& in);
std::string_view pickup_note(Pickup pickup);

// A chat has a cut-off run to settle and the sessions engine has no document host:
// "doc host not wired into sessions engine".
struct NoDocHost {};
std::string to_string(NoDocHost);

// Settles every cut-off run of the journals folder; the number of chats settled. Fails only
// when the folder cannot be listed, or when there is a chat to settle and no document host is
// wired into the sessions engine. `now_ms` is the wall clock in Unix milliseconds.
boost::asio::awaitable<std::expected<std::size_t, EngineError>> resume_interrupted_runs(
    sessions::SessionsEngine& sessions, std::filesystem::path journals,
    std::function<std::int64_t()> now_ms);

}  // namespace rovedizi::engine

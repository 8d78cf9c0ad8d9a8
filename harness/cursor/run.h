#pragma once

// One Cursor run: the start (store and lock, shim command, child, the "run" line) and the frame
// loop that owns the shim until it is retired. The loop turns the shim's lines into agent
// events and the session's commands into shim operations: a steering message into "steer", an
// interrupt of the running turn into "stop" (the shim stays up, parked), the end of the session
// into "interrupt" with SIGTERM 2 s and SIGKILL 3 s later for a shim that ignores it. Signals go
// only through the shim's OwnedChild while it is unreaped; the escalation is cancelled before
// the shim is reaped. The conversation's lock is released once the shim is reaped.
//
// Engine-thread use; the loop is a task of the harness's tracker.

#include <boost/asio/awaitable.hpp>

#include <cstddef>
#include <string>
#include <vector>

#include "harness/cursor/cursor_harness.h"

namespace rovedizi::harness::cursor {

// The run start behind CursorHarness::start_run. A chat that neither has full access nor
// approves automatically gets a stream whose one event is the errored Done with
// `kFullAccessNeeded`, and no shim starts.
boost::asio::awaitable<HarnessResult<RunHandle>> start_cursor_run(const CursorHarness& harness,
                                                                  util::TaskTracker& tasks,
                                                                  RunConfig config,
                                                                  RunContext context);

// The most room a handled line's string keeps for the lines read after it. Lines are allowed up
// to kMaxLineBytes, and an image in a tool frame takes megabytes: such a string's room is given
// back rather than held for the rest of the session.
inline constexpr std::size_t kKeptLineRoom = 64 * 1024;

// Readies the strings of handled lines for the next lines: each keeps its room up to
// kKeptLineRoom; a string holding more is released.
void keep_line_room(std::vector<std::string>& lines);

}  // namespace rovedizi::harness::cursor

#pragma once

// The one sentence an adapter reports when its agent program ends on its own: the program's
// name, how it ended and its last stderr lines with secrets masked.

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "harness/lossy_lines.h"

namespace rovedizi::harness {

// Resolves when `drained` is raised or after 200 ms, whichever comes first. Never fails.
boost::asio::awaitable<void> wait_output_drained(DrainedSignal& drained);

// The tail's lines joined with "\n", credentials masked (redact_secrets), cut to its last 1400
// bytes on a character boundary; none when the tail is empty.
std::optional<std::string> stderr_tail(const StderrTail& tail);

// "still running", "exit code N", "unknown exit" or "killed by signal N" for a raw wait status.
std::string describe_exit_status(std::optional<int> raw_status);

// "<name> exited unexpectedly (<status>)", followed by ": " and the redacted tail when there is
// one.
std::string describe_unexpected_exit(std::string_view name, std::optional<int> raw_status,
                                     const StderrTail& tail);

}  // namespace rovedizi::harness

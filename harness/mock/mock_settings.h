#pragma once

// The mock's settings, read from the environment at every run so that a change applies to the
// next turn. Flags are on for any non-empty value other than "0"; counts and milliseconds are
// unsigned 64-bit decimals with one optional "+"; invalid values fall back to their defaults.

#include <cstdint>
#include <optional>
#include <string_view>

#include "util/env.h"

namespace rovedizi::harness::mock {

struct MockSettings {
  std::uint64_t delay_ms = 0;                      // ROVEDIZI_MOCK_DELAY_MS
  bool question = false;                           // ROVEDIZI_MOCK_QUESTION
  std::uint64_t repeat = 1;                        // ROVEDIZI_MOCK_REPEAT (0 counts as 1)
  bool error = false;                              // ROVEDIZI_MOCK_ERROR
  bool table = false;                              // ROVEDIZI_MOCK_TABLE
  bool code = false;                               // ROVEDIZI_MOCK_CODE
  bool mend = false;                               // ROVEDIZI_MOCK_MEND
  bool thinking = false;                           // ROVEDIZI_MOCK_THINKING
  bool subagent = false;                           // ROVEDIZI_MOCK_SUBAGENT
  bool todo = false;                               // ROVEDIZI_MOCK_TODO
  std::optional<std::uint64_t> chars;              // ROVEDIZI_MOCK_CHARS
  std::optional<std::uint64_t> subagent_delay_ms;  // ROVEDIZI_MOCK_SUBAGENT_DELAY_MS
  // With the usage-limit section on: the limit also resets this long after the run plays it
  // (a LimitReached event with that reset time comes before the error).
  std::optional<std::uint64_t> limit_reset_ms;  // ROVEDIZI_MOCK_LIMIT_RESET_MS
  // The first this many starts of the harness's life fail with "text file busy", the way a
  // start fails while the agent's program is being replaced.
  std::uint64_t start_failures = 0;  // ROVEDIZI_MOCK_START_FAILURES
  // How long the agent takes to start before its first event, the way a real agent's program
  // takes seconds to start up.
  std::uint64_t start_delay_ms = 0;  // ROVEDIZI_MOCK_START_DELAY_MS
};

MockSettings read_settings(const util::EnvLookup& env);

// An unsigned 64-bit decimal with one optional leading "+"; none for anything else.
std::optional<std::uint64_t> parse_count(std::string_view text);

}  // namespace rovedizi::harness::mock

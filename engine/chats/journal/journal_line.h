#pragma once

// One line of a run journal: {"seq":N,"event":{...}}, compact, keys in that order. Pure and
// thread-safe.

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

#include "engine/chats/journal/journal_errors.h"
#include "harness/agent_event.h"

namespace rovedizi::run_journal {

struct JournalLine {
  std::uint64_t seq = 0;
  harness::AgentEvent event;
  bool operator==(const JournalLine&) const = default;
};

// Appends the line's JSON text (no line feed) to `out`.
void append_line_json(std::string& out, std::uint64_t seq, const harness::AgentEvent& event);

// Reads one line's text by the journal's rules: one JSON object, duplicate keys refused, at
// most 128 levels deep, `seq` a non-negative integer, `event` an agent event whose tool calls
// read as a chat document's do. The error's case is what was wrong.
std::expected<JournalLine, LineError> parse_line(std::string_view text);

}  // namespace rovedizi::run_journal

#pragma once

// Reading what a chat's journal says about its last turn: which chats have a journal, whether
// the newest line ends a turn, the newest Done, and what the last turn did before it was cut
// off. Blocking file I/O; no locks (each call opens its own reader).

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "harness/agent_event.h"

namespace rovedizi::run_journal {

// The chat ids of the folder's journals (".jsonl" files whose names a chat id makes), in byte
// order. A folder that cannot be listed is an error.
std::expected<std::vector<std::string>, std::error_code> list_journal_chats(
    const std::filesystem::path& folder);

// The newest readable line's event; none for a missing, empty or unreadable journal.
std::optional<harness::AgentEvent> newest_event(const std::filesystem::path& folder,
                                                std::string_view chat_id);

// The newest Done of the journal; none when there is none or the journal cannot be read.
std::optional<harness::event::Done> newest_done(const std::filesystem::path& folder,
                                                std::string_view chat_id);

// What the last turn did: read from the newest line back to the first Done, which is where the
// turn before it ended. With `pass_newest_done`, a Done on the newest line is passed over (it
// is the one that ended this turn). Subagent events are passed over.
struct TurnTail {
  bool output = false;      // non-blank text or reasoning, images, tool calls, questions, steers
  bool unanswered = false;  // an InputRequested no later InputResolved answers
  bool empty = true;        // nothing but passed-over lines
  bool read = false;        // the journal could be opened and read
};
TurnTail scan_last_turn(const std::filesystem::path& folder, std::string_view chat_id,
                        bool pass_newest_done);

}  // namespace rovedizi::run_journal

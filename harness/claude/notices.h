#pragma once

// The Claude Code program's own wording, read in one place: what its error texts tell beyond
// their words, and its answer to a resume of a conversation it does not have.

#include <string_view>

#include "harness/agent_notice.h"

namespace rovedizi::harness::claude {

// The notice of an error text of the program, its own words on top of the providers'.
AgentNotice read_notice(std::string_view text);

// True when `text` says the conversation a resume named does not exist ("No conversation found
// with session ID: ...").
bool names_missing_conversation(std::string_view text);

}  // namespace rovedizi::harness::claude

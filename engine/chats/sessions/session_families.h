#pragma once

// Each agent family's turns as the sessions engine meets them, as the family's record says it
// (`harness::traits_of`): how a prompt's links reach its agent (a family that keeps no
// conversation of its own gets the chat's earlier messages too, `cursor_prompt`) and how a
// slash command is told in a prompt. One record per family (`session_family`), so the engine
// asks the record instead of naming families.
//
// The records are made once, never changed, and read from any thread.

#include "harness/family_traits.h"
#include "proto/harness_kind.h"

namespace rovedizi::sessions {

using harness::CommandText;
using harness::PromptText;

struct SessionFamily {
  PromptText prompt = PromptText::Expanded;
  CommandText commands = CommandText::Expanded;
};

const SessionFamily& session_family(proto::HarnessKind kind);

}  // namespace rovedizi::sessions

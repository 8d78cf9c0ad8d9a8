#pragma once

// Each agent family's turns as the sessions engine meets them: how a prompt's links reach its
// agent and how a slash command is told in a prompt (whether voice sessions run on it is the
// family's own record, `harness::traits_of`). One
// record per family (`session_family`), so the engine asks the record instead of naming
// families.
//
// The records are made once, never changed, and read from any thread.

#include <cstdint>

#include "proto/harness_kind.h"

namespace rovedizi::sessions {

// The text a family's agent receives for a prompt.
enum class PromptText : std::uint8_t {
  // The chat, skill, file and invocation links written out.
  Expanded,
  // The prompt as written: the family's adapter expands the links itself.
  AsWritten,
  // Written out, with the chat's earlier user messages, for a family that keeps no
  // conversation of its own (`cursor_prompt`).
  WithEarlierMessages,
};

// The text in which a prompt's leading "/name" is looked for.
enum class CommandText : std::uint8_t {
  // The links written out.
  Expanded,
  // Only the invocation links rewritten as the family's own text.
  InvocationsRewritten,
};

struct SessionFamily {
  PromptText prompt = PromptText::Expanded;
  CommandText commands = CommandText::Expanded;
};

const SessionFamily& session_family(proto::HarnessKind kind);

}  // namespace rovedizi::sessions

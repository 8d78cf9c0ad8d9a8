#pragma once

// What an agent family receives for a user's prompt: the text form of its links, the refusal of
// a skill that belongs to another family, the earlier user messages of a family that keeps no
// conversation of its own (cursor), whether the prompt is a slash command, and the engine's own
// MCP server entry of a run. Pure functions; none reads or writes a document.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "chat_doc/message_part.h"
#include "harness/run_config.h"
#include "proto/harness_kind.h"
#include "proto/invocation_text.h"

namespace rovedizi::sessions {

using proto::HarnessKind;

// The prompt as a family's agent reads it: as written for a family whose adapter expands the
// links itself (`PromptText::AsWritten`), else with its chat, skill, file and invocation links
// written out.
std::string agent_text(std::string_view prompt, HarnessKind kind);

// The refusal when the prompt invokes a skill native to another family than `kind`.
std::optional<proto::invocation::NativeSkillRefusal> native_skill_refusal(std::string_view prompt,
                                                                          HarnessKind kind);

// True when the prompt starts with a slash command for `kind`: a leading command invocation
// link, a leading skill invocation whose command is this family's, or "/name" at the start of
// the family's text form (its record's `CommandText`).
bool is_slash_command(std::string_view prompt, HarnessKind kind);

// The prompt of a cursor turn. The messages before the turn's own message (all of them when
// `turn_message_id` names none) are looked at; when the run resumes a provider session, what
// precedes its last assistant message with output is dropped (that session has seen it). The
// remaining user messages' texts, expanded for cursor, are the earlier messages: with at least
// one the prompt is {"previousUserMessages":[...],"currentUserMessage":...}, else the expanded
// prompt alone.
std::string cursor_prompt(std::string_view prompt,
                          const std::vector<chat_doc::SessionMessageEntry>& transcript,
                          const std::optional<std::string>& turn_message_id, bool resumes);

// What the engine's MCP server entry of a run is made from.
struct McpServerSource {
  std::uint16_t rpc_port = 0;  // 0: no entry
  // The engine's own executable; none, or a path that is not UTF-8: no entry.
  std::optional<std::filesystem::path> executable;
  // The IPC token file; none, or a path that is not UTF-8: the variable is left out.
  std::optional<std::filesystem::path> ipc_token_file;
  // The engine's data directory, so the server logs into (and reads) this engine's folder.
  std::optional<std::filesystem::path> data_dir;
  // The chat's own credential file, issued on first use; when set it takes the place of
  // `ipc_token_file`, and a chat it issues none for gets no token file at all.
  std::function<std::optional<std::filesystem::path>(const std::string& chat_id)> credential_file;
};

// The "rovedizi" server entry: the engine's executable with ["mcp"] and the variables the MCP
// server finds the engine and the chat by. None when the source gives no port or executable.
std::optional<harness::McpServerEntry> engine_mcp_server(const McpServerSource& source,
                                                         std::string_view chat_id,
                                                         std::string_view device_id,
                                                         bool automation_run);

}  // namespace rovedizi::sessions

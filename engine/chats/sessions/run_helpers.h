#pragma once

// Small helpers of the session runs: provider-session texts, subagent document ids,
// the hand-over prompt of a chat that changed provider or was forked, and the commit credit
// hooks. Only record_handover_session and write_provider_session write the chat document.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "chat_doc/chat_doc.h"
#include "chat_doc/message_part.h"
#include "harness/run_config.h"
#include "proto/harness_kind.h"
#include "util/env.h"

namespace rovedizi::sessions {

// True when `stored` is empty or names the same folder as `current`. Blocking (resolves paths).
bool same_dir(const std::string& stored, const std::string& current);

// The subagent document id of a parent tool use.
std::string subagent_doc_id(std::string_view chat_id, std::string_view parent_tool_use_id);

// After a run that used a hand-over prompt learned its provider session: that session has seen
// the whole conversation, so it is written as the chat's "forkHistorySession" (a failed write is
// dropped). Writes the document.
void record_handover_session(chat_doc::ChatDoc& doc, bool handover_used,
                             std::string_view session_id);

// Records what the provider session `session_id` of `kind` has seen, as the chat's
// providerSessions mark (only in a chat that changed provider): `seen_message` when the
// transcript holds it, else, without one, the newest entry. The position of one session never
// moves back. A failed write is logged as "provider session record write failed".
void write_provider_session(chat_doc::ChatDoc& doc, std::string_view chat_id,
                            proto::HarnessKind kind, const std::string& session_id,
                            const std::string& cwd, const std::optional<std::string>& seen_message);

// Whether a turn is still on its way to the chat: a pending run or steer command whose message
// (a steer without one: the command's own id) is not yet in the transcript.
bool prompt_on_its_way(chat_doc::ChatDoc& doc);

// What the transcript says the chat last switched to. Walking from the newest message to the
// oldest, and within each message its parts in order: the first fork part answers `Unknown`, the
// first switch part the family its "toHarness" names (`None` when it names none this engine
// knows); a transcript without either answers `Unknown`.
struct LastSwitch {
  enum class Found { Unknown, None, Harness };
  Found found = Found::Unknown;
  proto::HarnessKind harness = proto::HarnessKind::ClaudeCode;  // when `Harness`
};
LastSwitch last_switched_harness(std::span<const chat_doc::SessionMessageEntry> messages);

struct HandoverInput {
  proto::HarnessKind kind = proto::HarnessKind::ClaudeCode;  // the family receiving the prompt
  std::vector<chat_doc::SessionMessageEntry> transcript;
  bool provider_switched = false;
  bool side_chat = false;                   // the chat row has a parent chat
  std::optional<std::string> mark_session;  // providerSessions[kind].sessionId
  std::optional<std::string> mark_seen;     // providerSessions[kind].seen
  bool has_mark = false;
  std::optional<std::string> fork_history_session;
};

// The hand-over prompt, or none when the prompt goes unchanged. `resume_known` tells that the
// caller knows which provider session will receive the prompt (`session_id`).
std::optional<std::string> handover_prompt(const HandoverInput& input, std::string_view prompt,
                                           const std::optional<std::string>& excluded_message,
                                           bool resume_known,
                                           const std::optional<std::string>& session_id);

// Cuts `text` to `limit` characters, appending "… [truncated]" when it was longer.
std::string cut_text(std::string_view text, std::size_t limit);

// The hook script every commit-credit hook file holds.
std::string hook_script(std::string_view trailer);
inline constexpr std::string_view kCommitTrailer =
    "Co-authored-by: Rovedizi <bot@users.noreply.rovedizi.dev>";

// Writes the hooks into `hooks_dir` (rewriting only files that differ) and points git at them
// through the run's environment, in the pair after the GIT_CONFIG_COUNT pairs present from 0 on
// (the first pair without a key ends them, whatever the count says); a write failure leaves the
// environment unchanged (logged as "commit credit: writing git hooks failed"). Blocking.
void install_commit_hooks(harness::RunConfig& config, const std::filesystem::path& hooks_dir,
                          const util::EnvLookup& engine_env);

// The value of a GIT_CONFIG_COUNT text: a decimal with surrounding white space and one "+"
// allowed, anything else 0.
std::uint64_t git_config_count(std::string_view text);

}  // namespace rovedizi::sessions

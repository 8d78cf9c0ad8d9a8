#pragma once

// Invocations turned into the plain text an agent understands, the refusal of skills that
// exist only inside another agent, and the plain slash command typed at a prompt's start.

#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "proto/harness_kind.h"
#include "proto/invocation.h"

namespace rovedizi::proto::invocation {

// True when `path` starts with "opencode-skill:" or "harness-skill:".
bool is_native_skill_path(std::string_view path);

// Copies ASCII letters, digits and "/-._~:"; every other byte becomes "%XX" (upper-case).
std::string percent_encode_path(std::string_view path);

// "/name" for a command; the bare name for a native skill; "[$<escaped name>](<encoded
// path>)" for any other skill.
std::string render_for_agent(const Invocation& invocation);

// The prompt with its image and attachment mentions replaced by their labels and every
// invocation link by its agent text; everything else byte for byte.
std::string rewrite_invocation_links(std::string_view prompt);

// The refusal for the first native skill whose command belongs to another harness than
// `target`, for example "Skill $x is native to Pi and cannot be sent to Codex".
struct NativeSkillRefusal {
  std::string message;
};
std::expected<void, NativeSkillRefusal> check_native_skills(std::string_view prompt,
                                                            HarnessKind target);

// A slash command typed at the start of a prompt; both views point into the prompt.
struct LeadingCommand {
  std::string_view name;  // without the "/"
  std::string_view args;  // trimmed, possibly empty
};
std::optional<LeadingCommand> parse_leading_command(std::string_view prompt);

}  // namespace rovedizi::proto::invocation

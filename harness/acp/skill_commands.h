#pragma once

// Skill folders read as slash commands: each sub-folder's "SKILL.md" whose front matter names
// the command ("name") and says what it does ("description", cut after its first sentence),
// and the merge of those commands into the list an agent announced. Reading is blocking (run
// it on the blocking pool); the rest is pure.

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "harness/agent_event.h"
#include "harness/harness_error.h"

namespace rovedizi::harness::acp {

// The value of `key` in front-matter text: the rest of the first line that begins with
// "<key>:", trimmed and without surrounding quotes; for an empty value or a block marker (">",
// "|", ">-", "|-") the indented lines that follow, trimmed and joined by single spaces. None
// when no line names the key.
std::optional<std::string> front_matter_value(std::string_view front_matter, std::string_view key);

// The commands of the skill files directly inside sub-folders of `folders`, in folder order and
// sorted path order within a folder. Files without front matter or a name are skipped, and so
// is a name already taken; unreadable folders and files contribute nothing. Blocking.
std::vector<SlashCommand> parse_skill_front_matter(
    const std::vector<std::filesystem::path>& folders);

// The agent's commands without the hidden names, followed by each skill command whose name is
// not already listed. A failed discovery gives way to the skill commands when there are any.
std::expected<std::vector<SlashCommand>, HarnessError> merge_skill_commands(
    std::expected<std::vector<SlashCommand>, HarnessError> discovered,
    const std::vector<SlashCommand>& skills, const std::vector<std::string>& hidden);

}  // namespace rovedizi::harness::acp

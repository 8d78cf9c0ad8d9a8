#include "harness/codex/slash_commands.h"

#include <array>

#include "proto/invocation.h"
#include "proto/invocation_text.h"

namespace rovedizi::harness::codex {

namespace json = boost::json;

namespace {

constexpr std::array<std::string_view, 25> kRefused = {
    "ps",      "new",      "mcp",       "fork",       "diff",   "plan",   "fast",
    "quit",    "exit",     "init",      "stop",       "model",  "clear",  "clean",
    "resume",  "status",   "skills",    "logout",     "rename", "delete", "mention",
    "archive", "feedback", "approvals", "permissions"};

bool has_skill_link(std::string_view prompt) {
  for (const auto& link : proto::invocation::find_invocation_links(prompt)) {
    if (std::holds_alternative<proto::Invocation::Skill>(link.invocation.value)) return true;
  }
  return false;
}

}  // namespace

SlashOutcome run_slash_command(std::string_view prompt, std::string_view thread_id) {
  auto rewritten = proto::invocation::rewrite_invocation_links(prompt);
  auto command = proto::invocation::parse_leading_command(rewritten);
  if (!command) return NotACommand{};
  auto name = command->name;
  if (name == "compact" || name == "review") {
    if (has_skill_link(prompt)) return Refusal{kSkillSelectionText};
    json::object params;
    params["threadId"] = thread_id;
    if (name == "compact") {
      if (!command->args.empty()) {
        return Refusal{"/compact takes no arguments; send other text separately"};
      }
      return MappedRequest{"thread/compact/start", std::move(params)};
    }
    params["delivery"] = "inline";
    json::object target;
    if (command->args.empty()) {
      target["type"] = "uncommittedChanges";
    } else {
      target["type"] = "custom";
      target["instructions"] = command->args;
    }
    params["target"] = std::move(target);
    return MappedRequest{"review/start", std::move(params)};
  }
  for (auto refused : kRefused) {
    if (refused == name) {
      return Refusal{"/" + std::string(name) +
                     " is not mapped in Rovedizi's Codex integration. Available commands: "
                     "/compact and /review."};
    }
  }
  return NotACommand{};
}

bool is_mapped_command(std::string_view prompt) {
  return std::holds_alternative<MappedRequest>(run_slash_command(prompt, ""));
}

bool is_slash_command(std::string_view prompt) {
  return !std::holds_alternative<NotACommand>(run_slash_command(prompt, ""));
}

std::vector<SlashCommand> builtin_commands() {
  return {SlashCommand{"compact", "Compact this conversation's context", std::nullopt},
          SlashCommand{"review", "Review uncommitted changes, or supply review instructions",
                       "optional instructions"}};
}

}  // namespace rovedizi::harness::codex

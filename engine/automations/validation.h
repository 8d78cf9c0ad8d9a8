#pragma once

// The one validation every definition passes before it is saved or proposed: tools, name,
// project, prompt, triggers, the chat of a message_chat action, the sandbox of agents that
// cannot sandbox themselves, policy limits, quiet hours and preflight. The first failure is the
// user's message, unprefixed. Blocking (it may read the prompt file): call it on the pool.

#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <variant>

#include "engine/automations/automation.h"
#include "engine/automations/filters.h"
#include "engine/automations/prompt_files.h"
#include "engine/automations/schedule.h"

namespace rovedizi::automations {

// A project of this device, as the host's project lookup gives it.
struct ProjectInfo {
  std::string id;
  std::string name;                       // the display name
  std::string folder;                     // absolute
  std::optional<std::string> githubRepo;  // "owner/name"
  bool operator==(const ProjectInfo&) const = default;
};

struct ChatInfo {
  std::optional<std::string> folder;
  bool archived = false;
  std::optional<std::string> branch;
};

struct ValidationLookups {
  std::function<std::optional<ProjectInfo>(const std::string&)> project_of;
  std::function<std::optional<ChatInfo>(const std::string&)> chat_info;
};

// Why a definition is refused. `detail` holds the name a case shows (a tool's name, the agent's
// name, a filter's field); a schedule or quiet hours that do not parse, a prompt file that does
// not read and a pattern that does not compile keep their own error in `cause`.
struct ValidationError {
  enum class Case {
    TooManyTools,
    ToolName,
    ToolNameTwice,
    ToolCommand,
    NameMissing,
    NameTooLong,
    ProjectMissing,
    NoTrigger,
    PromptFile,
    PromptTooLong,
    PromptMissing,
    Schedule,
    NeverRuns,
    TooFrequent,
    OnceInPast,
    NoGitEvent,
    NoPrEvent,
    PollInterval,
    ChatMissing,
    ChatArchived,
    Unsandboxed,
    LimitOutOfRange,
    QuietHours,
    PreflightCommand,
    FilterPattern,
    FilterBoolean,
    FilterValues,
  };
  using Cause =
      std::variant<std::monostate, schedule::ScheduleError, PromptFileError, filters::PatternError>;
  Case which;
  std::string detail;
  Cause cause;

  static ValidationError of(Case which, std::string detail = {}) {
    return {which, std::move(detail), {}};
  }
  static ValidationError because(Case which, Cause cause) { return {which, {}, std::move(cause)}; }
};

// The sentence the user reads ("Name the automation", "Two tools are named slack", ...).
std::string to_string(const ValidationError& error);

// Trims the automation's name and each tool's name in place; nothing else is rewritten.
std::expected<void, ValidationError> validate_automation(Automation& automation, Instant now,
                                                         const ValidationLookups& lookups);
std::expected<void, ValidationError> validate_schedule(const ScheduleTrigger& trigger, Instant now);
std::expected<void, ValidationError> validate_filter(const proto::Filter& filter);

}  // namespace rovedizi::automations

#include "engine/automations/validation.h"

#include <array>

#include "engine/automations/filters.h"
#include "engine/automations/prompt_files.h"
#include "engine/automations/schedule.h"
#include "util/ascii.h"
#include "util/utf8.h"

namespace rovedizi::automations {

namespace {

using Invalid = std::unexpected<ValidationError>;
using VCase = ValidationError::Case;

Invalid invalid(VCase which, std::string detail = {}) {
  return Invalid(ValidationError::of(which, std::move(detail)));
}

bool valid_tool_name(std::string_view name) {
  if (name.empty() || name.size() > 24) return false;
  for (char c : name) {
    bool ok = util::is_ascii_lower(c) || util::is_ascii_digit(c) || c == '-' || c == '_';
    if (!ok) return false;
  }
  return true;
}

bool blank(const std::optional<std::string>& text) {
  return !text || util::trim(*text).empty();
}

std::optional<std::string_view> unsandboxed_name(std::string_view harness) {
  static constexpr std::array<std::pair<std::string_view, std::string_view>, 7> table = {{
      {"cursor", "Cursor"},
      {"devin", "Devin"},
      {"grok", "Grok"},
      {"hermes", "Hermes"},
      {"pi", "Pi"},
      {"opencode", "opencode"},
      {"antigravity", "Antigravity"},
  }};
  for (const auto& [word, name] : table) {
    if (word == harness) return name;
  }
  return std::nullopt;
}

std::string field_display_name(const std::string& field) {
  if (field == "authorAssociation") return "AuthorAssociation";
  std::string name = field;
  if (!name.empty()) name[0] = static_cast<char>(name[0] - 'a' + 'A');
  return name;
}

bool in_range(std::uint32_t v, std::uint32_t low, std::uint32_t high) {
  return v >= low && v <= high;
}

}  // namespace

std::string to_string(const ValidationError& error) {
  switch (error.which) {
    case VCase::TooManyTools:
      return "An automation can have at most 8 tools";
    case VCase::ToolName:
      return error.detail + ": can't name a tool: use lowercase letters, digits, - and _";
    case VCase::ToolNameTwice:
      return "Two tools are named " + error.detail;
    case VCase::ToolCommand:
      return "The " + error.detail + " tool needs a command";
    case VCase::NameMissing:
      return "Name the automation";
    case VCase::NameTooLong:
      return "Names have at most 80 characters";
    case VCase::ProjectMissing:
      return "Pick a project on this device";
    case VCase::NoTrigger:
      return "Add at least one trigger";
    case VCase::PromptTooLong:
      return "The prompt is too long";
    case VCase::PromptMissing:
      return "Write a prompt";
    case VCase::NeverRuns:
      return "This schedule never runs";
    case VCase::TooFrequent:
      return "Schedules run at most every 5 minutes";
    case VCase::OnceInPast:
      return "The one-time run is in the past";
    case VCase::NoGitEvent:
      return "Pick a git event";
    case VCase::NoPrEvent:
      return "Pick a pull request event";
    case VCase::PollInterval:
      return "Poll at most every minute";
    case VCase::ChatMissing:
      return "Pick the chat to message";
    case VCase::ChatArchived:
      return "The chat to message is archived";
    case VCase::Unsandboxed:
      return error.detail +
             " doesn't enforce a sandbox, so it can only run unattended with full access. "
             "Choose full access (and confirm it), or use Claude Code or Codex.";
    case VCase::LimitOutOfRange:
      return "A limit is out of range";
    case VCase::PreflightCommand:
      return "The preflight script needs a command";
    case VCase::FilterBoolean:
      return error.detail + " compares with equals true or false";
    case VCase::FilterValues:
      return "one_of and not_one_of need at least one value";
    case VCase::Schedule:
    case VCase::QuietHours:
    case VCase::PromptFile:
    case VCase::FilterPattern:
      break;
  }
  return std::visit(
      [&](const auto& cause) -> std::string {
        if constexpr (std::is_same_v<std::decay_t<decltype(cause)>, std::monostate>) {
          return error.detail;
        } else {
          return to_string(cause);
        }
      },
      error.cause);
}

std::expected<void, ValidationError> validate_schedule(const ScheduleTrigger& trigger,
                                                       Instant now) {
  auto parsed = schedule::parse_schedule(trigger);
  if (!parsed) return Invalid(ValidationError::because(VCase::Schedule, std::move(parsed.error())));
  if (!parsed->pattern) return {};
  // From the whole second: the runs then carry no fraction, which the search drops once it
  // moves into a later month and would shorten the gap across the turn of a month.
  auto cursor = schedule::next_after(*parsed, std::chrono::floor<std::chrono::seconds>(now));
  if (!cursor) return invalid(VCase::NeverRuns);
  for (int i = 1; i < 12; ++i) {
    auto next = schedule::next_after(*parsed, *cursor);
    if (!next) break;
    if (*next - *cursor < std::chrono::seconds(300)) return invalid(VCase::TooFrequent);
    cursor = next;
  }
  return {};
}

std::expected<void, ValidationError> validate_filter(const proto::Filter& filter) {
  auto values = proto::filter_value_words(filter.value);
  if (filter.op == "matches") {
    for (const auto& v : values) {
      auto compiled = filters::compile_pattern(v);
      if (!compiled)
        return Invalid(ValidationError::because(VCase::FilterPattern, std::move(compiled.error())));
    }
  }
  if (filter.field == "draft" || filter.field == "merged") {
    bool ok = filter.op == "equals";
    if (ok && !std::holds_alternative<bool>(filter.value)) {
      const auto* text = std::get_if<std::string>(&filter.value);
      ok = text && (*text == "true" || *text == "false");
    }
    if (!ok) return invalid(VCase::FilterBoolean, field_display_name(filter.field));
    return {};
  }
  if ((filter.op == "one_of" || filter.op == "not_one_of") && values.empty())
    return invalid(VCase::FilterValues);
  return {};
}

std::expected<void, ValidationError> validate_automation(Automation& a, Instant now,
                                                         const ValidationLookups& lookups) {
  if (a.tools.size() > 8) return invalid(VCase::TooManyTools);
  for (std::size_t i = 0; i < a.tools.size(); ++i) {
    auto& tool = a.tools[i];
    tool.name = std::string(util::trim(tool.name));
    if (!valid_tool_name(tool.name)) return invalid(VCase::ToolName, tool.name);
    for (std::size_t j = 0; j < i; ++j) {
      if (a.tools[j].name == tool.name) return invalid(VCase::ToolNameTwice, tool.name);
    }
    if (util::trim(tool.command).empty()) return invalid(VCase::ToolCommand, tool.name);
  }
  a.name = std::string(util::trim(a.name));
  if (a.name.empty()) return invalid(VCase::NameMissing);
  if (util::scalar_count(a.name) > 80) return invalid(VCase::NameTooLong);
  auto project = lookups.project_of ? lookups.project_of(a.projectId) : std::nullopt;
  if (!project) return invalid(VCase::ProjectMissing);
  if (a.triggers.empty()) return invalid(VCase::NoTrigger);
  if (a.promptFile) {
    auto read = read_prompt_file(project->folder, *a.promptFile);
    if (!read) return Invalid(ValidationError::because(VCase::PromptFile, std::move(read.error())));
  }
  if (a.action.prompt.size() > 32768) return invalid(VCase::PromptTooLong);
  if (!a.promptFile && util::trim(a.action.prompt).empty() && blank(a.action.skill))
    return invalid(VCase::PromptMissing);
  for (const auto& t : a.triggers) {
    if (const auto* s = std::get_if<ScheduleTrigger>(&t)) {
      if (auto ok = validate_schedule(*s, now); !ok) return ok;
      if (a.enabled && s->preset == SchedulePreset::Once && s->at && *s->at <= now)
        return invalid(VCase::OnceInPast);
    } else if (const auto* g = std::get_if<GitTrigger>(&t)) {
      if (g->events.empty()) return invalid(VCase::NoGitEvent);
    } else if (const auto* p = std::get_if<PrTrigger>(&t)) {
      if (p->events.empty()) return invalid(VCase::NoPrEvent);
      for (const auto& f : p->filters) {
        if (auto ok = validate_filter(f); !ok) return ok;
      }
      if (p->intervalMinutes && *p->intervalMinutes == 0) return invalid(VCase::PollInterval);
    }
  }
  if (a.action.kind == ActionKind::MessageChat) {
    std::string chat(util::trim(a.action.chat.value_or("")));
    auto info = lookups.chat_info ? lookups.chat_info(chat) : std::nullopt;
    if (!info) return invalid(VCase::ChatMissing);
    if (info->archived) return invalid(VCase::ChatArchived);
  } else if (auto name = unsandboxed_name(a.action.harness);
             name && a.action.sandbox.value_or("") != "danger-full-access") {
    return invalid(VCase::Unsandboxed, std::string(*name));
  }
  const auto& p = a.policy;
  if (!in_range(p.maxConcurrent, 1, 10) || !in_range(p.queueDepth, 0, 50) ||
      !in_range(p.maxRunsPerHour, 1, 120) || !in_range(p.timeoutMinutes, 1, 1440))
    return invalid(VCase::LimitOutOfRange);
  if (p.quietHours) {
    auto window =
        schedule::parse_quiet_hours(*p.quietHours, schedule::trigger_time_zone(a.triggers));
    if (!window)
      return Invalid(ValidationError::because(VCase::QuietHours, std::move(window.error())));
  }
  if (a.preflight) {
    if (const auto* s = std::get_if<ScriptPreflight>(&*a.preflight)) {
      if (util::trim(s->command).empty() || s->command.size() > 16384)
        return invalid(VCase::PreflightCommand);
    } else if (const auto* n = std::get_if<NoOpenPrsMatching>(&*a.preflight)) {
      for (const auto& f : n->filters) {
        if (auto ok = validate_filter(f); !ok) return ok;
      }
    }
  }
  return {};
}

}  // namespace rovedizi::automations

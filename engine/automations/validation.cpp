#include "engine/automations/validation.h"

#include <array>

#include "engine/automations/filters.h"
#include "engine/automations/prompt_files.h"
#include "engine/automations/schedule.h"
#include "util/utf8.h"

namespace rovedizi::automations {

namespace {

using Fail = std::unexpected<std::string>;

bool valid_tool_name(std::string_view name) {
  if (name.empty() || name.size() > 24) return false;
  for (char c : name) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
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

std::expected<void, std::string> validate_schedule(const ScheduleTrigger& trigger, Instant now) {
  auto parsed = schedule::parse_schedule(trigger);
  if (!parsed) return Fail(parsed.error());
  if (!parsed->pattern) return {};
  auto cursor = schedule::next_after(*parsed, now);
  if (!cursor) return Fail("This schedule never runs");
  for (int i = 1; i < 12; ++i) {
    auto next = schedule::next_after(*parsed, *cursor);
    if (!next) break;
    if (*next - *cursor < std::chrono::seconds(300))
      return Fail("Schedules run at most every 5 minutes");
    cursor = next;
  }
  return {};
}

std::expected<void, std::string> validate_filter(const proto::Filter& filter) {
  auto values = proto::filter_value_words(filter.value);
  if (filter.op == "matches") {
    for (const auto& v : values) {
      auto compiled = filters::compile_pattern(v);
      if (!compiled) return Fail(compiled.error());
    }
  }
  if (filter.field == "draft" || filter.field == "merged") {
    bool ok = filter.op == "equals";
    if (ok && !std::holds_alternative<bool>(filter.value)) {
      const auto* text = std::get_if<std::string>(&filter.value);
      ok = text && (*text == "true" || *text == "false");
    }
    if (!ok) return Fail(field_display_name(filter.field) + " compares with equals true or false");
    return {};
  }
  if ((filter.op == "one_of" || filter.op == "not_one_of") && values.empty())
    return Fail("one_of and not_one_of need at least one value");
  return {};
}

std::expected<void, std::string> validate_automation(Automation& a, Instant now,
                                                     const ValidationLookups& lookups) {
  if (a.tools.size() > 8) return Fail("An automation can have at most 8 tools");
  for (std::size_t i = 0; i < a.tools.size(); ++i) {
    auto& tool = a.tools[i];
    tool.name = std::string(util::trim(tool.name));
    if (!valid_tool_name(tool.name))
      return Fail(tool.name + ": can't name a tool: use lowercase letters, digits, - and _");
    for (std::size_t j = 0; j < i; ++j) {
      if (a.tools[j].name == tool.name) return Fail("Two tools are named " + tool.name);
    }
    if (util::trim(tool.command).empty()) return Fail("The " + tool.name + " tool needs a command");
  }
  a.name = std::string(util::trim(a.name));
  if (a.name.empty()) return Fail("Name the automation");
  if (util::scalar_count(a.name) > 80) return Fail("Names have at most 80 characters");
  auto project = lookups.project_of ? lookups.project_of(a.projectId) : std::nullopt;
  if (!project) return Fail("Pick a project on this device");
  if (a.triggers.empty()) return Fail("Add at least one trigger");
  if (a.promptFile) {
    auto read = read_prompt_file(project->folder, *a.promptFile);
    if (!read) return Fail(read.error());
  }
  if (a.action.prompt.size() > 32768) return Fail("The prompt is too long");
  if (!a.promptFile && util::trim(a.action.prompt).empty() && blank(a.action.skill))
    return Fail("Write a prompt");
  for (const auto& t : a.triggers) {
    if (const auto* s = std::get_if<ScheduleTrigger>(&t)) {
      if (auto ok = validate_schedule(*s, now); !ok) return ok;
      if (a.enabled && s->preset == SchedulePreset::Once && s->at && *s->at <= now)
        return Fail("The one-time run is in the past");
    } else if (const auto* g = std::get_if<GitTrigger>(&t)) {
      if (g->events.empty()) return Fail("Pick a git event");
    } else if (const auto* p = std::get_if<PrTrigger>(&t)) {
      if (p->events.empty()) return Fail("Pick a pull request event");
      for (const auto& f : p->filters) {
        if (auto ok = validate_filter(f); !ok) return ok;
      }
      if (p->intervalMinutes && *p->intervalMinutes == 0) return Fail("Poll at most every minute");
    }
  }
  if (a.action.kind == ActionKind::MessageChat) {
    std::string chat(util::trim(a.action.chat.value_or("")));
    auto info = lookups.chat_info ? lookups.chat_info(chat) : std::nullopt;
    if (!info) return Fail("Pick the chat to message");
    if (info->archived) return Fail("The chat to message is archived");
  } else if (auto name = unsandboxed_name(a.action.harness);
             name && a.action.sandbox.value_or("") != "danger-full-access") {
    return Fail(std::string(*name) +
                " doesn't enforce a sandbox, so it can only run unattended with full access. "
                "Choose full access (and confirm it), or use Claude Code or Codex.");
  }
  const auto& p = a.policy;
  if (!in_range(p.maxConcurrent, 1, 10) || !in_range(p.queueDepth, 0, 50) ||
      !in_range(p.maxRunsPerHour, 1, 120) || !in_range(p.timeoutMinutes, 1, 1440))
    return Fail("A limit is out of range");
  if (p.quietHours) {
    auto window =
        schedule::parse_quiet_hours(*p.quietHours, schedule::trigger_time_zone(a.triggers));
    if (!window) return Fail(window.error());
  }
  if (a.preflight) {
    if (const auto* s = std::get_if<ScriptPreflight>(&*a.preflight)) {
      if (util::trim(s->command).empty() || s->command.size() > 16384)
        return Fail("The preflight script needs a command");
    } else if (const auto* n = std::get_if<NoOpenPrsMatching>(&*a.preflight)) {
      for (const auto& f : n->filters) {
        if (auto ok = validate_filter(f); !ok) return ok;
      }
    }
  }
  return {};
}

}  // namespace rovedizi::automations

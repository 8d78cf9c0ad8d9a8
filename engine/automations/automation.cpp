#include "engine/automations/automation.h"

#include <array>

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>

#include "engine/automations/json_in.h"

namespace rovedizi::automations {

namespace json = boost::json;
using namespace json_in;

namespace {

constexpr std::array<std::string_view, 10> kHarnessWords = {
    "claude-code", "codex", "cursor",   "devin",       "grok",
    "hermes",      "pi",    "opencode", "antigravity", "mock"};
constexpr std::array<std::string_view, 9> kReasoningWords = {
    "minimal", "low", "medium", "high", "xhigh", "max", "ultra", "ultracode", "ultrathink"};
constexpr std::array<std::string_view, 3> kSandboxWords = {"read-only", "workspace-write",
                                                           "danger-full-access"};
constexpr std::array<std::string_view, 2> kActionKinds = {"new_chat", "message_chat"};
constexpr std::array<std::string_view, 2> kCheckoutModes = {"worktree", "local"};
constexpr std::array<std::string_view, 2> kCatchUp = {"latest", "none"};
constexpr std::array<std::string_view, 5> kNotify = {"findings", "always", "failure", "success",
                                                     "never"};
constexpr std::array<std::string_view, 5> kTriggerKinds = {"schedule", "git", "pr", "linear",
                                                           "manual"};
constexpr std::array<std::string_view, 7> kPresets = {"once",   "hourly",  "daily", "weekdays",
                                                      "weekly", "monthly", "cron"};
constexpr std::array<std::string_view, 7> kWeekdays = {"mon", "tue", "wed", "thu",
                                                       "fri", "sat", "sun"};
constexpr std::array<std::string_view, 2> kGitEvents = {"branch_updated", "tag_created"};
constexpr std::array<std::string_view, 10> kPrEvents = {
    "opened",           "pushed",         "merged",    "label_added", "review_requested",
    "review_submitted", "review_comment", "ci_failed", "ci_passed",   "comment_command"};
constexpr std::array<std::string_view, 3> kPreflightKinds = {"no_new_commits",
                                                             "no_open_prs_matching", "script"};
constexpr std::array<std::string_view, 9> kFilterFields = {
    "author", "title", "body", "base", "head", "labels", "draft", "merged", "authorAssociation"};
constexpr std::array<std::string_view, 6> kFilterOps = {"equals", "contains",   "starts_with",
                                                        "one_of", "not_one_of", "matches"};

// A word member kept as its text once it is one of `words`.
auto word_text(std::span<const std::string_view> words) {
  return [words](const json::value& v) -> Read<std::string> {
    AUT_READ(index, word(v, words));
    return std::string(words[index]);
  };
}

template <class E>
auto word_enum(std::span<const std::string_view> words) {
  return [words](const json::value& v) -> Read<E> {
    AUT_READ(index, word(v, words));
    return static_cast<E>(index);
  };
}

auto word_list(std::span<const std::string_view> words) {
  return [words](const json::value& v) -> Read<std::vector<int>> {
    const auto* a = v.if_array();
    if (!a) return std::unexpected(invalid_type(v, "a sequence"));
    std::vector<int> out;
    for (const auto& item : *a) {
      AUT_READ(index, word(item, words));
      out.push_back(static_cast<int>(index));
    }
    return out;
  };
}

Read<proto::FilterValue> filter_value(const json::value& v) {
  if (const auto* b = v.if_bool()) return proto::FilterValue(*b);
  if (const auto* s = v.if_string()) return proto::FilterValue(std::string(*s));
  if (const auto* a = v.if_array()) {
    std::vector<std::string> words;
    for (const auto& item : *a) {
      const auto* s = item.if_string();
      if (!s) break;
      words.emplace_back(*s);
    }
    if (words.size() == a->size()) return proto::FilterValue(std::move(words));
  }
  return std::unexpected(RecordError::of(RecordError::Case::NoVariant, "FilterValue"));
}

Read<std::vector<proto::Filter>> filter_list(const json::value& v) {
  return list_of<proto::Filter>(v, [](const json::value& item) { return read_filter(item); });
}

Read<ScheduleTrigger> read_schedule(const json::object& o) {
  Members m(o);
  ScheduleTrigger t;
  auto preset = m.required("preset", word_enum<SchedulePreset>(kPresets));
  t.preset = preset;
  auto time = m.optional("time", text);
  t.time = std::move(time);
  auto minute = m.optional("minute", u8);
  t.minute = minute;
  auto days = m.or_default("days", std::vector<int>{}, word_list(kWeekdays));
  t.days = std::move(days);
  auto day = m.optional("dayOfMonth", u8);
  t.dayOfMonth = day;
  auto at = m.optional("at", instant);
  t.at = at;
  auto cron = m.optional("cron", text);
  t.cron = std::move(cron);
  auto tz = m.or_default("tz", proto::default_time_zone(), text);
  t.tz = std::move(tz);
  if (m.fault()) return std::unexpected(*m.fault());
  return t;
}

Read<GitTrigger> read_git(const json::object& o) {
  Members m(o);
  GitTrigger t;
  auto events = m.required("events", word_list(kGitEvents));
  t.events = std::move(events);
  auto branches = m.or_default("branches", std::vector<std::string>{}, texts);
  t.branches = std::move(branches);
  auto tags = m.or_default("tags", std::vector<std::string>{}, texts);
  t.tags = std::move(tags);
  auto fetch = m.optional("fetchIntervalMinutes", u32);
  t.fetchIntervalMinutes = fetch;
  if (m.fault()) return std::unexpected(*m.fault());
  return t;
}

Read<PrTrigger> read_pr(const json::object& o) {
  Members m(o);
  PrTrigger t;
  auto events = m.required("events", word_list(kPrEvents));
  t.events = std::move(events);
  auto filters = m.or_default("filters", proto::default_pr_filters(), filter_list);
  t.filters = std::move(filters);
  auto interval = m.optional("intervalMinutes", u32);
  t.intervalMinutes = interval;
  auto coalesce = m.optional("coalesceSeconds", u32);
  t.coalesceSeconds = coalesce;
  auto prefix = m.optional("commandPrefix", text);
  t.commandPrefix = std::move(prefix);
  if (m.fault()) return std::unexpected(*m.fault());
  return t;
}

Read<LinearTrigger> read_linear(const json::object& o) {
  Members m(o);
  LinearTrigger t;
  auto team = m.optional("team", text);
  t.team = std::move(team);
  auto project = m.optional("project", text);
  t.project = std::move(project);
  auto labels = m.or_default("labels", std::vector<std::string>{}, texts);
  t.labels = std::move(labels);
  if (m.fault()) return std::unexpected(*m.fault());
  return t;
}

Read<Action> read_action(const json::value& v) {
  AUT_READ(o, object(v, "struct Action"));
  Members m(*o);
  Action a;
  auto kind = m.or_default("kind", ActionKind::NewChat, word_enum<ActionKind>(kActionKinds));
  a.kind = kind;
  auto chat = m.optional("chat", text);
  a.chat = std::move(chat);
  auto harness = m.required("harness", word_text(kHarnessWords));
  a.harness = std::move(harness);
  auto model = m.optional("model", text);
  a.model = std::move(model);
  auto reasoning = m.optional("reasoning", word_text(kReasoningWords));
  a.reasoning = std::move(reasoning);
  auto prompt = m.or_default("prompt", std::string(), text);
  a.prompt = std::move(prompt);
  auto skill = m.optional("skill", text);
  a.skill = std::move(skill);
  auto checkout =
      m.or_default("checkout", CheckoutMode::Worktree, word_enum<CheckoutMode>(kCheckoutModes));
  a.checkout = checkout;
  auto sandbox = m.optional("sandbox", word_text(kSandboxWords));
  a.sandbox = std::move(sandbox);
  auto approve = m.optional("autoApprove", boolean);
  a.autoApprove = approve;
  if (m.fault()) return std::unexpected(*m.fault());
  return a;
}

Read<QuietHours> read_quiet_hours(const json::value& v) {
  AUT_READ(o, object(v, "struct QuietHours"));
  Members m(*o);
  QuietHours q;
  auto start = m.required("start", text);
  auto end = m.required("end", text);
  q.start = std::move(start);
  q.end = std::move(end);
  if (m.fault()) return std::unexpected(*m.fault());
  return q;
}

Read<Policy> read_policy(const json::value& v) {
  AUT_READ(o, object(v, "struct Policy"));
  Members m(*o);
  Policy p;
  auto max_concurrent = m.or_default("maxConcurrent", p.maxConcurrent, u32);
  auto queue = m.or_default("queueDepth", p.queueDepth, u32);
  auto per_hour = m.or_default("maxRunsPerHour", p.maxRunsPerHour, u32);
  auto timeout = m.or_default("timeoutMinutes", p.timeoutMinutes, u32);
  auto catch_up = m.or_default("catchUp", CatchUp::Latest, word_enum<CatchUp>(kCatchUp));
  auto quiet = m.optional("quietHours", read_quiet_hours);
  if (m.fault()) return std::unexpected(*m.fault());
  p.maxConcurrent = max_concurrent;
  p.queueDepth = queue;
  p.maxRunsPerHour = per_hour;
  p.timeoutMinutes = timeout;
  p.catchUp = catch_up;
  p.quietHours = std::move(quiet);
  return p;
}

Read<Delivery> read_delivery(const json::value& v) {
  AUT_READ(o, object(v, "struct Delivery"));
  Members m(*o);
  Delivery d;
  auto notify = m.or_default("notify", NotifyWhen::Findings, word_enum<NotifyWhen>(kNotify));
  auto archive = m.or_default("autoArchiveNoAction", true, boolean);
  if (m.fault()) return std::unexpected(*m.fault());
  d.notify = notify;
  d.autoArchiveNoAction = archive;
  return d;
}

Read<AutomationTool> read_tool(const json::value& v) {
  AUT_READ(o, object(v, "struct AutomationTool"));
  Members m(*o);
  AutomationTool t;
  auto kind = m.required("kind", text);
  auto name = m.required("name", text);
  auto command = m.required("command", text);
  auto args = m.or_default("args", std::vector<std::string>{}, texts);
  auto env = m.or_default("env", std::map<std::string, std::string>{}, text_map);
  auto ready = m.or_default("ready", false, boolean);
  if (m.fault()) return std::unexpected(*m.fault());
  t.kind = std::move(kind);
  t.name = std::move(name);
  t.command = std::move(command);
  t.args = std::move(args);
  t.env = std::move(env);
  t.ready = ready;
  return t;
}

json::array texts_value(const std::vector<std::string>& items) {
  json::array out;
  for (const auto& item : items) out.emplace_back(item);
  return out;
}

json::array words_value(const std::vector<int>& items, std::span<const std::string_view> words) {
  json::array out;
  for (int item : items) out.emplace_back(words[static_cast<std::size_t>(item)]);
  return out;
}

json::array filters_value(const std::vector<proto::Filter>& filters) {
  json::array out;
  for (const auto& f : filters) out.push_back(proto::to_value(f));
  return out;
}

}  // namespace

std::string_view trigger_kind_word(const Trigger& trigger) {
  return kTriggerKinds[trigger.index()];
}

std::expected<proto::Filter, RecordError> read_filter(const json::value& value) {
  AUT_READ(o, object(value, "struct Filter"));
  Members m(*o);
  proto::Filter f;
  auto field = m.required("field", word_text(kFilterFields));
  auto op = m.required("op", word_text(kFilterOps));
  auto v = m.required("value", filter_value);
  if (m.fault()) return std::unexpected(*m.fault());
  f.field = std::move(field);
  f.op = std::move(op);
  f.value = std::move(v);
  return f;
}

std::expected<Trigger, RecordError> read_trigger(const json::value& value) {
  AUT_READ(o, object(value, "internally tagged enum Trigger"));
  // The kind is read first, wherever it stands; the variant's members follow.
  AUT_READ(kind, required(*o, "kind", [](const json::value& v) { return word(v, kTriggerKinds); }));
  switch (kind) {
    case 0: {
      AUT_READ(t, read_schedule(*o));
      return Trigger(std::move(t));
    }
    case 1: {
      AUT_READ(t, read_git(*o));
      return Trigger(std::move(t));
    }
    case 2: {
      AUT_READ(t, read_pr(*o));
      return Trigger(std::move(t));
    }
    case 3: {
      AUT_READ(t, read_linear(*o));
      return Trigger(std::move(t));
    }
    default:
      return Trigger(ManualTrigger{});
  }
}

std::expected<std::optional<Preflight>, RecordError> read_preflight(const json::value& value) {
  if (value.is_null()) return std::nullopt;
  AUT_READ(o, object(value, "internally tagged enum Preflight"));
  AUT_READ(kind,
           required(*o, "kind", [](const json::value& v) { return word(v, kPreflightKinds); }));
  Members m(*o);
  if (kind == 0) {
    auto branch = m.optional("branch", text);
    if (m.fault()) return std::unexpected(*m.fault());
    return Preflight(NoNewCommits{std::move(branch)});
  }
  if (kind == 1) {
    auto filters = m.or_default("filters", std::vector<proto::Filter>{}, filter_list);
    if (m.fault()) return std::unexpected(*m.fault());
    return Preflight(NoOpenPrsMatching{std::move(filters)});
  }
  ScriptPreflight s;
  auto command = m.required("command", text);
  auto timeout = m.or_default("timeoutSecs", s.timeoutSecs, u32);
  auto items = m.or_default("maxItems", s.maxItems, u32);
  if (m.fault()) return std::unexpected(*m.fault());
  s.command = std::move(command);
  s.timeoutSecs = timeout;
  s.maxItems = items;
  return Preflight(std::move(s));
}

std::expected<Automation, RecordError> read_automation(const json::value& value) {
  AUT_READ(o, object(value, "struct Automation"));
  Members m(*o);
  Automation a;
  auto id = m.or_default("id", std::string(), text);
  auto name = m.required("name", text);
  auto enabled = m.or_default("enabled", true, boolean);
  auto project = m.required("projectId", text);
  auto triggers = m.or_default("triggers", std::vector<Trigger>{}, [](const json::value& v) {
    return list_of<Trigger>(v, [](const json::value& t) { return read_trigger(t); });
  });
  auto preflight = m.or_default("preflight", std::optional<Preflight>(), read_preflight);
  auto action = m.required("action", read_action);
  auto policy = m.or_default("policy", Policy{}, read_policy);
  auto delivery = m.or_default("delivery", Delivery{}, read_delivery);
  auto memory = m.or_default("memory", false, boolean);
  auto reschedule = m.or_default("allowSelfReschedule", false, boolean);
  auto prompt_file = m.optional("promptFile", text);
  auto tools = m.or_default("tools", std::vector<AutomationTool>{}, [](const json::value& v) {
    return list_of<AutomationTool>(v, read_tool);
  });
  auto created = m.or_default("createdAt", Instant{}, instant);
  auto updated = m.or_default("updatedAt", Instant{}, instant);
  if (m.fault()) return std::unexpected(*m.fault());
  a.id = std::move(id);
  a.name = std::move(name);
  a.enabled = enabled;
  a.projectId = std::move(project);
  a.triggers = std::move(triggers);
  a.preflight = std::move(preflight);
  a.action = std::move(action);
  a.policy = std::move(policy);
  a.delivery = std::move(delivery);
  a.memory = memory;
  a.allowSelfReschedule = reschedule;
  a.promptFile = std::move(prompt_file);
  a.tools = std::move(tools);
  a.createdAt = created;
  a.updatedAt = updated;
  return a;
}

json::value to_value(const Trigger& trigger) {
  json::object o;
  o["kind"] = trigger_kind_word(trigger);
  if (const auto* s = std::get_if<ScheduleTrigger>(&trigger)) {
    o["preset"] = kPresets[static_cast<std::size_t>(s->preset)];
    if (s->time) o["time"] = *s->time;
    if (s->minute) o["minute"] = *s->minute;
    if (!s->days.empty()) o["days"] = words_value(s->days, kWeekdays);
    if (s->dayOfMonth) o["dayOfMonth"] = *s->dayOfMonth;
    if (s->at) o["at"] = instant_text(*s->at);
    if (s->cron) o["cron"] = *s->cron;
    o["tz"] = s->tz;
  } else if (const auto* g = std::get_if<GitTrigger>(&trigger)) {
    o["events"] = words_value(g->events, kGitEvents);
    if (!g->branches.empty()) o["branches"] = texts_value(g->branches);
    if (!g->tags.empty()) o["tags"] = texts_value(g->tags);
    if (g->fetchIntervalMinutes) o["fetchIntervalMinutes"] = *g->fetchIntervalMinutes;
  } else if (const auto* p = std::get_if<PrTrigger>(&trigger)) {
    o["events"] = words_value(p->events, kPrEvents);
    o["filters"] = filters_value(p->filters);
    if (p->intervalMinutes) o["intervalMinutes"] = *p->intervalMinutes;
    if (p->coalesceSeconds) o["coalesceSeconds"] = *p->coalesceSeconds;
    if (p->commandPrefix) o["commandPrefix"] = *p->commandPrefix;
  } else if (const auto* l = std::get_if<LinearTrigger>(&trigger)) {
    if (l->team) o["team"] = *l->team;
    if (l->project) o["project"] = *l->project;
    if (!l->labels.empty()) o["labels"] = texts_value(l->labels);
  }
  return o;
}

json::value to_value(const Preflight& preflight) {
  json::object o;
  o["kind"] = kPreflightKinds[preflight.index()];
  if (const auto* n = std::get_if<NoNewCommits>(&preflight)) {
    if (n->branch) o["branch"] = *n->branch;
  } else if (const auto* p = std::get_if<NoOpenPrsMatching>(&preflight)) {
    o["filters"] = filters_value(p->filters);
  } else if (const auto* s = std::get_if<ScriptPreflight>(&preflight)) {
    o["command"] = s->command;
    o["timeoutSecs"] = s->timeoutSecs;
    o["maxItems"] = s->maxItems;
  }
  return o;
}

json::value to_value(const Automation& a) {
  json::object o;
  o["id"] = a.id;
  o["name"] = a.name;
  o["enabled"] = a.enabled;
  o["projectId"] = a.projectId;
  json::array triggers;
  for (const auto& t : a.triggers) triggers.push_back(to_value(t));
  o["triggers"] = std::move(triggers);
  if (a.preflight) o["preflight"] = to_value(*a.preflight);
  json::object action;
  action["kind"] = kActionKinds[static_cast<std::size_t>(a.action.kind)];
  if (a.action.chat) action["chat"] = *a.action.chat;
  action["harness"] = a.action.harness;
  if (a.action.model) action["model"] = *a.action.model;
  if (a.action.reasoning) action["reasoning"] = *a.action.reasoning;
  action["prompt"] = a.action.prompt;
  if (a.action.skill) action["skill"] = *a.action.skill;
  action["checkout"] = kCheckoutModes[static_cast<std::size_t>(a.action.checkout)];
  if (a.action.sandbox) action["sandbox"] = *a.action.sandbox;
  if (a.action.autoApprove) action["autoApprove"] = *a.action.autoApprove;
  o["action"] = std::move(action);
  json::object policy;
  policy["maxConcurrent"] = a.policy.maxConcurrent;
  policy["queueDepth"] = a.policy.queueDepth;
  policy["maxRunsPerHour"] = a.policy.maxRunsPerHour;
  policy["timeoutMinutes"] = a.policy.timeoutMinutes;
  policy["catchUp"] = kCatchUp[static_cast<std::size_t>(a.policy.catchUp)];
  if (a.policy.quietHours) {
    json::object quiet;
    quiet["start"] = a.policy.quietHours->start;
    quiet["end"] = a.policy.quietHours->end;
    policy["quietHours"] = std::move(quiet);
  }
  o["policy"] = std::move(policy);
  json::object delivery;
  delivery["notify"] = kNotify[static_cast<std::size_t>(a.delivery.notify)];
  delivery["autoArchiveNoAction"] = a.delivery.autoArchiveNoAction;
  o["delivery"] = std::move(delivery);
  o["memory"] = a.memory;
  o["allowSelfReschedule"] = a.allowSelfReschedule;
  if (a.promptFile) o["promptFile"] = *a.promptFile;
  if (!a.tools.empty()) {
    json::array tools;
    for (const auto& t : a.tools) {
      json::object tool;
      tool["kind"] = t.kind;
      tool["name"] = t.name;
      tool["command"] = t.command;
      if (!t.args.empty()) tool["args"] = texts_value(t.args);
      if (!t.env.empty()) {
        json::object env;
        for (const auto& [k, v] : t.env) env[k] = v;
        tool["env"] = std::move(env);
      }
      tool["ready"] = t.ready;
      tools.push_back(std::move(tool));
    }
    o["tools"] = std::move(tools);
  }
  o["createdAt"] = instant_text(a.createdAt);
  o["updatedAt"] = instant_text(a.updatedAt);
  return o;
}

}  // namespace rovedizi::automations

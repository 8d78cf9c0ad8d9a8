#pragma once

// An automation definition and the records inside it (triggers, preflight, action, policy,
// delivery, tools), with the one JSON reader and writer every caller uses: the RPC params, the
// pending changes and the definitions file. The reader checks form only (presence, JSON types,
// words, integer widths); what a definition means on this device is checked by validation.
// Pure and thread-safe.

#include <chrono>
#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <boost/json/value.hpp>

#include "engine/automations/record_error.h"
#include "proto/automation_labels.h"

namespace rovedizi::automations {

using Instant = std::chrono::system_clock::time_point;

enum class SchedulePreset : std::uint8_t { Once, Hourly, Daily, Weekdays, Weekly, Monthly, Cron };

struct ScheduleTrigger {
  SchedulePreset preset = SchedulePreset::Daily;
  std::optional<std::string> time;
  std::optional<std::uint8_t> minute;
  std::vector<int> days;  // 0 = mon ... 6 = sun, as stored
  std::optional<std::uint8_t> dayOfMonth;
  std::optional<Instant> at;
  std::optional<std::string> cron;
  std::string tz = proto::default_time_zone();
  bool operator==(const ScheduleTrigger&) const = default;
};

// "branch_updated" (0), "tag_created" (1).
struct GitTrigger {
  std::vector<int> events;
  std::vector<std::string> branches;
  std::vector<std::string> tags;
  std::optional<std::uint32_t> fetchIntervalMinutes;
  bool operator==(const GitTrigger&) const = default;
};

// Event words in order: "opened", "pushed", "merged", "label_added", "review_requested",
// "review_submitted", "review_comment", "ci_failed", "ci_passed", "comment_command".
struct PrTrigger {
  std::vector<int> events;
  std::vector<proto::Filter> filters;
  std::optional<std::uint32_t> intervalMinutes;
  std::optional<std::uint32_t> coalesceSeconds;
  std::optional<std::string> commandPrefix;
  bool operator==(const PrTrigger&) const = default;
};

struct LinearTrigger {
  std::optional<std::string> team;
  std::optional<std::string> project;
  std::vector<std::string> labels;
  bool operator==(const LinearTrigger&) const = default;
};

struct ManualTrigger {
  bool operator==(const ManualTrigger&) const = default;
};

using Trigger = std::variant<ScheduleTrigger, GitTrigger, PrTrigger, LinearTrigger, ManualTrigger>;
// "schedule", "git", "pr", "linear", "manual".
std::string_view trigger_kind_word(const Trigger& trigger);

struct NoNewCommits {
  std::optional<std::string> branch;
  bool operator==(const NoNewCommits&) const = default;
};
struct NoOpenPrsMatching {
  std::vector<proto::Filter> filters;
  bool operator==(const NoOpenPrsMatching&) const = default;
};
struct ScriptPreflight {
  std::string command;
  std::uint32_t timeoutSecs = 60;
  std::uint32_t maxItems = 10;
  bool operator==(const ScriptPreflight&) const = default;
};
using Preflight = std::variant<NoNewCommits, NoOpenPrsMatching, ScriptPreflight>;

enum class ActionKind : std::uint8_t { NewChat, MessageChat };
enum class CheckoutMode : std::uint8_t { Worktree, Local };
enum class CatchUp : std::uint8_t { Latest, None };
enum class NotifyWhen : std::uint8_t { Findings, Always, Failure, Success, Never };

struct Action {
  ActionKind kind = ActionKind::NewChat;
  std::optional<std::string> chat;
  std::string harness;  // a harness word ("claude-code", "codex", ...)
  std::optional<std::string> model;
  std::optional<std::string> reasoning;  // a reasoning-effort word
  std::string prompt;
  std::optional<std::string> skill;
  CheckoutMode checkout = CheckoutMode::Worktree;
  std::optional<std::string> sandbox;  // "read-only", "workspace-write", "danger-full-access"
  std::optional<bool> autoApprove;
  bool operator==(const Action&) const = default;
};

struct QuietHours {
  std::string start;
  std::string end;
  bool operator==(const QuietHours&) const = default;
};

struct Policy {
  std::uint32_t maxConcurrent = 1;
  std::uint32_t queueDepth = 5;
  std::uint32_t maxRunsPerHour = 20;
  std::uint32_t timeoutMinutes = 60;
  CatchUp catchUp = CatchUp::Latest;
  std::optional<QuietHours> quietHours;
  bool operator==(const Policy&) const = default;
};

struct Delivery {
  NotifyWhen notify = NotifyWhen::Findings;
  bool autoArchiveNoAction = true;
  bool operator==(const Delivery&) const = default;
};

struct AutomationTool {
  std::string kind;
  std::string name;
  std::string command;
  std::vector<std::string> args;
  std::map<std::string, std::string> env;  // ascending byte order, as written
  bool ready = false;
  bool operator==(const AutomationTool&) const = default;
};

struct Automation {
  std::string id;
  std::string name;
  bool enabled = true;
  std::string projectId;
  std::vector<Trigger> triggers;
  std::optional<Preflight> preflight;
  Action action;
  Policy policy;
  Delivery delivery;
  bool memory = false;
  bool allowSelfReschedule = false;
  std::optional<std::string> promptFile;
  std::vector<AutomationTool> tools;
  Instant createdAt{};
  Instant updatedAt{};
  bool operator==(const Automation&) const = default;
};

// Readers: the record or the reader's error text.
std::expected<Automation, RecordError> read_automation(const boost::json::value& value);
std::expected<Trigger, RecordError> read_trigger(const boost::json::value& value);
std::expected<std::optional<Preflight>, RecordError> read_preflight(
    const boost::json::value& value);
std::expected<proto::Filter, RecordError> read_filter(const boost::json::value& value);

// Writers: keys in table order, unset optional fields left out.
boost::json::value to_value(const Automation& automation);
boost::json::value to_value(const Trigger& trigger);
boost::json::value to_value(const Preflight& preflight);

}  // namespace rovedizi::automations

#pragma once

// The content of `automations.json` (definitions, per-automation scheduler state, pending
// changes, settings) and of `automation-secrets.json`, with their readers and the exact bytes
// their writers produce. Pure and thread-safe.

#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include "engine/automations/automation.h"
#include "engine/automations/record_error.h"

namespace rovedizi::automations {

struct AutomationState {
  std::optional<Instant> lastCheck;
  std::uint32_t consecutiveFailures = 0;
  std::optional<std::string> pausedError;
  std::optional<Instant> nextRunOverride;
  std::map<std::string, std::string> seenShas;
  bool operator==(const AutomationState&) const = default;
};

struct PendingChange {
  std::string id;
  std::optional<std::string> automationId;
  Automation proposed;
  std::optional<std::string> requestedByChat;
  std::optional<std::string> note;
  Instant createdAt{};
  bool operator==(const PendingChange&) const = default;
};

struct AutomationSettings {
  std::uint32_t maxConcurrentRuns = 2;
  bool operator==(const AutomationSettings&) const = default;
};

struct DefsFile {
  std::uint32_t version = 1;
  std::vector<Automation> automations;
  std::map<std::string, AutomationState> state;  // ascending byte order of the id
  std::vector<PendingChange> pending;
  AutomationSettings settings;
  bool operator==(const DefsFile&) const = default;
};

// The state of the stored automation `id`, created with every field at its default when
// missing; none when no automation has that id, so a change never leaves a state behind an
// automation deleted meanwhile.
AutomationState* stored_state(DefsFile& defs, std::string_view id);

// Reads the file's text; an absent version reads as 0 (the caller checks it).
std::expected<DefsFile, RecordError> read_defs_file(std::string_view text);
// Two-space indented JSON, keys in order, one line feed at the end.
std::string write_defs_file(const DefsFile& defs);

boost::json::value to_value(const AutomationState& state);
boost::json::value to_value(const PendingChange& change);

// The secrets: automation id (or "_integrations") → name → variable → value. A text that is
// not a JSON object of objects of objects of strings reads as nothing.
using Secrets = boost::json::object;
std::optional<Secrets> read_secrets(std::string_view text);
// Two-space indented JSON, keys in ascending byte order at every level, no final line feed.
std::string write_secrets(const Secrets& secrets);

// Tool name → variable → value, the entry of one automation.
using ToolSecrets = std::map<std::string, std::map<std::string, std::string>>;
ToolSecrets tool_secrets_of(const Secrets& secrets, std::string_view automation_id);
boost::json::object tool_secrets_value(const ToolSecrets& secrets);

}  // namespace rovedizi::automations

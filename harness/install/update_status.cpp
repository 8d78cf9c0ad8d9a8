#include "harness/install/update_status.h"

#include <boost/json/object.hpp>
#include <boost/json/serialize.hpp>

#include <spdlog/spdlog.h>

#include "harness/install/managed_dir.h"
#include "harness/install/updates/family_updates.h"
#include "util/atomic_file.h"
#include "util/json_read.h"
#include "util/json_repeated_keys.h"
#include "util/private_files.h"
#include "util/read_file.h"

namespace rovedizi::harness::install {

namespace fs = std::filesystem;
namespace json = boost::json;

std::string_view policy_word(UpdatePolicy policy) {
  switch (policy) {
    case UpdatePolicy::Notify:
      return "notify";
    case UpdatePolicy::AutoWhenIdle:
      return "auto-when-idle";
    case UpdatePolicy::Off:
      return "off";
  }
  return "notify";
}

std::optional<UpdatePolicy> parse_policy(std::string_view word) {
  if (word == "notify") return UpdatePolicy::Notify;
  if (word == "auto-when-idle") return UpdatePolicy::AutoWhenIdle;
  if (word == "off") return UpdatePolicy::Off;
  return std::nullopt;
}

json::value status_json(const HarnessUpdateStatus& s) {
  json::object out;
  out["harness"] = std::string(s.harness.wire_name());
  if (s.installed_version) out["installedVersion"] = *s.installed_version;
  if (s.latest_version) out["latestVersion"] = *s.latest_version;
  if (s.channel) out["channel"] = *s.channel;
  out["source"] = s.source;
  out["policy"] = std::string(policy_word(s.policy));
  out["phase"] = s.phase;
  if (s.progress) {
    json::object progress;
    if (s.progress->completed_bytes) progress["completedBytes"] = *s.progress->completed_bytes;
    if (s.progress->total_bytes) progress["totalBytes"] = *s.progress->total_bytes;
    if (s.progress->message) progress["message"] = *s.progress->message;
    out["progress"] = std::move(progress);
  }
  if (s.checked_at) out["checkedAt"] = *s.checked_at;
  if (s.error) {
    json::object error;
    error["message"] = s.error->message;
    error["retryable"] = s.error->retryable;
    error["kind"] = s.error->kind;
    out["error"] = std::move(error);
  }
  out["canApply"] = s.can_apply;
  if (s.manual_command) out["manualCommand"] = *s.manual_command;
  return out;
}

std::string_view command_text(HarnessKind kind) {
  return updates::family_updates(kind).command;
}

bool applies_by_default(HarnessKind kind) {
  return updates::family_updates(kind).applies_by_default;
}

UpdatePolicy UpdatePreferences::policy_of(HarnessKind kind) const {
  auto it = policies.find(kind.index());
  return it == policies.end() ? UpdatePolicy::Notify : it->second;
}

std::optional<UpdatePreferences> parse_preferences(std::string_view text) {
  util::JsonReadOptions options;
  options.reject_duplicate_keys = false;
  auto parsed = util::json_parse(text, options);
  if (!parsed || !parsed->is_object()) return std::nullopt;
  // A member, or an agent inside one, given twice spoils the file; a key the file does not read
  // may repeat.
  for (const auto& repeat : util::json_repeated_keys(text, options.max_depth)) {
    const bool member =
        repeat.path.empty() && (repeat.key == "policies" || repeat.key == "dismissedVersions");
    const bool in_member = repeat.path.size() == 1 &&
                           (repeat.path[0] == util::JsonStep(std::string("policies")) ||
                            repeat.path[0] == util::JsonStep(std::string("dismissedVersions")));
    if (member || in_member) return std::nullopt;
  }
  UpdatePreferences prefs;
  const auto& root = parsed->as_object();
  if (const auto* policies = root.if_contains("policies")) {
    if (!policies->is_object()) return std::nullopt;
    for (const auto& [key, value] : policies->as_object()) {
      auto kind = HarnessKind::from_wire_name(key);
      if (!kind || !value.is_string()) return std::nullopt;
      auto policy = parse_policy(value.as_string());
      if (!policy) return std::nullopt;
      prefs.policies[kind->index()] = *policy;
    }
  }
  if (const auto* dismissed = root.if_contains("dismissedVersions")) {
    if (!dismissed->is_object()) return std::nullopt;
    for (const auto& [key, value] : dismissed->as_object()) {
      auto kind = HarnessKind::from_wire_name(key);
      if (!kind || !value.is_string()) return std::nullopt;
      prefs.dismissed[kind->index()] = std::string(value.as_string());
    }
  }
  return prefs;
}

namespace {

template <class Map, class Text>
std::string write_member(const Map& map, Text text) {
  if (map.empty()) return "{}";
  std::string out = "{\n";
  bool first = true;
  for (const auto& [index, value] : map) {
    if (!first) out += ",\n";
    first = false;
    auto kind = HarnessKind::all()[index];
    out += "    " + json::serialize(json::value(std::string(kind.wire_name()))) + ": " +
           json::serialize(json::value(std::string(text(value))));
  }
  out += "\n  }";
  return out;
}

}  // namespace

std::string write_preferences(const UpdatePreferences& prefs) {
  return "{\n  \"policies\": " +
         write_member(prefs.policies, [](UpdatePolicy p) { return policy_word(p); }) +
         ",\n  \"dismissedVersions\": " +
         write_member(prefs.dismissed, [](const std::string& v) -> std::string_view { return v; }) +
         "\n}";
}

UpdatePreferences load_preferences(const fs::path& data_dir) {
  auto text = util::read_file(data_dir / kPreferencesFile);
  if (!text) return {};
  return parse_preferences(*text).value_or(UpdatePreferences{});
}

void save_preferences(const fs::path& data_dir, const UpdatePreferences& prefs) {
  // Saves take turns on the updater's save lock, so one fixed temporary serves them all and a
  // save replaces what a failed one left behind.
  const auto target = data_dir / kPreferencesFile;
  auto temporary = target;
  temporary.replace_extension("json.tmp");
  auto saved =
      util::write_file_through(target, temporary, write_preferences(prefs), util::kPrivateFileMode);
  if (!saved)
    spdlog::warn("harness update preferences save failed error={}", saved.error().message());
}

}  // namespace rovedizi::harness::install

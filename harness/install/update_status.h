#pragma once

// The records of the agent update service: each family's `HarnessUpdateStatus` with its JSON
// form, the update policies, and the update preferences file `harness-update-prefs.json`
// (policies and dismissed versions) with its strict reader and its writer. Pure except for
// the file load and save, which block.

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include <boost/json/value.hpp>

#include "proto/harness_kind.h"

namespace rovedizi::harness::install {

using proto::HarnessKind;

enum class UpdatePolicy : std::uint8_t { Notify, AutoWhenIdle, Off };
std::string_view policy_word(UpdatePolicy policy);
std::optional<UpdatePolicy> parse_policy(std::string_view word);

struct UpdateProgress {
  std::optional<std::uint64_t> completed_bytes;
  std::optional<std::uint64_t> total_bytes;
  std::optional<std::string> message;
};

struct UpdateStatusError {
  std::string message;
  bool retryable = true;
  std::string kind;  // "check" or "install"
};

struct HarnessUpdateStatus {
  HarnessKind harness = HarnessKind::Mock;
  std::optional<std::string> installed_version;
  std::optional<std::string> latest_version;
  std::optional<std::string> channel = std::string("stable");
  std::string source = "unknown";
  UpdatePolicy policy = UpdatePolicy::Notify;
  std::string phase = "dormant";
  std::optional<UpdateProgress> progress;
  std::optional<std::int64_t> checked_at;
  std::optional<UpdateStatusError> error;
  bool can_apply = false;
  std::optional<std::string> manual_command;
};

// Keys in the fixed order; absent optionals are left out.
boost::json::value status_json(const HarnessUpdateStatus& status);

// The table's command text (also the manual text for the families without a special rule).
std::string_view command_text(HarnessKind kind);
// Whether the engine can update the family by itself before anything is known of it.
bool applies_by_default(HarnessKind kind);

struct UpdatePreferences {
  std::map<std::uint8_t, UpdatePolicy> policies;
  std::map<std::uint8_t, std::string> dismissed;
  UpdatePolicy policy_of(HarnessKind kind) const;
};

inline constexpr std::string_view kPreferencesFile = "harness-update-prefs.json";

// None for text that is not JSON, a member given twice, a key that is no family's wire name
// or a policy that is none of the three words; missing members are empty, unknown ones skipped.
std::optional<UpdatePreferences> parse_preferences(std::string_view text);
// `policies` then `dismissedVersions`, two-space indentation, "key": value.
std::string write_preferences(const UpdatePreferences& prefs);
// The file in `data_dir`, empty preferences when it is absent or does not parse. Blocking.
UpdatePreferences load_preferences(const std::filesystem::path& data_dir);
// Written whole to `harness-update-prefs.json.tmp`, then renamed; failures are logged. Blocking.
void save_preferences(const std::filesystem::path& data_dir, const UpdatePreferences& prefs);

}  // namespace rovedizi::harness::install

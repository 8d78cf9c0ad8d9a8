#pragma once

// The bodies of the harness RPC methods, returning their results' JSON; the engine's RPC
// dispatcher reads the params, calls these and writes the reply. Engine-thread coroutines.
//
//   ListHarnesses      -> list_harnesses_result
//   SetHarnessEnabled  -> set_harness_enabled_result
//   ListModels         -> list_models_result
//   ListCommands       -> list_commands_result
//   ListSkills         -> list_skills_result
//   SetTitleSettings   -> set_title_settings_result
// Discovery (models, commands, skills) holds the family's run lock shared while it uses the
// agent program, so an agent update waits for it and a discovery waits for an update.

#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

#include <boost/asio/awaitable.hpp>
#include <boost/json/value.hpp>

#include "harness/families/harness_registry.h"
#include "harness/model_catalog/catalog_store.h"

namespace rovedizi::harness {

// One `HarnessInfo`: id, name, supportsSteering, steeringMode ("turn-boundary" or
// "step-boundary"), reasoningLevels, installed, canInstall, enabled.
boost::json::value harness_info_json(const HarnessInfoRecord& info);

// ListHarnesses: a bare array of `HarnessInfo` in registration order.
boost::asio::awaitable<boost::json::value> list_harnesses_result(HarnessRegistry& registry);

// Why SetHarnessEnabled changes nothing, for the family `kind`. One text per case (`to_string`):
// "unknown harness Pi", "Mock cannot be enabled from Settings", "Pi CLI is not installed on
// this device", "cannot disable the last enabled harness", and for a preferences file that
// could not be written "io: " and the system text.
struct HarnessEnableRefusal {
  enum class Case { Unknown, NotFromSettings, NotInstalled, LastEnabled, NotSaved };
  Case which;
  HarnessKind kind;
  std::error_code error{};  // NotSaved: the write's failure
};

std::string to_string(const HarnessEnableRefusal& refusal);

// SetHarnessEnabled {harness, enabled}: switches the family and answers the new list once the
// preferences are stored, or the refusal; a refusal changes nothing.
boost::asio::awaitable<std::expected<boost::json::value, HarnessEnableRefusal>>
set_harness_enabled_result(HarnessRegistry& registry, HarnessKind kind, bool enabled);

// The title settings {harness, model} as stored, null when unset.
boost::json::value title_settings_json(const HarnessPrefs& prefs);

// Why SetTitleSettings stores nothing. One text per case (`to_string`).
struct TitleSettingsRefusal {
  enum class Case {
    ModelWithoutHarness,   // a model was chosen without a title harness
    HarnessWithoutTitles,  // the harness is not enabled or writes no titles
    NotSaved,              // the preferences file could not be written: "io: " and the system text
  };
  Case which;
  std::error_code error{};  // NotSaved: the write's failure
};

std::string to_string(const TitleSettingsRefusal& refusal);

// SetTitleSettings {harness, model}: a blank model counts as none; claude-code and codex are
// the families that write titles, and only while enabled. Answers the stored settings, or the
// refusal.
boost::asio::awaitable<std::expected<boost::json::value, TitleSettingsRefusal>>
set_title_settings_result(HarnessRegistry& registry, std::optional<HarnessKind> harness,
                          std::optional<std::string> model);

// What a discovery answers when its task itself fails: the protocol error with this text, then
// the failure.
inline constexpr std::string_view kModelDiscoveryFailed = "model discovery task failed: ";
inline constexpr std::string_view kCommandDiscoveryFailed = "command discovery task failed: ";
inline constexpr std::string_view kSkillDiscoveryFailed = "skill discovery task failed: ";

// ListModels {harness, force}: the family's models as a bare array of `Model`; an error is
// answered as its text by the caller.
boost::asio::awaitable<HarnessResult<boost::json::value>> list_models_result(
    HarnessRegistry& registry, model_catalog::CatalogStore& store, HarnessKind kind, bool force);

// ListCommands {harness, cwd}: a bare array of {"name","description","inputHint"?}.
boost::asio::awaitable<HarnessResult<boost::json::value>> list_commands_result(
    HarnessRegistry& registry, HarnessKind kind, std::filesystem::path cwd);

// ListSkills {harness, cwd}: a bare array of {"name","path","description","enabled","command"?},
// or null when the family has no skill list.
boost::asio::awaitable<HarnessResult<boost::json::value>> list_skills_result(
    HarnessRegistry& registry, HarnessKind kind, std::filesystem::path cwd);

}  // namespace rovedizi::harness

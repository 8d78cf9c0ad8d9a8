/*
 * Answers the harness RPC calls by asking the registry, then turning what it returns into JSON or
 * a typed refusal. Command and skill discovery share discovery_result, which takes the family's
 * run gate, looks up the adapter and runs its discovery through task_result. Model listing follows
 * the same steps but shares its hold with the catalog store. The two setters run their checks
 * first, write through the registry last and answer from what it then holds. Registry and store
 * are taken by reference, so both must outlive the coroutines that use them.
 */
#include "harness/families/registry_handlers.h"

#include <algorithm>
#include <functional>

#include <boost/asio/error.hpp>
#include <boost/json/array.hpp>
#include <boost/json/object.hpp>
#include <boost/system/system_error.hpp>

#include "harness/families/title_runs.h"
#include "util/utf8.h"

namespace rovedizi::harness {
namespace {

// The discovery's own answer, or, when the discovery task itself fails, the protocol error
// `failed` followed by the failure. Cancellation passes through.
template <class T>
boost::asio::awaitable<HarnessResult<T>> task_result(boost::asio::awaitable<HarnessResult<T>> work,
                                                     std::string failed) {
  std::string failure;
  try {
    // An awaitable starts its work when awaited, so what the discovery coroutine throws surfaces
    // inside this try. An error the discovery returns as its answer leaves here unchanged, without
    // the `failed` prefix.
    co_return co_await std::move(work);
  } catch (const boost::system::system_error& e) {
    // Rethrown so that a cancelled call ends as cancelled instead of being answered as a protocol
    // error. This clause has to stay ahead of the std::exception one, which would catch
    // system_error too.
    if (e.code() == boost::asio::error::operation_aborted) throw;
    failure = e.what();
  } catch (const std::exception& e) {
    failure = e.what();
  }
  co_return std::unexpected(HarnessError::protocol(failed + failure));
}

// A folder's discovery on the adapter of `kind` (`discover`, one of its operations on `cwd`),
// run while the family's run gate is held: its failure as a task failing with `failed`, its
// answer written by `to_json`.
template <class Discover, class ToJson>
boost::asio::awaitable<HarnessResult<boost::json::value>> discovery_result(
    HarnessRegistry& registry, HarnessKind kind, std::filesystem::path cwd, Discover discover,
    std::string_view failed, ToJson to_json) {
  auto waiting = registry.run_gate()->wait_for_harness(kind);
  // The hold lives in this coroutine's frame, so it lasts through the discovery and the JSON
  // conversion and is released on each return. The entry is looked up only after the wait, so it
  // reflects the registry as it stands once the gate is held.
  auto hold = co_await std::move(waiting);
  auto harness = registry.harness_entry(kind);
  if (!harness) co_return std::unexpected(harness.error());
  auto adapter = *harness;
  auto discovering =
      task_result(std::invoke(discover, *adapter, std::move(cwd)), std::string(failed));
  auto found = co_await std::move(discovering);
  if (!found) co_return std::unexpected(found.error());
  co_return to_json(*found);
}

boost::json::value commands_json(const std::vector<SlashCommand>& commands) {
  boost::json::array out;
  for (const auto& c : commands) {
    boost::json::object o;
    o["name"] = c.name;
    o["description"] = c.description;
    // The key is left out when there is no hint; it is not written as null.
    if (c.input_hint) o["inputHint"] = *c.input_hint;
    out.push_back(std::move(o));
  }
  return out;
}

// None for a family without skill folders.
boost::json::value skills_json(const std::optional<std::vector<SkillInfo>>& skills) {
  // Null and an empty array differ for the caller: no skill list at all gives null, while a list
  // with no skills in it gives [].
  if (!skills) return nullptr;
  boost::json::array out;
  for (const auto& skill : *skills) {
    boost::json::object o;
    o["name"] = skill.name;
    o["path"] = skill.path;
    o["description"] = skill.description;
    o["enabled"] = skill.enabled;
    if (skill.command) {
      boost::json::object command;
      command["name"] = skill.command->name;
      command["harness"] = skill.command->harness.wire_name();
      o["command"] = std::move(command);
    }
    out.push_back(std::move(o));
  }
  return out;
}

// A preferences file that could not be written, as the engine shows an I/O failure.
std::string not_saved_text(const std::error_code& error) {
  return "io: " + error.message();
}

}  // namespace

boost::json::value harness_info_json(const HarnessInfoRecord& info) {
  boost::json::object o;
  o["id"] = info.kind.wire_name();
  o["name"] = info.name;
  o["supportsSteering"] = info.supports_steering;
  // Written whatever supportsSteering says, so a family with both flags false still reads
  // "step-boundary". The mode means something only beside supportsSteering true.
  o["steeringMode"] = info.steers_at_turn_boundary ? "turn-boundary" : "step-boundary";
  boost::json::array levels;
  for (auto level : info.reasoning_levels) levels.emplace_back(proto::reasoning_effort_word(level));
  o["reasoningLevels"] = std::move(levels);
  o["installed"] = info.installed;
  o["canInstall"] = info.can_install;
  o["enabled"] = info.enabled;
  return o;
}

boost::asio::awaitable<boost::json::value> list_harnesses_result(HarnessRegistry& registry) {
  auto infos = co_await registry.list_infos();
  boost::json::array out;
  for (const auto& info : infos) out.push_back(harness_info_json(info));
  co_return out;
}

std::string to_string(const HarnessEnableRefusal& refusal) {
  // The texts use the member name, such as "Pi", while the JSON identifies families by wire name.
  const std::string name(refusal.kind.member_name());
  switch (refusal.which) {
    case HarnessEnableRefusal::Case::Unknown:
      return "unknown harness " + name;
    case HarnessEnableRefusal::Case::NotFromSettings:
      return name + " cannot be enabled from Settings";
    case HarnessEnableRefusal::Case::NotInstalled:
      return name + " CLI is not installed on this device";
    case HarnessEnableRefusal::Case::LastEnabled:
      return "cannot disable the last enabled harness";
    case HarnessEnableRefusal::Case::NotSaved:
      return not_saved_text(refusal.error);
  }
  // Reached only if `which` holds a value outside the enumerators, since each case above returns.
  return "harness setting refused";
}

boost::asio::awaitable<std::expected<boost::json::value, HarnessEnableRefusal>>
set_harness_enabled_result(HarnessRegistry& registry, HarnessKind kind, bool enabled) {
  using Case = HarnessEnableRefusal::Case;
  // Checks run from unknown family to install state to the enabled list, and the first that fails
  // decides the refusal. An unregistered kind is therefore refused before its install state is
  // asked for.
  const auto order = registry.registration_order();
  if (std::find(order.begin(), order.end(), kind) == order.end())
    co_return std::unexpected(HarnessEnableRefusal{Case::Unknown, kind});
  // Only enabling the mock is refused; a request to disable it goes on to the checks below.
  if (enabled && kind == HarnessKind::Mock)
    co_return std::unexpected(HarnessEnableRefusal{Case::NotFromSettings, kind});
  if (enabled) {
    // Asked only when enabling, so a family whose program has since been removed can still be
    // switched off.
    const bool installed = co_await registry.is_installed(kind);
    if (!installed) co_return std::unexpected(HarnessEnableRefusal{Case::NotInstalled, kind});
  }
  const auto listed = co_await registry.enabled_kinds();
  const bool is_listed = std::find(listed.begin(), listed.end(), kind) != listed.end();
  if (!enabled && is_listed) {
    // Since `kind` is listed, a size of one means it is the only enabled family. With only Pi
    // enabled, disabling Pi is refused, while disabling Codex passes because it is not listed and
    // nothing changes.
    if (listed.size() == 1)
      co_return std::unexpected(HarnessEnableRefusal{Case::LastEnabled, kind});
  }
  // A request that matches the current state skips the write, so it cannot fail with NotSaved, and
  // still answers the full list.
  if (enabled != is_listed) {
    auto saving = registry.set_enabled(kind, enabled);
    if (auto saved = co_await std::move(saving); !saved)
      co_return std::unexpected(HarnessEnableRefusal{Case::NotSaved, kind, saved.error()});
  }
  co_return co_await list_harnesses_result(registry);
}

boost::json::value title_settings_json(const HarnessPrefs& prefs) {
  boost::json::object o;
  if (prefs.title_harness) {
    // Both keys are present in every answer; an unset one is null rather than missing.
    o["harness"] = prefs.title_harness->wire_name();
  } else {
    o["harness"] = nullptr;
  }
  if (prefs.title_model) {
    o["model"] = *prefs.title_model;
  } else {
    o["model"] = nullptr;
  }
  return o;
}

std::string to_string(const TitleSettingsRefusal& refusal) {
  switch (refusal.which) {
    case TitleSettingsRefusal::Case::ModelWithoutHarness:
      return "Choose a title harness before choosing a model";
    case TitleSettingsRefusal::Case::HarnessWithoutTitles:
      return "Choose an enabled harness that supports title generation";
    case TitleSettingsRefusal::Case::NotSaved:
      return not_saved_text(refusal.error);
  }
  return "title settings refused";
}

boost::asio::awaitable<std::expected<boost::json::value, TitleSettingsRefusal>>
set_title_settings_result(HarnessRegistry& registry, std::optional<HarnessKind> harness,
                          std::optional<std::string> model) {
  using Case = TitleSettingsRefusal::Case;
  // Any model sent without a family is refused, a blank one too; beside a family a blank model
  // is stored as none.
  if (!harness && model) co_return std::unexpected(TitleSettingsRefusal{Case::ModelWithoutHarness});
  // Must follow the check above: clearing a blank model first would let it through without a
  // family. With neither value given, both checks are passed over and the stored pair is cleared.
  if (model && util::is_blank(*model)) model.reset();
  if (harness) {
    // Two conditions must hold together: the family's record says it writes titles, and the family
    // is enabled now. Failing either gives the same refusal.
    const bool titles = title_run(*harness) == TitleRun::Writes;
    const auto listed = co_await registry.enabled_kinds();
    if (!titles || std::find(listed.begin(), listed.end(), *harness) == listed.end()) {
      co_return std::unexpected(TitleSettingsRefusal{Case::HarnessWithoutTitles});
    }
  }
  auto saving = registry.set_title_settings(harness, std::move(model));
  if (auto saved = co_await std::move(saving); !saved)
    co_return std::unexpected(TitleSettingsRefusal{Case::NotSaved, saved.error()});
  // Read back from the registry after the save, so the answer shows the stored settings rather
  // than the arguments; `model` has been moved from by now.
  co_return title_settings_json(registry.prefs());
}

boost::asio::awaitable<HarnessResult<boost::json::value>> list_models_result(
    HarnessRegistry& registry, model_catalog::CatalogStore& store, HarnessKind kind, bool force) {
  auto waiting = registry.run_gate()->wait_for_harness(kind);
  auto held = co_await std::move(waiting);
  // The answer and its background refresh each keep the hold, so an update of the program
  // waits for both.
  auto guard = std::make_shared<RunGate::Hold>(std::move(held));
  auto harness = registry.harness_entry(kind);
  if (!harness) co_return std::unexpected(harness.error());
  // The store gets its own share of the hold, so the gate stays taken until the last copy is
  // dropped, which may be after this coroutine has answered.
  auto discovering =
      task_result(store.discover(*harness, guard, force), std::string(kModelDiscoveryFailed));
  auto models = co_await std::move(discovering);
  if (!models) co_return std::unexpected(models.error());
  co_return model_catalog::models_json(*models);
}

boost::asio::awaitable<HarnessResult<boost::json::value>> list_commands_result(
    HarnessRegistry& registry, HarnessKind kind, std::filesystem::path cwd) {
  // Not a coroutine itself: it hands back discovery_result's awaitable, and the gate is not waited
  // for until the caller awaits it.
  return discovery_result(registry, kind, std::move(cwd), &Harness::discover_commands,
                          kCommandDiscoveryFailed, commands_json);
}

boost::asio::awaitable<HarnessResult<boost::json::value>> list_skills_result(
    HarnessRegistry& registry, HarnessKind kind, std::filesystem::path cwd) {
  // The member pointer dispatches virtually, so an adapter's own override of discover_skills runs.
  return discovery_result(registry, kind, std::move(cwd), &Harness::discover_skills,
                          kSkillDiscoveryFailed, skills_json);
}

}  // namespace rovedizi::harness

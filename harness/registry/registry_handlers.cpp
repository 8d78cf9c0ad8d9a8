/*
 * Builds the JSON replies for the harness RPCs from what the registry, the catalog store and an
 * adapter return. The two listing calls share one path: records are fetched, then each is
 * converted in the order received. The two calls that need one family look up its entry first and
 * return the error unchanged if the lookup or the later query fails, so no partial list is sent.
 */
#include "harness/registry/registry_handlers.h"

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>

namespace rovedizi::harness {

boost::json::value harness_info_json(const HarnessInfoRecord& info) {
  boost::json::object o;
  o["id"] = info.kind.wire_name();
  o["name"] = info.name;
  o["supportsSteering"] = info.supports_steering;
  o["steeringMode"] = info.steers_at_turn_boundary ? "turn-boundary" : "step-boundary";
  boost::json::array levels;
  // Levels keep the record's order, and a family with none gets an empty array, not a missing key.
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

boost::asio::awaitable<boost::json::value> set_harness_enabled_result(HarnessRegistry& registry,
                                                                      HarnessKind kind,
                                                                      bool enabled) {
  // The switch must come before the listing, so that the reply is read from the registry after the
  // change.
  registry.set_enabled(kind, enabled);
  co_return co_await list_harnesses_result(registry);
}

boost::asio::awaitable<HarnessResult<boost::json::value>> list_models_result(
    HarnessRegistry& registry, catalog::CatalogStore& store, HarnessKind kind, bool force) {
  auto harness = registry.harness_entry(kind);
  // Without an entry the store isn't asked at all, and `*harness` below would have no value to
  // read.
  if (!harness) co_return std::unexpected(harness.error());
  auto models = co_await store.discover(*harness, nullptr, force);
  if (!models) co_return std::unexpected(models.error());
  co_return catalog::models_json(*models);
}

boost::asio::awaitable<HarnessResult<boost::json::value>> list_commands_result(
    HarnessRegistry& registry, HarnessKind kind, std::filesystem::path cwd) {
  auto harness = registry.harness_entry(kind);
  if (!harness) co_return std::unexpected(harness.error());
  auto adapter = *harness;
  auto commands = co_await adapter->discover_commands(std::move(cwd));
  if (!commands) co_return std::unexpected(commands.error());
  boost::json::array out;
  for (const auto& c : *commands) {
    boost::json::object o;
    o["name"] = c.name;
    o["description"] = c.description;
    // The key is left out when there is no hint, so a client tests for its presence and not for
    // null.
    if (c.input_hint) o["inputHint"] = *c.input_hint;
    out.push_back(std::move(o));
  }
  co_return out;
}

}  // namespace rovedizi::harness

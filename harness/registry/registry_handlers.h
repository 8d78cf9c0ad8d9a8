#pragma once

// The bodies of the harness RPC methods, returning their results' JSON; the engine's RPC
// dispatcher reads the params, calls these and writes the reply. Engine-thread coroutines.
//
//   ListHarnesses      -> list_harnesses_result
//   SetHarnessEnabled  -> set_harness_enabled_result
//   ListModels         -> list_models_result
//   ListCommands       -> list_commands_result
// Update locks (the registry's per-family shared guard) are not kept yet: the guard argument
// of the catalog store is passed empty.

#include <boost/asio/awaitable.hpp>
#include <boost/json/value.hpp>

#include "harness/catalog/catalog_store.h"
#include "harness/registry/harness_registry.h"

namespace rovedizi::harness {

// One `HarnessInfo`: id, name, supportsSteering, steeringMode ("turn-boundary" or
// "step-boundary"), reasoningLevels, installed, canInstall, enabled.
boost::json::value harness_info_json(const HarnessInfoRecord& info);

// ListHarnesses: a bare array of `HarnessInfo` in registration order.
boost::asio::awaitable<boost::json::value> list_harnesses_result(HarnessRegistry& registry);

// SetHarnessEnabled {harness, enabled}: switches the family and answers the new list.
boost::asio::awaitable<boost::json::value> set_harness_enabled_result(HarnessRegistry& registry,
                                                                      HarnessKind kind,
                                                                      bool enabled);

// ListModels {harness, force}: the family's models as a bare array of `Model`; an error is
// answered as its text by the caller.
boost::asio::awaitable<HarnessResult<boost::json::value>> list_models_result(
    HarnessRegistry& registry, catalog::CatalogStore& store, HarnessKind kind, bool force);

// ListCommands {harness, cwd}: a bare array of {"name","description","inputHint"?}.
boost::asio::awaitable<HarnessResult<boost::json::value>> list_commands_result(
    HarnessRegistry& registry, HarnessKind kind, std::filesystem::path cwd);

}  // namespace rovedizi::harness

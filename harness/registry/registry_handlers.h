#pragma once

// The bodies of the harness RPC methods, returning their results' JSON; the engine's RPC
// dispatcher reads the params, calls these and writes the reply. Engine-thread coroutines.
//
//   ListHarnesses      -> list_harnesses_result
//   SetHarnessEnabled  -> set_harness_enabled_result
//   ListModels         -> list_models_result (harness/catalog/catalog_store.h)

#include <boost/asio/awaitable.hpp>
#include <boost/json/value.hpp>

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

}  // namespace rovedizi::harness

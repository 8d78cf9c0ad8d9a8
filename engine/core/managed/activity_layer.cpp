/*
 * Adds one to a shared counter for a call whose method name is not taken as read-only, then hands
 * the call to the wrapped service.
 */
#include "engine/core/managed/activity_layer.h"

#include <array>

namespace rovedizi::managed {

namespace {

constexpr std::array<std::string_view, 18> kReadOnlyPrefixes = {
    "List",  "Watch",     "Get",   "Search",  "Read",    "Probe",
    "Sync",  "Engine",    "Local", "Fetch",   "Resolve", "Warm",
    "Check", "Subscribe", "Auth",  "Release", "Focus",   "UpdateStatus"};

}  // namespace

bool counts_as_activity(std::string_view method) {
  if (method == "SetViewportFocus") return false;
  for (std::string_view prefix : kReadOnlyPrefixes) {
    // Case matters, and the rest of the name does not: "ResolveAutomationChange" matches "Resolve"
    // and is skipped.
    if (method.starts_with(prefix)) return false;
  }
  return true;
}

boost::asio::awaitable<rpc::RpcReply> ActivityLayer::call(std::string_view method,
                                                          boost::json::value params) {
  // Not a coroutine, so this counts when `call` is invoked, before the result is awaited and
  // whatever the outcome.
  if (counts_as_activity(method)) counter_->fetch_add(1, std::memory_order_relaxed);
  return inner_->call(method, std::move(params));
}

}  // namespace rovedizi::managed

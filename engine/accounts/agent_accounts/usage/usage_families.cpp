#include "engine/accounts/agent_accounts/usage/usage_families.h"

#include <array>

#include "harness/families/seed_families.h"

namespace rovedizi::agent_accounts::usage {

using proto::HarnessKind;

namespace {

// The family's usage as its record names it: the provider and how it is asked for.
UsageFamily make_usage_family(HarnessKind kind) {
  const auto& traits = harness::traits_of(kind);
  return {.probe = traits.usage.probe,
          .provider = traits.usage_provider,
          .expired = traits.usage.expired,
          .live_refreshes = traits.usage.live_refreshes};
}

}  // namespace

const UsageFamily& usage_family(HarnessKind kind) {
  static const auto families = [] {
    std::array<UsageFamily, HarnessKind::kCount> all;
    for (auto each : HarnessKind::all()) all[each.index()] = make_usage_family(each);
    return all;
  }();
  return families[kind.index()];
}

}  // namespace rovedizi::agent_accounts::usage

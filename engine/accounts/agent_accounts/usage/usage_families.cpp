#include "engine/accounts/agent_accounts/usage/usage_families.h"

#include <array>

#include "harness/families/seed_families.h"

namespace rovedizi::agent_accounts::usage {

using proto::HarnessKind;

namespace {

// How the family's usage is asked for: the behaviour this layer owns.
UsageFamily usage_probe_of(HarnessKind kind) {
  switch (kind.value()) {
    case HarnessKind::ClaudeCode:
      return {.probe = UsageProbe::Claude};
    case HarnessKind::Codex:
      return {.probe = UsageProbe::Codex, .expired = ExpiredSession::SwitchToRefresh};
    case HarnessKind::Cursor:
      return {.probe = UsageProbe::Cursor};
    case HarnessKind::Devin:
      return {.probe = UsageProbe::Devin, .live_refreshes = false};
    case HarnessKind::Grok:
      return {.probe = UsageProbe::Grok};
    case HarnessKind::Hermes:
      return {.probe = UsageProbe::Pool, .expired = ExpiredSession::RefreshesOnUse};
    case HarnessKind::Pi:
    case HarnessKind::Opencode:
      return {.probe = UsageProbe::Provider, .expired = ExpiredSession::SwitchToRefresh};
    case HarnessKind::Antigravity:
    case HarnessKind::Mock:
      return {};
  }
  return {};
}

// The family's usage as its record names it (the provider) and as it is asked for.
UsageFamily make_usage_family(HarnessKind kind) {
  auto family = usage_probe_of(kind);
  family.provider = harness::traits_of(kind).usage_provider;
  return family;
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

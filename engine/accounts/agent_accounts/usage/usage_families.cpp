#include "engine/accounts/agent_accounts/usage/usage_families.h"

#include <array>

namespace rovedizi::agent_accounts::usage {

using proto::HarnessKind;

namespace {

UsageFamily make_usage_family(HarnessKind kind) {
  switch (kind.value()) {
    case HarnessKind::ClaudeCode:
      return {.probe = UsageProbe::Claude, .provider = "Anthropic"};
    case HarnessKind::Codex:
      return {.probe = UsageProbe::Codex,
              .provider = "OpenAI",
              .expired = ExpiredSession::SwitchToRefresh};
    case HarnessKind::Cursor:
      return {.probe = UsageProbe::Cursor, .provider = "Cursor"};
    case HarnessKind::Devin:
      return {.probe = UsageProbe::Devin, .provider = "Devin", .live_refreshes = false};
    case HarnessKind::Grok:
      return {.probe = UsageProbe::Grok, .provider = "xAI"};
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

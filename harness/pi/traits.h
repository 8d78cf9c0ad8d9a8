#pragma once

// The Pi family: its RPC mode takes steering within a turn; it offers no reasoning levels.

#include "harness/family_traits.h"

namespace rovedizi::harness::pi {

inline const FamilyTraits& family_traits() {
  static const FamilyTraits traits{
      .kind = proto::HarnessKind::Pi,
      .display_name = "Pi",
      .program_name = "pi",
      .account_list_rank = 6,
      .installed_programs = {"pi"},
      .installed_name = "pi",
      .install_hint = "the npm global bin",
      .config = {.folders = {{"PI_CODING_AGENT_DIR", ".pi/agent", {"auth.json"}}},
                 .provider_prefixes = {"PI_", "OPENAI_", "ANTHROPIC_"}},
      .live_login = LiveLogin::PiAuth,
      .usage = {.probe = UsageProbe::Provider, .expired = ExpiredSession::SwitchToRefresh}};
  return traits;
}

}  // namespace rovedizi::harness::pi

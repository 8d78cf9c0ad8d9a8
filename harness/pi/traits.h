/*
 * Describes Pi to the harness as one constant table of traits.
 */
#pragma once

// The Pi family: its RPC mode takes steering within a turn; it offers no reasoning levels.

#include "harness/family_traits.h"

namespace rovedizi::harness::pi {

// The table is built on the first call and lives until the program ends, so callers may keep the
// reference. Being inline, the function shares one table across all sources that include it. The
// agent folder's variable and default path appear under both `config` and `skills`; change them
// together, or logins and skills would be looked up in different places.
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
      .usage = {.probe = UsageProbe::Provider, .expired = ExpiredSession::SwitchToRefresh},
      .sign_in = SignIn::PiChatgpt,
      .skills = {.folders = {".agents/skills", ".pi/skills"},
                 .markdown_at_root = true,
                 .own = {{"PI_CODING_AGENT_DIR", ".pi/agent", {"skills"}}}},
      .install = {.vendor = "https://pi.dev",
                  .vendor_variable = "ROVEDIZI_VENDOR_PI",
                  .steps = {{InstallWay::Script, "/install.sh", "sh"},
                            {InstallWay::Npm, "@earendil-works/pi-coding-agent", "", true}}},
      .updates = UpdateRules::Pi};
  return traits;
}

}  // namespace rovedizi::harness::pi

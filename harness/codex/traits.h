#pragma once

// The Codex family: one live app-server thread, so steering lands at the next step.

#include "harness/family_traits.h"

namespace rovedizi::harness::codex {

inline const FamilyTraits& family_traits() {
  using R = ReasoningEffort;
  static const FamilyTraits traits{
      .kind = proto::HarnessKind::Codex,
      .display_name = "Codex",
      .program_name = "codex",
      .reasoning_levels = {R::Minimal, R::Low, R::Medium, R::High, R::Xhigh, R::Max, R::Ultra},
      .runs_on_cloud = true,
      .vault_sign_in = "codex",
      .vault_key = "openai-key",
      .runs_voice = true,
      .title_run = TitleRun::Writes,
      .account_list_rank = 1,
      .usage_provider = "OpenAI",
      .command_text = CommandText::InvocationsRewritten,
      .installed_programs = {"codex"},
      .installed_name = "codex",
      .install_hint = "~/.local/bin or the npm global bin",
      .config = {.folders = {{"CODEX_HOME", ".codex", {"auth.json"}}},
                 .provider_prefixes = {"CODEX_", "OPENAI_"}},
      .live_login = LiveLogin::CodexAuth,
      .usage = {.probe = UsageProbe::Codex, .expired = ExpiredSession::SwitchToRefresh},
      .sign_in = SignIn::CodexProgram,
      .skills = {.folders = {".agents/skills", ".codex/skills"}},
      .install = {.vendor = "https://chatgpt.com",
                  .vendor_variable = "ROVEDIZI_VENDOR_CODEX",
                  .steps = {{InstallWay::Script, "/codex/install.sh", "sh"},
                            {InstallWay::Npm, "@openai/codex"}}},
      .updates = UpdateRules::Codex};
  return traits;
}

}  // namespace rovedizi::harness::codex

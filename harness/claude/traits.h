/*
 * Describes the Claude Code family as one constant table of names, reasoning levels, configuration
 * folders, sign-in, skills and installation, for code that works with families through
 * FamilyTraits.
 */
#pragma once

// The Claude Code family: one live session across turns, so steering lands at the next step.

#include "harness/family_traits.h"

namespace rovedizi::harness::claude {

// The table is built on the first call, which C++ makes thread-safe, and the same object is
// returned afterwards, so callers may keep the reference for as long as the program runs.
inline const FamilyTraits& family_traits() {
  using R = ReasoningEffort;
  // Designated initializers must follow the order in which FamilyTraits declares its members; a
  // new entry placed out of order does not compile.
  static const FamilyTraits traits{
      .kind = proto::HarnessKind::ClaudeCode,
      .display_name = "Claude Code",
      .program_name = "claude",
      .reasoning_levels = {R::Low, R::Medium, R::High, R::Xhigh, R::Max},
      .runs_on_cloud = true,
      .vault_sign_in = "claude",
      .vault_key = "anthropic-key",
      .preferred = true,
      .title_run = TitleRun::Writes,
      .account_list_rank = 0,
      .usage_provider = "Anthropic",
      .installed_programs = {"claude"},
      .installed_name = "claude",
      .install_hint = "~/.local/bin",
      .config =
          {.folders = {{"CLAUDE_CONFIG_DIR", ".claude", {"settings.json", ".credentials.json"}}},
           .provider_prefixes = {"CLAUDE_", "ANTHROPIC_", "AWS_"}},
      .live_login = LiveLogin::ClaudeConfig,
      .usage = {.probe = UsageProbe::Claude},
      .sign_in = SignIn::ClaudeOAuth,
      .skills = {.folders = {".agents/skills", ".claude/commands", ".claude/skills"},
                 .own = {{"CLAUDE_CONFIG_DIR", ".claude", {"commands", "skills"}}},
                 .plugins = true},
      .install = {.vendor = "https://claude.ai",
                  .vendor_variable = "ROVEDIZI_VENDOR_CLAUDE_CODE",
                  .steps = {{InstallWay::Script, "/install.sh", "bash"}}},
      .updates = UpdateRules::ClaudeCode};
  return traits;
}

}  // namespace rovedizi::harness::claude

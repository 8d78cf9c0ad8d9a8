/*
 * Gathers what the program needs to know about OpenCode into one constant table: its names,
 * reasoning levels, config and skill folders, sign-in, install steps and update rules. The single
 * accessor hands out a reference to that table, and nothing here changes it after it is built.
 */
#pragma once

// The OpenCode family: its server takes a steering message at the next step of a running turn.

#include "harness/family_traits.h"

namespace rovedizi::harness::opencode {

// Being inline with a static local, this yields the same object in every source file that includes
// the header. It is built on the first call, and the language makes that first call thread-safe.
inline const FamilyTraits& family_traits() {
  using R = ReasoningEffort;
  // Designated initializers must follow the order in which FamilyTraits declares its members, so a
  // new entry cannot go just anywhere. The folder entries pair an XDG variable with its usual
  // default under the home folder and the paths below it, such as opencode/auth.json under
  // .local/share.
  static const FamilyTraits traits{
      .kind = proto::HarnessKind::Opencode,
      .display_name = "OpenCode",
      .program_name = "opencode",
      .reasoning_levels = {R::Low, R::Medium, R::High, R::Xhigh, R::Max},
      .named_by_harness_override = false,
      .account_list_rank = 5,
      .prompt_text = PromptText::AsWritten,
      .installed_programs = {"opencode"},
      .installed_name = "opencode",
      .install_hint = "~/.opencode/bin or the npm global bin",
      .config = {.folders = {{"XDG_DATA_HOME", ".local/share", {"opencode/auth.json"}},
                             {"XDG_CONFIG_HOME",
                              ".config",
                              {"opencode/opencode.json", "opencode/opencode.jsonc"}}},
                 .project_files = {"opencode.json", "opencode.jsonc", ".opencode/opencode.json",
                                   ".opencode/opencode.jsonc"},
                 .file_variable = "OPENCODE_CONFIG",
                 .provider_prefixes = {"OPENCODE_", "OPENAI_", "ANTHROPIC_", "GOOGLE_"}},
      .live_login = LiveLogin::OpencodeAuth,
      .usage = {.probe = UsageProbe::Provider, .expired = ExpiredSession::SwitchToRefresh},
      .sign_in = SignIn::OpencodeProviders,
      .skills = {.folders = {".claude/skills", ".agents/skills", ".opencode/skills"},
                 .markdown_at_root = true,
                 .own = {{"XDG_CONFIG_HOME", ".config", {"opencode/skills"}}}},
      .install = {.vendor = "https://opencode.ai",
                  .vendor_variable = "ROVEDIZI_VENDOR_OPENCODE",
                  .steps = {{InstallWay::Script, "/install", "bash"},
                            {InstallWay::Npm, "@opencode/cli"}}},
      .updates = UpdateRules::Opencode};
  return traits;
}

}  // namespace rovedizi::harness::opencode

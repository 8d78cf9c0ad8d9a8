/*
 * Describes each family as one constant record that the rest of the harness reads instead of
 * branching on the family. Each record is built on the first call, once even with several threads,
 * and the returned reference stays valid until the program ends. Fields are named initializers, so
 * they must follow the declaration order in `FamilyTraits`, and those left out keep that struct's
 * defaults.
 */
#pragma once

// The four families spoken to over the Agent Client Protocol. Grok and Devin lack the steering
// extension and take a steer by cancelling the running prompt, so it lands at the next step;
// Hermes and Antigravity take it when the turn ends.

#include "harness/family_traits.h"

namespace rovedizi::harness::acp {

// The program looked for on disk has another name than the one shown, so `installed_programs` and
// `program_name` differ here, unlike in the other three records. The one install step is a managed
// one, so no vendor address is given.
inline const FamilyTraits& antigravity_traits() {
  static const FamilyTraits traits{
      .kind = proto::HarnessKind::Antigravity,
      .display_name = "Antigravity",
      .program_name = "Antigravity",
      .steers_at_turn_boundary = true,
      .installed_programs = {"agy_acp_server"},
      .installed_name = "agy_acp_server",
      .install_hint = "~/.rovedizi/adapters",
      .config = {.provider_prefixes = {"GEMINI_", "GOOGLE_"}},
      .live_login = LiveLogin::AntigravitySettings,
      .sign_in = SignIn::AntigravityAcp,
      .skills = {.folders = {".agents/skills", ".gemini/skills"},
                 .home_roots = {"config/skills", "antigravity-cli/skills"}},
      .home = {"GEMINI_HOME", "~/.gemini"},
      .install = {.steps = {{InstallWay::Managed}}},
      .updates = UpdateRules::Antigravity};
  return traits;
}

// The one record here with reasoning levels; their order is the order in which the harness list
// shows them. `steers_at_turn_boundary` is left out, which the list reports as "step-boundary".
// The script step holds a path with a leading slash and `vendor` a host without a trailing one;
// keep both forms when changing either.
inline const FamilyTraits& grok_traits() {
  using R = ReasoningEffort;
  static const FamilyTraits traits{
      .kind = proto::HarnessKind::Grok,
      .display_name = "Grok",
      .program_name = "grok",
      .reasoning_levels = {R::Low, R::Medium, R::High},
      .account_list_rank = 3,
      .usage_provider = "xAI",
      .installed_programs = {"grok"},
      .installed_name = "grok",
      .install_hint = "~/.grok/bin or the npm global bin",
      .config = {.folders = {{"GROK_HOME", ".grok", {"auth.json", "config.toml"}}},
                 .provider_prefixes = {"GROK_", "XAI_"}},
      .live_login = LiveLogin::GrokHome,
      .usage = {.probe = UsageProbe::Grok},
      .sign_in = SignIn::GrokProgram,
      .sign_in_prints_code = true,
      .skills = {.folders = {".agents/skills", ".claude/skills", ".grok/skills"}},
      .install = {.vendor = "https://x.ai",
                  .vendor_variable = "ROVEDIZI_VENDOR_GROK",
                  .steps = {{InstallWay::Script, "/cli/install.sh", "bash"},
                            {InstallWay::Npm, "@xai-official/grok"}}},
      .updates = UpdateRules::Grok};
  return traits;
}

// Credentials are looked for in two places. `XDG_DATA_HOME` is a data folder shared by many
// programs, so the "devin/" part belongs to the file name there. The second entry is the macOS
// folder, which has no variable and is already Devin's own, so its file name stands alone.
inline const FamilyTraits& devin_traits() {
  static const FamilyTraits traits{
      .kind = proto::HarnessKind::Devin,
      .display_name = "Devin",
      .program_name = "devin",
      .account_list_rank = 4,
      .usage_provider = "Devin",
      .installed_programs = {"devin"},
      .installed_name = "devin",
      .install_hint = "~/.local/bin",
      .config = {.folders = {{"XDG_DATA_HOME", ".local/share", {"devin/credentials.toml"}},
                             {"", "Library/Application Support/devin", {"credentials.toml"}}},
                 .provider_prefixes = {"DEVIN_"}},
      .live_login = LiveLogin::DevinCredentials,
      .usage = {.probe = UsageProbe::Devin, .live_refreshes = false},
      .sign_in = SignIn::DevinCli,
      .skills = {.folders = {".agents/skills"}},
      .install = {.vendor = "https://cli.devin.ai",
                  .vendor_variable = "ROVEDIZI_VENDOR_DEVIN",
                  .steps = {{InstallWay::Brew}, {InstallWay::Script, "/install.sh", "bash"}}},
      .updates = UpdateRules::Devin};
  return traits;
}

// The provider prefixes include `OPENAI_` and `ANTHROPIC_` besides its own, so variables of those
// providers count as its configuration too. The `HERMES_HOME` and ".hermes" pair stands in both
// `config` and `skills`; a change of the home folder has to be made in both.
inline const FamilyTraits& hermes_traits() {
  static const FamilyTraits traits{
      .kind = proto::HarnessKind::Hermes,
      .display_name = "Hermes",
      .program_name = "hermes",
      .steers_at_turn_boundary = true,
      .account_list_rank = 7,
      .installed_programs = {"hermes"},
      .installed_name = "hermes",
      .install_hint = "~/.local/bin or ~/.hermes/bin",
      .config = {.folders = {{"HERMES_HOME", ".hermes", {"auth.json", ".env", "config.yaml"}}},
                 .provider_prefixes = {"HERMES_", "OPENAI_", "ANTHROPIC_"}},
      .live_login = LiveLogin::HermesPool,
      .usage = {.probe = UsageProbe::Pool, .expired = ExpiredSession::RefreshesOnUse},
      .sign_in = SignIn::HermesProgram,
      .sign_in_prints_code = true,
      .skills = {.folders = {".agents/skills"}, .own = {{"HERMES_HOME", ".hermes", {"skills"}}}},
      .install = {.vendor = "https://hermes-agent.nousresearch.com",
                  .vendor_variable = "ROVEDIZI_VENDOR_HERMES",
                  .steps = {{InstallWay::Script, "/install.sh", "bash"}}},
      .updates = UpdateRules::Hermes};
  return traits;
}

}  // namespace rovedizi::harness::acp

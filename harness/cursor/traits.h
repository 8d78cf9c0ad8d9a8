/*
 * Supplies the fixed facts about Cursor, such as its names, login file, skill folders and install
 * steps, as one shared read-only FamilyTraits object.
 */
#pragma once

// The Cursor family: the shim takes steering within a turn; it offers no reasoning levels.

#include "harness/family_traits.h"

namespace rovedizi::harness::cursor {

inline const FamilyTraits& family_traits() {
  // Built on the first call and kept until the program ends, so callers may hold the reference.
  // The designated initializers must follow the order in which FamilyTraits declares its fields,
  // so a new entry goes in its declared place.
  static const FamilyTraits traits{
      .kind = proto::HarnessKind::Cursor,
      .display_name = "Cursor",
      .program_name = "Cursor",
      .account_list_rank = 2,
      .usage_provider = "Cursor",
      .prompt_text = PromptText::WithEarlierMessages,
      .installed_programs = {"cursor-agent", "agent"},
      .installed_name = "cursor-agent",
      .install_hint = "~/.local/bin or ~/.cursor/bin",
      .config = {.folders = {{"", ".cursor/sdk", {"auth.json"}}}, .provider_prefixes = {"CURSOR_"}},
      .live_login = LiveLogin::CursorAuth,
      .usage = {.probe = UsageProbe::Cursor},
      .sign_in = SignIn::CursorShim,
      .skills = {.folders = {".claude/skills", ".codex/skills", ".agents/skills",
                             ".cursor/skills"}},
      .install = {.vendor = "https://cursor.com",
                  .vendor_variable = "ROVEDIZI_VENDOR_CURSOR",
                  .steps = {{InstallWay::Script, "/install", "bash", false, true}}},
      .updates = UpdateRules::Cursor};
  return traits;
}

}  // namespace rovedizi::harness::cursor

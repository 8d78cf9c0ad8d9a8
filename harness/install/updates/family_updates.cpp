/*
 * Turns fetch results into the answers an update check works with, and picks the row of operations
 * for a harness kind. A fetch result passes through latest_of, which wraps a FeedError as an
 * UpdateFault, and a family with its own feed operation then sorts that into a FeedAnswer with
 * answer_of.
 */
#include "harness/install/updates/family_updates.h"

#include "harness/families/seed_families.h"
#include "harness/install/versions.h"

namespace rovedizi::harness::install::updates {

FeedAnswer answer_of(Latest got) {
  FeedAnswer answer;
  if (got) {
    answer.kind = FeedAnswer::Kind::Latest;
    answer.latest = std::move(*got);
  } else {
    answer.kind = FeedAnswer::Kind::Error;
    answer.error = std::move(got.error());
  }
  return answer;
}

Latest latest_of(std::expected<std::string, FeedError> got) {
  if (!got) return std::unexpected(UpdateFault::of_feed(std::move(got.error())));
  return std::move(*got);
}

UpdatePlan self_update(const std::filesystem::path& executable, std::vector<std::string> args) {
  // npm_location_key resolves the path on disk, so this call can block; its key is empty for a
  // program outside a node_modules folder.
  UpdatePlan plan{executable,  std::move(args), {}, false, npm_location_key(executable),
                  std::nullopt};
  return plan;
}

FamilyUpdates family_updates(HarnessKind kind) {
  switch (traits_of(kind).updates) {
    case UpdateRules::Antigravity:
      return antigravity_updates();
    case UpdateRules::ClaudeCode:
      return claude_code_updates();
    case UpdateRules::Codex:
      return codex_updates();
    case UpdateRules::Cursor:
      return cursor_updates();
    case UpdateRules::Devin:
      return devin_updates();
    case UpdateRules::Grok:
      return grok_updates();
    case UpdateRules::Hermes:
      return hermes_updates();
    case UpdateRules::Opencode:
      return opencode_updates();
    case UpdateRules::Pi:
      return pi_updates();
    case UpdateRules::None:
      return {};
  }
  // Reached when the value matches no enumerator above.
  return {};
}

}  // namespace rovedizi::harness::install::updates

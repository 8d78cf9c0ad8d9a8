#include "harness/install/updates/family_updates.h"

#include <map>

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
  UpdatePlan plan{executable,  std::move(args), {}, false, npm_location_key(executable),
                  std::nullopt};
  return plan;
}

FamilyUpdates family_updates(HarnessKind kind) {
  using Row = FamilyUpdates (*)();
  static const std::map<HarnessKind::Value, Row> rows{
      {HarnessKind::Antigravity, antigravity_updates},
      {HarnessKind::ClaudeCode, claude_code_updates},
      {HarnessKind::Codex, codex_updates},
      {HarnessKind::Cursor, cursor_updates},
      {HarnessKind::Devin, devin_updates},
      {HarnessKind::Grok, grok_updates},
      {HarnessKind::Hermes, hermes_updates},
      {HarnessKind::Opencode, opencode_updates},
      {HarnessKind::Pi, pi_updates}};
  auto found = rows.find(kind.value());
  return found == rows.end() ? FamilyUpdates{} : found->second();
}

}  // namespace rovedizi::harness::install::updates

// Codex's updates: the standalone release installed over a standalone layout, and the
// maker's GitHub releases as the feed.

#include "harness/install/updates/family_updates.h"

namespace rovedizi::harness::install::updates {

namespace {

std::expected<UpdatePlan, UpdateFault> codex_plan(const std::filesystem::path& executable) {
  if (auto layout = codex_standalone_layout(executable)) {
    UpdatePlan plan;
    plan.program = executable;
    plan.codex = std::move(*layout);
    return plan;
  }
  return std::unexpected(UpdateFault::of(UpdateFault::Kind::ManualUpdate));
}

boost::asio::awaitable<Latest> codex_latest(CheckInputs inputs) {
  auto feed = fetch_github_latest(inputs.feeds, inputs.http, "openai/codex", "rust-v");
  co_return latest_of(co_await std::move(feed));
}

}  // namespace

FamilyUpdates codex_updates() {
  return FamilyUpdates{
      .plan = codex_plan,
      .maker_release = codex_latest,
      .command = "Update Codex with its original installer or package manager",
  };
}

}  // namespace rovedizi::harness::install::updates

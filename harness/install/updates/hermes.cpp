// Hermes's updates: `hermes update --yes`, and its own `hermes update --check` verdict as the
// feed (up to date or not, without a version).

#include "harness/install/updates/family_updates.h"
#include "harness/install/versions.h"

namespace rovedizi::harness::install::updates {

namespace {

std::expected<UpdatePlan, UpdateFault> hermes_plan(const std::filesystem::path& executable) {
  return self_update(executable, {"update", "--yes"});
}

boost::asio::awaitable<FeedAnswer> hermes_feed(CheckInputs inputs) {
  auto asking = inputs.run({"update", "--check"});
  auto text = co_await std::move(asking);
  if (!text) co_return answer_of(std::unexpected(text.error()));
  auto verdict = hermes_verdict(*text);
  if (!verdict) {
    co_return answer_of(std::unexpected(UpdateFault::of(UpdateFault::Kind::NoVerdict)));
  }
  FeedAnswer answer;
  answer.kind =
      *verdict == Verdict::UpToDate ? FeedAnswer::Kind::UpToDate : FeedAnswer::Kind::Available;
  co_return answer;
}

}  // namespace

FamilyUpdates hermes_updates() {
  return FamilyUpdates{.plan = hermes_plan,
                       .feed = hermes_feed,
                       .command = "hermes update",
                       .applies_by_default = true};
}

}  // namespace rovedizi::harness::install::updates

// Grok's updates: `grok update`, its version from `grok version`, and its own
// `grok update --check` as the feed.

#include "harness/install/updates/family_updates.h"
#include "harness/install/versions.h"

namespace rovedizi::harness::install::updates {

namespace {

std::expected<UpdatePlan, UpdateFault> grok_plan(const std::filesystem::path& executable) {
  return self_update(executable, {"update"});
}

boost::asio::awaitable<FeedAnswer> grok_feed(CheckInputs inputs) {
  auto asking = inputs.run({"update", "--check"});
  auto text = co_await std::move(asking);
  if (!text) co_return answer_of(std::unexpected(text.error()));
  if (auto v = last_version_token(*text)) co_return answer_of(*v);
  co_return answer_of(std::unexpected(UpdateFault::of(UpdateFault::Kind::NoVersion)));
}

}  // namespace

FamilyUpdates grok_updates() {
  return FamilyUpdates{.version_word = "version",
                       .plan = grok_plan,
                       .feed = grok_feed,
                       .command = "grok update",
                       .applies_by_default = true};
}

}  // namespace rovedizi::harness::install::updates

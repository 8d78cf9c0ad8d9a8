// Pi's updates: `pi update --self`, and its npm package as the feed.

#include "harness/install/updates/family_updates.h"

namespace rovedizi::harness::install::updates {

namespace {

std::expected<UpdatePlan, UpdateFault> pi_plan(const std::filesystem::path& executable) {
  // self_update resolves the executable's path on disk, so this belongs on the blocking pool.
  return self_update(executable, {"update", "--self"});
}

boost::asio::awaitable<Latest> pi_release(CheckInputs inputs) {
  auto feed =
      fetch_npm_latest(inputs.feeds, inputs.http, "@earendil-works/pi-coding-agent", "latest");
  co_return latest_of(co_await std::move(feed));
}

}  // namespace

FamilyUpdates pi_updates() {
  // With no feed operation set, the npm release doubles as the feed, and with no read_version the
  // installed version is the first version token of the output.
  return FamilyUpdates{.plan = pi_plan,
                       .maker_release = pi_release,
                       .command = "pi update --self",
                       .applies_by_default = true};
}

}  // namespace rovedizi::harness::install::updates

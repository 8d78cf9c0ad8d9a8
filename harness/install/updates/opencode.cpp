// OpenCode's updates: `opencode upgrade`, and as the feed the npm package of its generation
// ("@opencode/cli" from version 2 on, "opencode-ai" before).

#include "harness/install/updates/family_updates.h"
#include "harness/install/versions.h"

namespace rovedizi::harness::install::updates {

namespace {

std::expected<UpdatePlan, UpdateFault> opencode_plan(const std::filesystem::path& executable) {
  return self_update(executable, {"upgrade"});
}

boost::asio::awaitable<Latest> opencode_release(CheckInputs inputs) {
  auto core = numeric_core(inputs.installed);
  std::string package = core && core->front() >= 2 ? "@opencode/cli" : "opencode-ai";
  auto feed = fetch_npm_latest(inputs.feeds, inputs.http, std::move(package), "latest");
  co_return latest_of(co_await std::move(feed));
}

}  // namespace

FamilyUpdates opencode_updates() {
  return FamilyUpdates{.plan = opencode_plan,
                       .maker_release = opencode_release,
                       .command = "opencode upgrade",
                       .applies_by_default = true};
}

}  // namespace rovedizi::harness::install::updates

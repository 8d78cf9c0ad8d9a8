// Antigravity's updates: the ACP registry's release as the feed. Its managed server is updated
// by the installer, not by this service, so the check never offers to apply one.

#include "harness/install/updates/family_updates.h"

namespace rovedizi::harness::install::updates {

namespace {

boost::asio::awaitable<Latest> antigravity_release(CheckInputs inputs) {
  auto feed = fetch_acp_registry_release(inputs.feeds, inputs.http);
  auto release = co_await std::move(feed);
  if (!release) co_return std::unexpected(UpdateFault::of_feed(std::move(release.error())));
  co_return release->version;
}

}  // namespace

FamilyUpdates antigravity_updates() {
  return FamilyUpdates{.maker_release = antigravity_release, .applies = false};
}

}  // namespace rovedizi::harness::install::updates

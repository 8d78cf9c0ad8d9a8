// Antigravity's updates: the ACP registry's release as the feed, and the install of the server
// the engine manages as the plan. Applying also needs the release the last check read: the
// pinned one, or one whose archive passed the feed's host rule. Its version is the server's
// build label.

#include "harness/acp/antigravity_paths.h"
#include "harness/install/updates/family_updates.h"
#include "harness/install/versions.h"
#include "util/utf8.h"

namespace rovedizi::harness::install::updates {

namespace {

std::expected<UpdatePlan, UpdateFault> antigravity_plan(const std::filesystem::path& executable) {
  if (!acp::is_managed_antigravity(executable))
    return std::unexpected(UpdateFault::of(UpdateFault::Kind::ManualUpdate));
  UpdatePlan plan;
  plan.program = executable;
  plan.managed_server = true;
  return plan;
}

boost::asio::awaitable<Latest> antigravity_release(CheckInputs inputs) {
  auto feed = fetch_acp_registry_release(inputs.feeds, inputs.http);
  auto release = co_await std::move(feed);
  if (!release) co_return std::unexpected(UpdateFault::of_feed(std::move(release.error())));
  if (inputs.saw_release) inputs.saw_release(*release);
  co_return release->version;
}

// The server's build label, else the first version token of its first line.
std::optional<std::string> antigravity_version(std::string_view output) {
  if (auto built = acp::parse_build_version(output)) return built;
  return first_version_token(util::trim(output.substr(0, output.find('\n'))));
}

std::string antigravity_manual_text(const std::filesystem::path& executable) {
  return acp::is_managed_antigravity(executable) ? "Update Rovedizi to install this release"
                                                 : "Update the configured Antigravity ACP server";
}

}  // namespace

FamilyUpdates antigravity_updates() {
  return FamilyUpdates{.plan = antigravity_plan,
                       .maker_release = antigravity_release,
                       .manual_text = antigravity_manual_text,
                       .needs_release = true,
                       .command = "Update the configured Antigravity ACP server",
                       .read_version = antigravity_version};
}

}  // namespace rovedizi::harness::install::updates

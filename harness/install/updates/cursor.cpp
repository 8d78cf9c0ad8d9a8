// Cursor's updates: `cursor-agent update`; it has no feed, so its check asks for a manual
// look.

#include "harness/install/updates/family_updates.h"

namespace rovedizi::harness::install::updates {

namespace {

std::expected<UpdatePlan, UpdateFault> cursor_plan(const std::filesystem::path& executable) {
  return self_update(executable, {"update"});
}

}  // namespace

FamilyUpdates cursor_updates() {
  return FamilyUpdates{
      .plan = cursor_plan, .command = "cursor-agent update", .applies_by_default = true};
}

}  // namespace rovedizi::harness::install::updates

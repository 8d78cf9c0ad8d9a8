#include "registry/sidebar_preferences.h"

#include <tuple>

namespace rovedizi::registry {

namespace {}  // namespace

SidebarPreferences read_sidebar_preferences(const Registry& registry) {
  SidebarPreferences prefs;
  if (auto state = sidebar_sections::read_sidebar_state(registry)) {
    prefs.initialized = true;
    prefs.pinned = std::move(state->pinned);
    prefs.sections = std::move(state->sections);
  }
  prefs.snoozes = read_snooze_prefs(registry);
  prefs.pull_requests = pull_requests::list_links(registry);
  prefs.settle = read_settle_prefs(registry);
  prefs.limit_resume = read_limit_resume_prefs(registry);
  return prefs;
}

bool same_preferences(const SidebarPreferences& a, const SidebarPreferences& b) {
  return a.initialized == b.initialized && a.pinned == b.pinned && a.sections == b.sections &&
         a.snoozes == b.snoozes && a.pull_requests == b.pull_requests &&
         std::tie(a.settle.on_merge, a.settle.idle_days, a.settle.sessions) ==
             std::tie(b.settle.on_merge, b.settle.idle_days, b.settle.sessions) &&
         std::tie(a.limit_resume.on, a.limit_resume.sessions) ==
             std::tie(b.limit_resume.on, b.limit_resume.sessions);
}

}  // namespace rovedizi::registry

/*
 * Gathers the sidebar's pins and sections and the per-chat preferences from one registry into a
 * single record, and compares two such records by content.
 */
#include "registry/sidebar_preferences.h"

namespace rovedizi::registry {

SidebarPreferences read_sidebar_preferences(const Registry& registry) {
  SidebarPreferences prefs;
  // Without sidebar state the record stays uninitialized with empty lists, yet the fields below
  // are still read.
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

// A field added to the record must be added here by hand, or its changes go unnoticed.
bool same_preferences(const SidebarPreferences& a, const SidebarPreferences& b) {
  return a.initialized == b.initialized && a.pinned == b.pinned && a.sections == b.sections &&
         a.snoozes == b.snoozes && a.pull_requests == b.pull_requests && a.settle == b.settle &&
         a.limit_resume == b.limit_resume;
}

}  // namespace rovedizi::registry

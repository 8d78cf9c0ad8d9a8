#pragma once

// The sidebar preferences record: the pins and sections of the sidebar with the per-chat
// preferences shown beside them (snoozes, pull-request links, settle and limit-resume
// switches). WatchSidebarPreferences streams it and the changeSidebarPin reply carries it.
// Reading runs under the registry's lock.

#include <cstdint>
#include <string>
#include <vector>

#include "registry/preferences.h"
#include "registry/registry.h"
#include "registry/sidebar.h"

namespace rovedizi::registry {

struct SidebarPreferences {
  std::uint64_t revision = 0;  // raised by one at every publication
  bool synced = false;         // once true, stays true
  bool initialized = false;    // the pins state exists
  std::vector<std::string> pinned;
  std::vector<SidebarSection> sections;
  std::vector<SidebarSnooze> snoozes;
  std::vector<pull_requests::SessionPullRequest> pull_requests;
  SettlePreferences settle;
  LimitResumePreferences limit_resume;
};

// Everything but the revision and the synced flag, read from the replica.
SidebarPreferences read_sidebar_preferences(const Registry& registry);

// Whether two records hold the same preferences (revision and synced not compared).
bool same_preferences(const SidebarPreferences& a, const SidebarPreferences& b);

}  // namespace rovedizi::registry

/*
 * Turns registry rows into the records that results are written from, and instantiates the writers
 * for lists of spaces, devices and sessions and for the sidebar preferences. Each function only
 * reads its argument and returns a new record, so they can be called in any order. Plain fields
 * are assigned across, enums become words, and values with a serializer of their own become JSON
 * values.
 */
#include "engine/wire/rpc_types/registry_results.h"

#include "engine/wire/rpc_types/writer_impl.h"

namespace rovedizi::rpc_types {

Space space_result(const registry::Space& row) {
  Space space;
  space.id = row.id;
  space.deviceId = row.device_id;
  space.path = row.path;
  space.name = row.name;
  space.gitDetected = row.git_detected;
  space.gitCheckedAt = row.git_checked_at;
  space.checkoutId = row.checkout_id;
  space.repositoryId = row.repository_id;
  space.githubRepo = row.github_repo;
  space.createdAt = row.created_at;
  return space;
}

Device device_result(const registry::Device& row) {
  Device device;
  device.id = row.id;
  device.name = row.name;
  device.platform = row.platform;
  device.lastSeenAt = row.last_seen_at;
  device.createdAt = row.created_at;
  device.version = row.version;
  device.cursorSdkVersion = row.cursor_sdk_version;
  device.capabilities = row.capabilities;
  return device;
}

Session session_result(const registry::Session& row) {
  Session session;
  // Serialized only when present; otherwise the record's field keeps its initial value.
  if (row.last_turn_outcome)
    session.lastTurnOutcome = boost::json::value(row.last_turn_outcome->serialize());
  if (row.terminal_activity)
    session.terminalActivity = boost::json::value(row.terminal_activity->serialize());
  session.lastCompletedTurn = row.last_completed_turn;
  session.chatId = row.chat_id;
  session.deviceId = row.device_id;
  // The word is copied into a string the session owns.
  session.status = std::string(registry::session_status_str(row.status).as_string());
  session.startedAt = row.started_at;
  session.updatedAt = row.updated_at;
  session.runningSubagents = row.running_subagents;
  return session;
}

// Sections, snoozes, links and per-session settings keep the order the registry holds them in.
SidebarPreferences sidebar_preferences_result(const registry::SidebarPreferences& prefs) {
  SidebarPreferences out;
  out.revision = prefs.revision;
  out.synced = prefs.synced;
  out.initialized = prefs.initialized;
  out.pinnedSessionIds = prefs.pinned;
  for (const auto& s : prefs.sections) {
    // Filled by position, so the values must follow the member order of the record. Swapping two
    // strings here would still compile and put the name under the id.
    out.sections.push_back({s.id, s.name, s.session_ids, s.collapsed});
  }
  for (const auto& s : prefs.snoozes) out.snoozes.push_back({s.session_id, s.until_ms});
  for (const auto& link : prefs.pull_requests) {
    PullRequestItem item;
    item.sessionId = link.session_id;
    item.url = link.url;
    item.source = std::string(registry::pull_requests::source_word(link.source));
    item.linkedAtMs = link.linked_at_ms;
    if (link.summary) item.summary = boost::json::value(link.summary->serialize());
    out.pullRequests.push_back(std::move(item));
  }
  out.settle.onMerge = prefs.settle.on_merge;
  out.settle.idleDays = prefs.settle.idle_days;
  for (const auto& s : prefs.settle.sessions)
    out.settle.sessions.push_back({s.session_id, s.on_merge});
  out.limitResume.on = prefs.limit_resume.on;
  for (const auto& s : prefs.limit_resume.sessions) {
    out.limitResume.sessions.push_back({s.session_id, s.on});
  }
  return out;
}

MeshSettings mesh_settings_result(const registry::MeshSettings& mesh) {
  MeshSettings out;
  out.agents = mesh.agents;
  out.refusing = mesh.refusing;
  // Sorts the copy, so the same entries give the same result in whatever order the registry held
  // them. `agents` keeps its order.
  std::sort(out.refusing.begin(), out.refusing.end());
  return out;
}

}  // namespace rovedizi::rpc_types

using namespace rovedizi::rpc_types;
// These stand outside the namespace, so the using directive above is what lets them name the
// records without a qualifier.
ROVEDIZI_RESULT_WRITER(std::vector<Space>)
ROVEDIZI_RESULT_WRITER(std::vector<Device>)
ROVEDIZI_RESULT_WRITER(std::vector<Session>)
ROVEDIZI_RESULT_WRITER(SidebarPreferences)

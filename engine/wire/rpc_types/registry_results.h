/*
 * Holds plain records for registry data and declares the converters that build them, each taking
 * the registry's own value by const reference and returning a separate record. The field wrappers
 * make the treatment of an unset value part of the field's type, and the Boost.Describe lists at
 * the end expose the members by name to generic code. A new field therefore touches three places:
 * the member, its list entry and the converter that fills it.
 */
#pragma once

// Items of the registry watch streams besides the chat list: spaces, devices, sessions, the
// sidebar preferences (also in the changeSidebarPin reply) and the mesh settings.

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include <boost/describe/class.hpp>
#include <boost/json/value.hpp>

#include "engine/wire/rpc_types/engine_results.h"
#include "engine/wire/rpc_types/fields.h"
#include "registry/chats.h"
#include "registry/preferences.h"
#include "registry/sessions.h"
#include "registry/sidebar_preferences.h"

namespace rovedizi::rpc_types {

using TimePoint = std::chrono::system_clock::time_point;

struct Space {
  std::string id;
  std::string deviceId;
  std::string path;
  Omitted<std::string> name;
  bool gitDetected = false;
  Omitted<TimePoint> gitCheckedAt;
  Omitted<std::string> checkoutId;
  Omitted<std::string> repositoryId;
  Omitted<std::string> githubRepo;
  TimePoint createdAt;
};

struct Device {
  std::string id;
  std::string name;
  std::string platform;
  // The wrapper is a choice made per field: the two times use OrNull while version uses Omitted,
  // so swapping one for the other changes how an unset value is presented.
  OrNull<TimePoint> lastSeenAt;
  OrNull<TimePoint> createdAt;
  Omitted<std::string> version;
  Omitted<std::string> cursorSdkVersion;
  OmittedIfEmpty<std::vector<std::string>> capabilities;
};

struct Session {
  // Carried as ready JSON, so the compiler checks nothing about its shape against the type named
  // beside it.
  Omitted<boost::json::value> lastTurnOutcome;   // NativeTurnOutcome
  Omitted<boost::json::value> terminalActivity;  // TerminalActivity
  OrNull<std::string> lastCompletedTurn;
  std::string chatId;
  std::string deviceId;
  std::string status;
  OrNull<TimePoint> startedAt;
  TimePoint updatedAt;
  std::uint32_t runningSubagents = 0;
};

struct SidebarSectionItem {
  std::string id;
  std::string name;
  // Snake case, unlike its neighbours. Boost.Describe exposes the member's own spelling, so
  // renaming it changes the name that generic code sees.
  std::vector<std::string> session_ids;
  bool collapsed = false;
};
struct SnoozeItem {
  std::string sessionId;
  std::int64_t untilMs = 0;
};
struct PullRequestItem {
  std::string sessionId;
  std::string url;
  std::string source;
  std::int64_t linkedAtMs = 0;
  Omitted<boost::json::value> summary;  // ChangeRequestSummary
};
struct SettleSessionItem {
  std::string sessionId;
  bool onMerge = true;
};
// The flag exists at both levels, so a listed session can differ from the outer value: onMerge
// true with an entry {s1, false} is a valid combination.
struct SettleItem {
  bool onMerge = true;
  std::uint32_t idleDays = 3;
  std::vector<SettleSessionItem> sessions;
};
struct LimitResumeSessionItem {
  std::string sessionId;
  bool on = true;
};
struct LimitResumeItem {
  bool on = true;
  std::vector<LimitResumeSessionItem> sessions;
};
// A default-built record has revision 0 and is neither synced nor initialized, yet its settle and
// limitResume switches start out true.
struct SidebarPreferences {
  std::uint64_t revision = 0;
  bool synced = false;
  bool initialized = false;
  std::vector<std::string> pinnedSessionIds;
  std::vector<SidebarSectionItem> sections;
  std::vector<SnoozeItem> snoozes;
  std::vector<PullRequestItem> pullRequests;
  SettleItem settle;
  LimitResumeItem limitResume;
};

Space space_result(const registry::Space& space);
Device device_result(const registry::Device& device);
Session session_result(const registry::Session& session);
SidebarPreferences sidebar_preferences_result(const registry::SidebarPreferences& prefs);
MeshSettings mesh_settings_result(const registry::MeshSettings& mesh);

// Nothing checks these lists for completeness: a member left out still compiles but stays
// invisible to code that walks the description. Nested item types need their own entry too.
BOOST_DESCRIBE_STRUCT(Space, (),
                      (id, deviceId, path, name, gitDetected, gitCheckedAt, checkoutId,
                       repositoryId, githubRepo, createdAt))
BOOST_DESCRIBE_STRUCT(Device, (),
                      (id, name, platform, lastSeenAt, createdAt, version, cursorSdkVersion,
                       capabilities))
BOOST_DESCRIBE_STRUCT(Session, (),
                      (lastTurnOutcome, terminalActivity, lastCompletedTurn, chatId, deviceId,
                       status, startedAt, updatedAt, runningSubagents))
BOOST_DESCRIBE_STRUCT(SidebarSectionItem, (), (id, name, session_ids, collapsed))
BOOST_DESCRIBE_STRUCT(SnoozeItem, (), (sessionId, untilMs))
BOOST_DESCRIBE_STRUCT(PullRequestItem, (), (sessionId, url, source, linkedAtMs, summary))
BOOST_DESCRIBE_STRUCT(SettleSessionItem, (), (sessionId, onMerge))
BOOST_DESCRIBE_STRUCT(SettleItem, (), (onMerge, idleDays, sessions))
BOOST_DESCRIBE_STRUCT(LimitResumeSessionItem, (), (sessionId, on))
BOOST_DESCRIBE_STRUCT(LimitResumeItem, (), (on, sessions))
BOOST_DESCRIBE_STRUCT(SidebarPreferences, (),
                      (revision, synced, initialized, pinnedSessionIds, sections, snoozes,
                       pullRequests, settle, limitResume))

}  // namespace rovedizi::rpc_types

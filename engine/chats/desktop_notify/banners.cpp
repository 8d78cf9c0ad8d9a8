/*
 * Turns successive snapshots into banners by comparing each one with what BannerMemory kept from
 * the last. Session rows, connectivity and agent updates each have their own part of that memory,
 * and a call both decides and remembers, so calling twice with the same input does not announce
 * twice. The memory is updated before the caller applies the user's switches, so a banner silenced
 * there is not raised later. Times are passed in rather than read here. The settings functions
 * keep no state and fall back to everything switched on.
 */
#include "engine/chats/desktop_notify/banners.h"

#include <algorithm>

#include "engine/chats/sessions/idle_settle.h"
#include "proto/status.h"
#include "util/json_read.h"
#include "util/read_file.h"

namespace rovedizi::desktop_notify {

namespace {

constexpr auto kFocusFresh = std::chrono::seconds(45);
constexpr auto kSettle = std::chrono::seconds(5);
// Compared with a strict less-than, so a turn whose row is exactly 45.000 s old still counts and
// one 45.001 s old does not.
constexpr auto kFinishedGrace = std::chrono::milliseconds(45'001);
constexpr std::string_view kVoiceOrchestrator = "voice-orchestrator-";

// A missing key and a value of another type, such as "no" or 0, both leave the switch on.
bool switch_on(const boost::json::object& object, std::string_view key) {
  const auto* value = object.if_contains(key);
  return !(value && value->is_bool() && !value->get_bool());
}

std::string chat_title(const registry::Chat& chat) {
  return chat.title ? *chat.title : std::string("New session");
}

}  // namespace

BannerSettings parse_settings(std::string_view text) {
  BannerSettings settings;
  // The application's own file: a repeated key reads as the application reads it, the last one.
  util::JsonReadOptions options;
  options.reject_duplicate_keys = false;
  auto value = util::json_parse(text, options);
  if (!value || !value->is_object()) return settings;
  const auto& object = value->get_object();
  settings.notifications_enabled = switch_on(object, "notificationsEnabled");
  settings.background_only = switch_on(object, "notificationsBackgroundOnly");
  settings.agent_update_notifications = switch_on(object, "agentUpdateNotifications");
  return settings;
}

// A file that can't be read gives the defaults, so banners work before any settings exist.
BannerSettings read_settings(const std::filesystem::path& data_dir) {
  auto text = util::read_file(data_dir / "ui-settings.json");
  if (!text) return BannerSettings{};
  return parse_settings(*text);
}

bool any_recent_focus(const std::map<std::string, std::chrono::steady_clock::time_point>& focus,
                      std::chrono::steady_clock::time_point now) {
  // The limit is strict: a report 44 s old counts, one exactly 45 s old does not. No reports at
  // all gives false.
  return std::any_of(focus.begin(), focus.end(),
                     [&](const auto& entry) { return now - entry.second < kFocusFresh; });
}

// Entries are not removed from the memory, so a row that is absent for a while is compared with
// its last known state when it returns.
std::vector<Banner> BannerMemory::announce_new_session(
    const std::vector<registry::Session>& sessions, const registry::ChatList& chats,
    std::chrono::system_clock::time_point now) {
  std::vector<Banner> out;
  for (const auto& row : sessions) {
    // The status is judged at `now`, so a row can count as idle although it still says Working.
    const int status =
        static_cast<int>(proto::status_with_grace(sessions::session_activity(row), now));
    const auto age = now - row.updated_at;
    std::optional<SessionSeen> previous;
    if (auto found = sessions_.find(row.chat_id); found != sessions_.end())
      previous = found->second;
    // Stored before the checks below can skip the row. Otherwise a row whose chat appears later
    // would count as a first sighting and its next change would be lost.
    sessions_[row.chat_id] = SessionSeen{row.last_completed_turn, status};
    auto chat = std::find_if(chats.begin(), chats.end(),
                             [&](const registry::Chat& c) { return c.id == row.chat_id; });
    if (chat == chats.end() || chat->parent_chat_id || chat->id.starts_with(kVoiceOrchestrator))
      continue;
    // At engine start every row is new; without this each waiting or failed chat would raise a
    // banner then.
    if (!previous) continue;
    const char* body = nullptr;
    // One banner per row at most, in this order: waiting, failed, finished. A turn that completes
    // along with a change to waiting is already remembered, so it is not announced afterwards.
    if (status == 2 && previous->status != 2) {
      body = "Waiting on your input";
    } else if (status == 3 && previous->status != 3) {
      body = "Run failed";
    } else if (row.last_completed_turn && age < kFinishedGrace &&
               previous->last_completed_turn != row.last_completed_turn) {
      body = "Run finished";
    }
    if (body) out.push_back(Banner{chat_title(*chat), body, row.chat_id});
  }
  return out;
}

Connectivity connectivity_of(std::string_view state) {
  if (state == "offline") return Connectivity::Offline;
  if (state == "reconnecting") return Connectivity::Reconnecting;
  if (state == "connected") return Connectivity::Connected;
  return Connectivity::Disabled;
}

// A loss is a step from an up state to Offline or Reconnecting. Disabled counts as up, so Disabled
// to Offline is announced too.
std::optional<Banner> BannerMemory::announce_offline(Connectivity state,
                                                     std::chrono::steady_clock::time_point now) {
  if (!first_seen_) first_seen_ = now;
  // Remembered even during the first seconds: a connection lost at 2 s and still lost at 6 s has a
  // lost state as its previous one, and stays unannounced.
  const auto previous = std::exchange(previous_, state);
  if (!settled_) {
    if (now - *first_seen_ < kSettle) return std::nullopt;
    settled_ = true;
  }
  // Offline to Reconnecting is the same outage and gives no second banner.
  const bool was_up =
      previous && *previous != Connectivity::Offline && *previous != Connectivity::Reconnecting;
  if (!was_up) return std::nullopt;
  if (state == Connectivity::Offline)
    return Banner{"Connection unavailable", "Your device is offline", std::nullopt};
  if (state == Connectivity::Reconnecting)
    return Banner{"Connection unavailable", "Rovedizi is trying to reconnect", std::nullopt};
  return std::nullopt;
}

std::optional<std::chrono::steady_clock::duration> BannerMemory::settle_left(
    std::chrono::steady_clock::time_point now) const {
  if (settled_ || !first_seen_) return std::nullopt;
  // Held at zero when the time has passed but no state has been looked at since. The task then
  // wakes at once and its next announce_offline ends the settling.
  return std::max<std::chrono::steady_clock::duration>(kSettle - (now - *first_seen_),
                                                       std::chrono::steady_clock::duration::zero());
}

std::vector<std::string> BannerMemory::new_agent_updates(
    const std::vector<harness::install::HarnessUpdateStatus>& statuses) {
  // For version 2.0 the key is the wire name followed by "@2.0".
  auto key_of = [](const harness::install::HarnessUpdateStatus& status) {
    return std::string(status.harness.wire_name()) + "@" +
           status.latest_version.value_or("versionless");
  };
  // Without a version, two updates of one agent share a key. Forgetting it once the agent is
  // current lets the next one be announced; keys with a version stay.
  for (const auto& status : statuses) {
    if (status.phase == "current" || status.phase == "updated")
      announced_updates_.erase(std::string(status.harness.wire_name()) + "@versionless");
  }
  std::vector<std::string> fresh;
  for (const auto& status : statuses) {
    if (status.phase != "available") continue;
    auto key = key_of(status);
    // The second check catches a key repeated within this list, as `fresh` joins the memory after
    // the loop.
    if (announced_updates_.contains(key) ||
        std::find(fresh.begin(), fresh.end(), key) != fresh.end())
      continue;
    fresh.push_back(std::move(key));
  }
  announced_updates_.insert(fresh.begin(), fresh.end());
  return fresh;
}

Banner BannerMemory::agent_updates_banner(std::size_t count) {
  std::string title =
      std::to_string(count) + " agent update" + (count == 1 ? "" : "s") + " available";
  std::string body =
      count == 1 ? "A coding agent update is ready" : "Coding agent updates are ready";
  return Banner{std::move(title), std::move(body), std::string(kAgentUpdatesChat)};
}

}  // namespace rovedizi::desktop_notify

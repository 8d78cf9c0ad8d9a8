// The decisions of the banner task: which changes of the session rows, the connectivity and the
// agent updates become desktop banners, and the user's switches in ui-settings.json.
// Plain data and logic; the task (banner_task.h) feeds it.
#pragma once

#include <chrono>
#include <filesystem>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "harness/install/update_status.h"
#include "registry/chat_list.h"
#include "registry/chats.h"
#include "registry/sessions.h"

namespace rovedizi::desktop_notify {

// The chat id of the agent-update banner; the application decides what a click on it shows.
inline constexpr std::string_view kAgentUpdatesChat = "__rovedizi_agent_updates__";

struct Banner {
  std::string title;
  std::string body;
  std::optional<std::string> chat_id;
  bool operator==(const Banner&) const = default;
};

struct BannerSettings {
  bool notifications_enabled = true;
  bool background_only = true;
  bool agent_update_notifications = true;
};

// Only an explicit JSON false turns a switch off; anything unreadable gives the defaults.
BannerSettings parse_settings(std::string_view text);
// ui-settings.json in `data_dir`. Blocking (a small file).
BannerSettings read_settings(const std::filesystem::path& data_dir);

// Whether a viewport reported focus less than 45 seconds before `now` (a later report counts).
bool any_recent_focus(const std::map<std::string, std::chrono::steady_clock::time_point>& focus,
                      std::chrono::steady_clock::time_point now);

enum class Connectivity { Disabled, Offline, Reconnecting, Connected };

// The connectivity of a WatchConnectivity "state" word; an unknown word is Disabled.
Connectivity connectivity_of(std::string_view state);

// What the task remembers between changes. Engine-thread use.
class BannerMemory {
 public:
  // The session banners of one change of the rows, in row order.
  std::vector<Banner> announce_new_session(const std::vector<registry::Session>& sessions,
                                           const registry::ChatList& chats,
                                           std::chrono::system_clock::time_point now);
  // The banner of a connection lost after the first 5 seconds, if any.
  std::optional<Banner> announce_offline(Connectivity state,
                                         std::chrono::steady_clock::time_point now);
  // What is left at `now` of the first 5 seconds after the first state; empty before the first
  // state and once a state has been looked at after them.
  std::optional<std::chrono::steady_clock::duration> settle_left(
      std::chrono::steady_clock::time_point now) const;
  // The updates newly available, as keys (each announced once); the banner of `count` keys.
  std::vector<std::string> new_agent_updates(
      const std::vector<harness::install::HarnessUpdateStatus>& statuses);
  static Banner agent_updates_banner(std::size_t count);

 private:
  struct SessionSeen {
    std::optional<std::string> last_completed_turn;
    int status = 0;
  };
  std::map<std::string, SessionSeen> sessions_;
  std::set<std::string> announced_updates_;
  std::optional<std::chrono::steady_clock::time_point> first_seen_;
  bool settled_ = false;
  std::optional<Connectivity> previous_;
};

}  // namespace rovedizi::desktop_notify

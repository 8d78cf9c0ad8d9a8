// The banner task: watches the registry's session and chat rows, the agent-update statuses and
// the sync connectivity, and posts the banners BannerMemory decides on, unless the user's
// switches or a focused application window silence them. Runs until the first of its watches
// closes (engine shutdown).
#pragma once

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "engine/chats/desktop_notify/banners.h"
#include "util/watch.h"

namespace rovedizi::desktop_notify {

using SessionRows = std::shared_ptr<const std::vector<registry::Session>>;
using ChatRows = std::shared_ptr<const registry::ChatList>;
using AgentUpdates = std::vector<harness::install::HarnessUpdateStatus>;

struct BannerInputs {
  std::filesystem::path data_dir;
  // Whether the application is in the foreground (a viewport focused within 45 seconds).
  std::function<bool()> app_in_foreground;
  // Shows one banner (title, body, chat id); returns at once.
  std::function<void(const Banner&)> post;
  util::WatchReceiver<SessionRows> sessions;
  util::WatchReceiver<ChatRows> chats;
  util::WatchReceiver<AgentUpdates> agent_updates;
  // The overall sync connectivity; none for an engine that watches none.
  std::optional<util::WatchReceiver<Connectivity>> connectivity;
  // The clock of the connection banners' first 5 seconds; empty is the steady clock.
  std::function<std::chrono::steady_clock::time_point()> now;
};

boost::asio::awaitable<void> banner_task(BannerInputs inputs);

}  // namespace rovedizi::desktop_notify

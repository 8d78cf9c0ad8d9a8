#pragma once

// Settling: top-level chats of this device that nobody touched for the chosen idle period
// (the "settle" preference's idleDays: 0 = never, else 1, 3, 7 or 14 days; 3 until chosen) and
// whose sidebar status is idle are archived. A background task looks every five minutes and
// whenever the session rows change.
//
// Engine-thread coroutine; the registry is read and written under its own mutex, never held
// across an await or while watchers are told.

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "crdt/doc_error.h"
#include "proto/status.h"
#include "registry/chat_list.h"
#include "registry/handle.h"
#include "registry/sessions.h"
#include "util/watch.h"

namespace rovedizi::sessions {

using SettleTime = std::chrono::system_clock::time_point;

// What one settling pass reads.
struct SettleInputs {
  std::string device_id;
  std::uint32_t idle_days = 3;
  std::vector<std::string> pinned;
  std::vector<std::pair<std::string, std::int64_t>> snoozes;  // chat id, until (Unix ms)
  registry::ChatList chats;
  std::span<const registry::Session> sessions;
  SettleTime now;
};

// The session row's fields the status rules read.
proto::SessionActivity session_activity(const registry::Session& session);

// The chats a pass archives, in the order of the chat rows.
std::vector<std::string> chats_to_settle(const SettleInputs& inputs);

// Archives or unarchives a chat; true when its row exists. Unarchiving a chat whose last
// message was seen refreshes its lastSeenAt (restarting its idle period); one with an unseen
// result keeps it.
std::expected<bool, crdt::DocError> set_chat_archived(const registry::RegistryHandle& registry,
                                                      std::string_view chat_id, bool archived);

struct SettleOptions {
  std::string device_id;
  std::function<SettleTime()> now = [] { return std::chrono::system_clock::now(); };
  // Whether the registry may be acted on now; absent: always (an engine without a sync room).
  std::function<bool()> registry_ready;
  std::chrono::milliseconds interval{300'000};
  // The chat rows as last stored, shared with the engine's published chat view, so that a pass
  // decodes none of them; absent (or empty before the view's first refresh): a pass decodes the
  // registry's chat rows.
  std::function<std::shared_ptr<const registry::ChatList>()> stored_chats;
};

// One pass: reads the inputs fresh and archives the chats that qualify.
void settle_pass(const registry::RegistryHandle& registry,
                 std::span<const registry::Session> sessions, const SettleOptions& options);

// The task: a pass at once, then every interval and at every change of `rows`; ends when
// `rows` closes or the coroutine is cancelled.
boost::asio::awaitable<void> run_idle_settle(
    registry::RegistryHandle registry,
    util::WatchReceiver<std::shared_ptr<const std::vector<registry::Session>>> rows,
    SettleOptions options);

}  // namespace rovedizi::sessions

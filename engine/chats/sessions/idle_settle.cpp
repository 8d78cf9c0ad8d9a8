/*
 * Selects idle chats, archives them and repeats this in a loop. run_idle_settle hands the current
 * session rows to settle_pass, which gathers the other inputs, asks chats_to_settle for the ids
 * and passes each one to set_chat_archived. The selection takes no lock and reads the time only
 * from its inputs, so it can run on plain data. set_chat_archived locks the registry mutex itself,
 * so its caller must not hold it.
 */
#include "engine/chats/sessions/idle_settle.h"

#include <algorithm>
#include <map>
#include <mutex>
#include <optional>

#include <spdlog/spdlog.h>

#include "proto/status.h"
#include "registry/chat_list.h"
#include "registry/chats.h"
#include "registry/preferences.h"
#include "registry/sidebar.h"
#include "registry/typed_fields.h"
#include "util/wake_set.h"

namespace rovedizi::sessions {

namespace asio = boost::asio;

proto::SessionActivity session_activity(const registry::Session& s) {
  proto::SessionActivity out;
  out.status = s.status;
  out.updated_at = s.updated_at;
  if (s.terminal_activity)
    out.terminal_activity =
        proto::TerminalReport{s.terminal_activity->report.state, s.terminal_activity->updated_at};
  if (s.last_turn_outcome) out.last_turn_outcome = s.last_turn_outcome->status;
  return out;
}

std::vector<std::string> chats_to_settle(const SettleInputs& in) {
  const std::int64_t now_ms = registry::millis_from_time(in.now);
  // Latest activity per top-level key: a side chat keeps its parent awake.
  std::map<std::string_view, SettleTime> activity;
  for (const auto& chat : in.chats) {
    SettleTime latest = chat.created_at;
    if (chat.last_message_at) latest = std::max(latest, *chat.last_message_at);
    if (chat.last_seen_at) latest = std::max(latest, *chat.last_seen_at);
    // The end of a snooze counts as activity, so a chat gets a full idle period after it wakes; of
    // several entries for one chat the latest counts.
    for (const auto& [id, until] : in.snoozes) {
      if (id == chat.id) latest = std::max(latest, registry::time_from_millis(until));
    }
    const std::string_view key = chat.parent_chat_id ? *chat.parent_chat_id : chat.id;
    auto [it, inserted] = activity.try_emplace(key, latest);
    // Parent and side chats merge by maximum, whatever their row order: a parent last active 8
    // days ago with a side chat active 1 day ago counts as 1 day.
    if (!inserted) it->second = std::max(it->second, latest);
  }
  std::map<std::string_view, const registry::Session*> sessions;
  // The pointers refer into in.sessions; if two rows share a chat id, the later one wins.
  for (const auto& s : in.sessions) sessions[s.chat_id] = &s;

  std::vector<std::string> out;
  if (in.idle_days == 0) return out;
  // Widened to 64 bits before multiplying, since the product leaves 32 bits above 49,710 days; 7
  // days give 604,800 seconds.
  const auto idle = std::chrono::seconds(std::int64_t{in.idle_days} * 86'400);
  for (const auto& chat : in.chats) {
    if (chat.device_id != in.device_id || chat.archived) continue;
    proto::ChatActivity view{chat.id, std::nullopt, chat.last_message_at, chat.last_seen_at};
    if (chat.parent_chat_id) view.parent_chat_id = *chat.parent_chat_id;
    if (!proto::is_top_level_chat(view)) continue;
    if (proto::is_listed_or_snoozed(in.pinned, in.snoozes, chat.id, now_ms)) continue;
    auto act = activity.find(chat.id);
    // A chat idle for exactly the period passes; activity in the future gives a negative age and
    // does not.
    if (act == activity.end() || in.now - act->second < idle) continue;
    std::optional<proto::SessionActivity> session;
    if (auto s = sessions.find(chat.id); s != sessions.end()) {
      // A chat waiting for its usage limit to reset is never settled.
      if (s->second->last_turn_outcome && s->second->last_turn_outcome->limit) continue;
      session = session_activity(*s->second);
    }
    if (proto::sidebar_status(view, session, in.now) != proto::SidebarStatus::Idle) continue;
    out.push_back(chat.id);
  }
  return out;
}

std::expected<bool, crdt::DocError> set_chat_archived(const registry::RegistryHandle& handle,
                                                      std::string_view chat_id, bool archived) {
  if (!handle.shared) return false;
  bool changed = false;
  {
    std::lock_guard lock(handle.shared->mutex);
    registry::Registry& replica = handle.shared->replica;
    if (registry::row_exists(replica, "chats", chat_id)) {
      registry::FieldMap set;
      set["archived"] = archived;
      registry::write_field(replica, "chats", chat_id, registry::OpKind::Update, std::move(set));
      changed = true;
      if (!archived) {
        auto chat = registry::get_chat(replica, chat_id);
        const bool unseen = chat && chat->last_message_at &&
                            (!chat->last_seen_at || *chat->last_seen_at < *chat->last_message_at);
        // The last seen time feeds chats_to_settle, so without this refresh the next pass could
        // archive the chat again.
        if (chat && !unseen)
          registry::mark_chat_seen(replica, chat_id, std::chrono::system_clock::now());
      }
    }
  }
  // Runs after the block above has released the mutex, and also when no row matched.
  handle.announce();
  return changed;
}

void settle_pass(const registry::RegistryHandle& handle,
                 std::span<const registry::Session> sessions, const SettleOptions& options) {
  if (!handle.shared) return;
  if (options.registry_ready && !options.registry_ready()) return;
  SettleInputs in;
  in.device_id = options.device_id;
  in.sessions = sessions;
  in.now = options.now();
  auto stored = options.stored_chats ? options.stored_chats() : nullptr;
  if (stored) in.chats = *stored;
  {
    std::lock_guard lock(handle.shared->mutex);
    const registry::Registry& replica = handle.shared->replica;
    in.idle_days = registry::read_settle_prefs(replica).idle_days;
    for (auto& [id, key] : registry::sidebar_pins::read_pinned(replica)) in.pinned.push_back(id);
    for (const auto& s : registry::read_snooze_prefs(replica))
      in.snoozes.emplace_back(s.session_id, s.until_ms);
    if (!stored) in.chats = registry::ChatList(registry::list_chats(replica));
  }
  // The mutex is free again here, as set_chat_archived locks it for each chat. A failure is logged
  // and the remaining ids still get their turn.
  for (const auto& chat_id : chats_to_settle(in)) {
    auto archived = set_chat_archived(handle, chat_id, true);
    if (!archived)
      spdlog::warn("settling an idle session failed chat={} error={}", chat_id,
                   archived.error().message());
  }
}

// Parameters are taken by value so that the coroutine frame owns them across each suspension.
asio::awaitable<void> run_idle_settle(
    registry::RegistryHandle registry,
    util::WatchReceiver<std::shared_ptr<const std::vector<registry::Session>>> rows,
    SettleOptions options) {
  for (;;) {
    // Holding this shared pointer keeps the rows alive while settle_pass reads them through a
    // span; a null pointer becomes an empty span.
    const auto current = rows.borrow();
    settle_pass(registry,
                current ? std::span<const registry::Session>(*current)
                        : std::span<const registry::Session>{},
                options);
    // The deadline is computed anew after each pass, so a row change also restarts the interval.
    auto waiting = util::first_change(std::chrono::steady_clock::now() + options.interval, rows);
    if (!(co_await std::move(waiting)).open) co_return;  // the status channel closed
  }
}

}  // namespace rovedizi::sessions

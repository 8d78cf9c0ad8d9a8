/*
 * A loop that reconciles two watched lists with the engine and the terminal registry. Each round
 * pushes seen times if the chats changed, compares the latest activity with what was last written,
 * writes the differences, then sleeps until a change or the timer. The map of shown activity
 * carries over between rounds and is what the timer branch reads.
 */
#include "engine/chats/sessions/session_activity.h"

#include <boost/asio.hpp>

#include <map>

#include "engine/chats/sessions/sessions_engine.h"
#include "util/wake_set.h"

namespace rovedizi::sessions {

namespace asio = boost::asio;

std::vector<std::pair<std::string, std::optional<registry::TimePoint>>> chat_seen_times(
    const registry::ChatList& chats, const std::vector<std::string>& wanted) {
  std::vector<std::pair<std::string, std::optional<registry::TimePoint>>> out;
  out.reserve(wanted.size());
  for (const auto& id : wanted) {
    // A wanted id that the list lacks is left out, while a listed chat without a seen time stays
    // in with an empty one.
    if (const auto* chat = chats.find(id)) out.emplace_back(chat->id, chat->last_seen_at);
  }
  return out;
}

asio::awaitable<void> run_session_activity(
    std::shared_ptr<SessionsEngine> engine, std::weak_ptr<terminals::TerminalRegistry> terminals,
    util::WatchReceiver<terminals::TerminalActivityList> activity,
    util::WatchReceiver<ChatRows> chats, std::chrono::milliseconds pass) {
  std::map<std::string, registry::TerminalActivity> shown;
  bool chats_changed = true;
  for (;;) {
    if (chats_changed) {
      // The registry is locked for this step alone and not held across the wait; if it is gone,
      // the rows below are still updated.
      if (auto registry = terminals.lock(); registry && chats.borrow())
        registry->sync_seen_times(chat_seen_times(*chats.borrow(), registry->linked_chats()));
    }
    // The rows follow the latest list: changed activity is written, gone activity cleared. Of
    // several terminals bound to one chat, the one listed last is shown.
    std::map<std::string, registry::TerminalActivity> now;
    if (const auto& list = activity.borrow()) {
      for (const auto& entry : *list) now.insert_or_assign(entry.chat_id, entry.activity);
    }
    // With a and b shown and b (unchanged) and c in the new list, a is cleared, b is left alone
    // and c is written.
    for (const auto& [chat, was] : shown) {
      if (!now.contains(chat)) engine->set_terminal_activity(chat, std::nullopt);
    }
    for (const auto& [chat, value] : now) {
      auto it = shown.find(chat);
      if (it == shown.end() || !(it->second == value)) engine->set_terminal_activity(chat, value);
    }
    shown = std::move(now);

    auto waiting = util::first_change(std::chrono::steady_clock::now() + pass, activity, chats);
    const auto woken = co_await std::move(waiting);
    if (!woken.open) co_return;
    // The index follows the argument order of first_change: 0 is activity, 1 chats, 2 the timer.
    chats_changed = woken.index == 1;
    if (woken.index == 2) {
      // The pass timer: a terminal still at work keeps its chat's row live.
      for (const auto& [chat, value] : shown) {
        const auto state = value.report.state;
        if (state == registry::ProgramState::Working || state == registry::ProgramState::Blocked)
          engine->touch_status(chat);
      }
    }
  }
}

}  // namespace rovedizi::sessions

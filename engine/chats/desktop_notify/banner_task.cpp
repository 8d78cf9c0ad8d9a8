#include "engine/chats/desktop_notify/banner_task.h"

#include <spdlog/spdlog.h>

#include <boost/asio/experimental/awaitable_operators.hpp>

#include <chrono>
#include <optional>

#include "util/blocking.h"
#include "util/wake_set.h"

namespace rovedizi::desktop_notify {

namespace asio = boost::asio;
using asio::experimental::awaitable_operators::operator||;

namespace {

constexpr auto kUpdateSettle = std::chrono::seconds(1);

struct Verdict {
  bool suppressed = false;
  bool agent_updates = true;
};

asio::awaitable<Verdict> verdict(const BannerInputs& inputs) {
  auto read = [dir = inputs.data_dir] { return read_settings(dir); };
  auto reading = util::run_blocking(std::move(read));
  const BannerSettings settings = co_await std::move(reading);
  Verdict out;
  out.agent_updates = settings.agent_update_notifications;
  if (!settings.notifications_enabled) {
    out.suppressed = true;
  } else if (settings.background_only && inputs.app_in_foreground && inputs.app_in_foreground()) {
    out.suppressed = true;
  }
  co_return out;
}

asio::awaitable<void> post_sessions(const BannerInputs& inputs, BannerMemory& memory) {
  auto sessions = inputs.sessions.borrow();
  auto chats = inputs.chats.borrow();
  static const std::vector<registry::Session> no_sessions;
  static const registry::ChatList no_chats;
  auto banners =
      memory.announce_new_session(sessions ? *sessions : no_sessions, chats ? *chats : no_chats,
                                  std::chrono::system_clock::now());
  if (banners.empty()) co_return;
  auto deciding = verdict(inputs);
  const Verdict v = co_await std::move(deciding);
  if (v.suppressed) co_return;
  for (const auto& banner : banners) {
    spdlog::info("desktop banner chat={} body={}", banner.chat_id.value_or(""), banner.body);
    inputs.post(banner);
  }
}

asio::awaitable<void> post_agent_updates(const BannerInputs& inputs, BannerMemory& memory) {
  const AgentUpdates statuses = inputs.agent_updates.borrow();
  auto fresh = memory.new_agent_updates(statuses);
  if (fresh.empty()) co_return;
  auto deciding = verdict(inputs);
  const Verdict v = co_await std::move(deciding);
  if (v.suppressed || !v.agent_updates) co_return;
  inputs.post(BannerMemory::agent_updates_banner(fresh.size()));
}

std::chrono::steady_clock::time_point now_of(const BannerInputs& inputs) {
  return inputs.now ? inputs.now() : std::chrono::steady_clock::now();
}

// A lost connection's banner, decided on every change of the connectivity and once more when the
// first seconds end, which is said (at debug) so that a client knows a loss is announced from
// then on.
asio::awaitable<void> post_connectivity(BannerInputs& inputs, BannerMemory& memory) {
  auto& watch = *inputs.connectivity;
  bool said_armed = false;
  for (;;) {
    if (auto banner = memory.announce_offline(watch.borrow(), now_of(inputs))) {
      auto deciding = verdict(inputs);
      const Verdict v = co_await std::move(deciding);
      if (!v.suppressed) {
        spdlog::info("desktop banner body={}", banner->body);
        inputs.post(*banner);
      }
    }
    const auto left = memory.settle_left(now_of(inputs));
    if (!left && !said_armed) {
      spdlog::debug("desktop banners: a lost connection is announced from now on");
      said_armed = true;
    }
    std::optional<util::WakeSet::Clock::time_point> settled;
    if (left) settled = util::WakeSet::Clock::now() + *left;
    auto waiting = util::first_change(settled, watch);
    const util::FirstChange woke = co_await std::move(waiting);
    if (!woke.open) co_return;
  }
}

asio::awaitable<void> watch_rows(BannerInputs& inputs, BannerMemory& memory) {
  // Every row is new at start: this only fills the memory.
  co_await post_sessions(inputs, memory);
  inputs.sessions.mark_seen();
  inputs.chats.mark_seen();
  inputs.agent_updates.mark_seen();
  // Agent updates are announced once they settle: a second after the first one not yet announced.
  std::optional<std::chrono::steady_clock::time_point> updates_settle =
      std::chrono::steady_clock::now() + kUpdateSettle;
  for (;;) {
    auto waiting =
        util::first_change(updates_settle, inputs.sessions, inputs.chats, inputs.agent_updates);
    const util::FirstChange woke = co_await std::move(waiting);
    if (!woke.open) co_return;
    switch (woke.index) {
      case 0:
      case 1:
        co_await post_sessions(inputs, memory);
        break;
      case 2:
        if (!updates_settle) updates_settle = std::chrono::steady_clock::now() + kUpdateSettle;
        break;
      default:
        updates_settle.reset();
        co_await post_agent_updates(inputs, memory);
        break;
    }
  }
}

}  // namespace

asio::awaitable<void> banner_task(BannerInputs inputs) {
  // One memory for both loops: they run on one executor, one step at a time.
  BannerMemory memory;
  if (!inputs.connectivity) {
    co_await watch_rows(inputs, memory);
    co_return;
  }
  inputs.connectivity->mark_seen();
  // Whichever watch closes first ends the task (the other loop is cancelled).
  co_await (watch_rows(inputs, memory) || post_connectivity(inputs, memory));
}

}  // namespace rovedizi::desktop_notify

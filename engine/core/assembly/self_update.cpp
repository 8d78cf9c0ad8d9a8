/*
 * Ties the self-updater and the desktop banner task to the running core. start_self_update builds
 * the updater with an idle test and spawns a watcher that asks for another check when the sign-in
 * state moves; stop_self_update stops it and waits for its tasks. start_banners gathers the banner
 * inputs from the core and, when there are chats, adds a watch fed by a connectivity task. The
 * idle and foreground closures hold the core weakly and answer for themselves once it is gone:
 * idle says yes, foreground says no.
 */
#include "engine/core/assembly/self_update.h"

#include <chrono>

#include "engine/accounts/auth/auth_state.h"
#include "engine/chats/desktop_notify/banner_task.h"
#include "engine/checkouts/terminals/terminal_registry.h"
#include "engine/core/assembly/core.h"
#include "engine/dispatch/sync_status.h"
#include "engine/registry_replica/connectivity.h"
#include "harness/install/agent_service.h"
#include "harness/install/harness_updater.h"
#include "platform/notify/notifications.h"

namespace rovedizi::engine {

namespace asio = boost::asio;

namespace {

constexpr auto kFirstCheckDelay = std::chrono::seconds(20);

// The state settling at start-up (from undetermined) is no change of sign-in: the first check
// keeps its delay.
asio::awaitable<void> check_on_sign_in_changes(std::weak_ptr<update::Updater> weak,
                                               util::WatchReceiver<auth::SignInState> sign_in) {
  auto previous = sign_in.borrow();
  while (co_await sign_in.changed()) {
    const auto now = sign_in.borrow();
    const bool settled = previous == auth::SignInState::Undetermined;
    previous = now;
    // A passing loss of certainty asks for nothing either: going from a settled state to
    // Undetermined and back skips both steps, since the second finds Undetermined as its previous
    // state.
    if (settled || now == auth::SignInState::Undetermined) continue;
    // Locked only for the request, so this waiting task does not keep the updater alive between
    // changes.
    auto updater = weak.lock();
    if (!updater) co_return;
    updater->request_check();
  }
}

// The overall sync connectivity for the banners: the connectivity snapshot's "state", sent each
// time it moves. Ends, closing the watch, when the document host shuts down.
asio::awaitable<void> publish_connectivity(dispatch::ConnectivityStream stream,
                                           util::WatchSender<desktop_notify::Connectivity> out) {
  // The same value start_banners puts in the watch, so a first reading of Disabled is rightly not
  // sent.
  auto last = desktop_notify::Connectivity::Disabled;
  for (;;) {
    auto reading = stream.next();
    const auto snapshot = co_await std::move(reading);
    if (!snapshot) break;
    const auto* state =
        snapshot->is_object() ? snapshot->as_object().if_contains("state") : nullptr;
    // A snapshot without a text "state" is mapped like an empty one instead of ending the loop.
    // The view points into the snapshot and is used only within this statement.
    const auto now = desktop_notify::connectivity_of(
        state && state->is_string() ? std::string_view(state->get_string()) : "");
    if (now == last) continue;
    last = now;
    out.send(now);
  }
  out.close();
}

}  // namespace

bool has_active_work(const EngineCore& core) {
  const auto& rows = core.live_sessions.receiver.borrow();
  if (!rows) return false;
  for (const auto& row : *rows) {
    if (row.status == proto::SessionStatus::Working ||
        row.status == proto::SessionStatus::AwaitingInput)
      return true;
  }
  return false;
}

bool idle_check(const EngineCore& core) {
  if (has_active_work(core)) return false;
  // A core without a terminal registry counts as having no terminal open.
  return !core.terminals || core.terminals->size() == 0;
}

void start_self_update(const std::shared_ptr<EngineCore>& core, std::string feed_base,
                       util::EnvLookup env) {
  update::UpdaterOptions options;
  options.feed_base = std::move(feed_base);
  options.env = std::move(env);
  // The core owns the updater that receives this closure, so a strong pointer here could keep the
  // core alive through its own member.
  options.idle_check = [weak = std::weak_ptr<EngineCore>(core)] {
    auto held = weak.lock();
    return !held || idle_check(*held);
  };
  core->updater = update::Updater::create(core->executor, std::move(options));
  core->updater->start(kFirstCheckDelay);
  if (core->auth) {
    core->tasks.spawn(check_on_sign_in_changes(core->updater, core->auth->sign_in()),
                      "update check on sign-in change");
  }
}

std::function<bool()> foreground_check(const std::shared_ptr<EngineCore>& core) {
  return [weak = std::weak_ptr<EngineCore>(core)] {
    auto held = weak.lock();
    return held && desktop_notify::any_recent_focus(held->viewport_focus.snapshot(),
                                                    std::chrono::steady_clock::now());
  };
}

void start_banners(const std::shared_ptr<EngineCore>& core) {
  if (!notify::notifications_available() || !core->host || !core->agents || !core->agents->updater)
    return;
  auto foreground = foreground_check(core);
  auto post = [](const desktop_notify::Banner& banner) {
    notify::post_from_any_thread(banner.title, banner.body, banner.chat_id);
  };
  desktop_notify::BannerInputs inputs{core->data_dir,
                                      foreground,
                                      post,
                                      core->host->sessions(),
                                      core->host->chats(),
                                      core->agents->updater->subscribe(),
                                      std::nullopt,
                                      nullptr};
  if (core->chats) {
    // The two ends part here: the receiver goes to the banner task, the sender to the publishing
    // task, which closes it when the stream ends. Without chats the connectivity input stays
    // empty.
    auto connectivity = util::make_watch(core->executor, desktop_notify::Connectivity::Disabled);
    inputs.connectivity = std::move(connectivity.receiver);
    auto stream = dispatch::ConnectivityStream::open(
        *core->chats,
        registry_replica::connectivity_inputs(core->chat_rooms != nullptr, core->host));
    core->tasks.spawn(publish_connectivity(std::move(stream), std::move(connectivity.sender)),
                      "connectivity for banners");
  }
  core->tasks.spawn(desktop_notify::banner_task(std::move(inputs)), "desktop banners");
}

asio::awaitable<void> stop_self_update(std::shared_ptr<EngineCore> core) {
  if (!core->updater) co_return;
  core->updater->stop();
  // Waited for after the stop, which is what lets the policy task end.
  auto waiting = core->updater->tasks().wait();
  co_await std::move(waiting);
}

}  // namespace rovedizi::engine

// The orderly shutdown of the engine core. What only memory holds is saved before anything slow
// is waited for, so a kill soon after a stop request loses nothing that was acknowledged.

#include <spdlog/spdlog.h>

#include "engine/accounts/agent_accounts/service.h"
#include "engine/accounts/auth/agent_credentials.h"
#include "engine/accounts/auth/auth_state.h"
#include "engine/accounts/cloud_setup/cloud_setup.h"
#include "engine/automations/host/host.h"
#include "engine/chats/chat_sync/rooms.h"
#include "engine/chats/dochost/doc_host.h"
#include "engine/chats/dochost/upload_cache.h"
#include "engine/chats/sessions/limit_resume.h"
#include "engine/chats/sessions/sessions_engine.h"
#include "engine/chats/voice/service.h"
#include "engine/checkouts/change_requests/watch.h"
#include "engine/checkouts/diffs/service.h"
#include "engine/checkouts/source_control/service.h"
#include "engine/checkouts/terminals/terminal_registry.h"
#include "engine/checkouts/workspace/service.h"
#include "engine/core/assembly/agent_accounts_setup.h"
#include "engine/core/assembly/children.h"
#include "engine/core/assembly/device_room_setup.h"
#include "engine/core/assembly/self_update.h"
#include "engine/core/assembly/shutdown.h"
#include "engine/core/assembly/spaces_loop.h"
#include "engine/core/assembly/sync_signals.h"
#include "engine/devices/computer_use/computer_use.h"
#include "engine/devices/design/broker.h"
#include "engine/devices/remote_host/remote_host.h"
#include "engine/devices/remote_peers/peers.h"
#include "engine/devices/simulators/service.h"
#include "engine/registry_replica/registry_replica.h"
#include "engine/registry_replica/uploads.h"
#include "harness/install/agent_service.h"
#include "harness/model_catalog/catalog_store.h"
#include "preview/service.h"
#include "registry/registry_store.h"
#include "util/blocking.h"

namespace rovedizi::engine {

namespace asio = boost::asio;

namespace {

// How long the runs together get to stop.
constexpr auto kRunsStopDeadline = std::chrono::milliseconds(5000);
// How long terminal shells get to end after their hang-up.
constexpr auto kTerminalsStopDeadline = std::chrono::milliseconds(2000);
// How long agent updates already running get to finish: one cut off could leave an agent
// program half replaced.
constexpr auto kUpdateSettleLimit = std::chrono::seconds(900);
// How long adapter sessions whose readers went away get to end on their own.
constexpr auto kAdapterSettleDeadline = std::chrono::milliseconds(10000);

void write_last_seen(registry_replica::RegistryReplica& host) {
  auto& shared = host.registry();
  {
    std::lock_guard lock(shared.mutex);
    auto& replica = shared.replica;
    if (registry::row_exists(replica, "devices", replica.device_id)) {
      registry::FieldMap set;
      set["lastSeenAt"] = replica.wall_clock();
      registry::write_field(replica, "devices", replica.device_id, registry::OpKind::Update,
                            std::move(set));
    }
  }
  host.notify_changed();
}

// A synced engine that stops with its product account signed out resumes nothing of that
// account at the next start: the runs it cuts off get stop markers, the usage-limit waits go.
void forget_resumes_after_sign_out(EngineCore& core) {
  const bool synced = core.profile.scope == registry_replica::WorkspaceScope::Synced;
  if (!synced || !core.auth || !core.auth->has_identity_provider() || core.auth->session) return;
  if (!core.sessions) return;
  core.sessions->clear_resume_after_restart();
  if (auto* limits = core.sessions->limit_resumes()) limits->clear_all();
}

// No queued message is sent from any chat any more: one sent now could not start and would
// leave the queue without running. Then nothing new reaches the engine or starts in it.
asio::awaitable<void> stop_new_work(EngineCorePtr core) {
  if (core->chats) {
    for (const auto& entry : core->chats->collect_open_docs())
      entry->queued_send_pending.store(true, std::memory_order_release);
  }
  // No usage-limit wait is resent any more: the resume task ends at the wake this nudge gives.
  core->limit_resume_stop.cancel();
  if (core->sessions) {
    if (auto* limits = core->sessions->limit_resumes()) limits->nudge();
  }
  // No other device reaches the engine through the edge any more, and no call goes out there.
  co_await stop_device_room(core);
  // The chat rooms close; what they did not deliver stays in the durable outbox.
  if (core->chat_rooms) co_await core->chat_rooms->stop();
  // No paired device reaches the engine any more: the listener stops and every session ends.
  if (core->remote_host) co_await remote_host::shutdown(core->remote_host);
  // The connections to paired computers end; their published lists close.
  if (core->remote_peers) co_await remote_peers::shutdown(core->remote_peers);
  // Design request streams end, render waits end unanswered, visual checks stop.
  if (core->design) core->design->close();
  core->visuals_cancelled->store(true);
  // Local previews: the discovery task ends, the catalog is cleared, its streams end.
  if (core->previews) co_await core->previews->shutdown();
  // No agent update starts from now on, not even when the runs stopping below leave its family
  // idle, and those not yet installing end; an install under way is waited for further down.
  if (core->agents) core->agents->updater->refuse_updates();
  // The automation scheduler starts no run from now on.
  if (core->automations) {
    core->automations->stop();
    // The trigger watchers end at their next wait (a git run under way is ended with them).
    core->automations->watchers().close();
    core->automations->watchers().cancel();
    auto watchers_ending = core->automations->watchers().wait_for(std::chrono::seconds(5));
    const bool watchers_ended = co_await std::move(watchers_ending);
    if (!watchers_ended) spdlog::warn("automation trigger watchers still running at shutdown");
  }
  // No update is staged or applied any more; the UpdateStatus streams end.
  co_await stop_self_update(core);
  // Computer use stops acting on the desktop at its next check; its status streams end.
  if (auto service = computer_use::service()) {
    (void)service->set_enabled(false);
    service->close_watch();
    computer_use::install_service(nullptr);
  }
  // The device hub is stopped and the simulators' background tasks end.
  if (auto service = simulators::service()) {
    simulators::install_service(nullptr);
    auto stopping = service->shutdown();
    co_await std::move(stopping);
  }
  // Every terminal's shell is hung up and its streams end.
  if (core->terminals) {
    auto stopping_terminals = core->terminals->shutdown(kTerminalsStopDeadline);
    co_await std::move(stopping_terminals);
  }
  // The voice session ends (its client's stream gets its closed item) and the voice tasks stop
  // before the runs they watch.
  if (auto voice = std::exchange(core->voice, nullptr)) {
    auto stopping_voice = voice->shutdown();
    co_await std::move(stopping_voice);
  }
}

// The runs: the shutting-down flag first, then every run stopped at once under one deadline;
// their last events reach the journals and documents.
asio::awaitable<void> stop_runs(EngineCorePtr core) {
  forget_resumes_after_sign_out(*core);
  if (core->sessions) {
    auto stopping_runs = core->sessions->shutdown(kRunsStopDeadline);
    co_await std::move(stopping_runs);
  }
  // The runs are over: the idle-session and pull-request settlers write no more registry rows,
  // so the saves below hold all they wrote.
  for (auto settler : {core->idle_settler, core->pull_request_settler}) {
    if (settler != 0) core->tasks.cancel_task(settler);
  }
}

// What only memory holds: the chat documents, then the registry with the session rows and
// this device's lastSeenAt.
asio::awaitable<void> save_what_memory_holds(EngineCorePtr core) {
  if (core->chats) {
    auto flushing = core->chats->flush_snapshots();
    (void)co_await std::move(flushing);
  }
  // The usage-limit table saves on the pool, which is never joined: its newest text must be on
  // disk before the process exits.
  if (core->sessions) {
    if (auto* limits = core->sessions->limit_resumes()) {
      auto flushing_limits = limits->flush();
      (void)co_await std::move(flushing_limits);
    }
  }
  if (core->host) {
    write_last_seen(*core->host);
    auto saving_registry = core->host->persist(registry::SaveKind::Snapshot);
    (void)co_await std::move(saving_registry);
  }
}

// The slower background work settles: loops, watches, fetches, sign-ins and the core's tasks.
asio::awaitable<void> settle_background_work(EngineCorePtr core) {
  co_await stop_spaces_loop(core);
  // Diff publishing stops: the loop and every publisher are cancelled and awaited, the live
  // watches go with the followed checkouts; a discard already running finishes first.
  if (core->diff_sync) co_await core->diff_sync->stop();
  // The checkout change-request watches end at their next step or wait.
  if (core->change_request_watcher) core->change_request_watcher->stop();
  // GitHub fetches still running are cancelled and awaited; none touches the core afterwards.
  if (core->source_control) co_await core->source_control->stop();
  // Every pending agent sign-in ends: its program's whole process group, its listener and
  // its private sign-in home.
  if (core->agent_accounts) {
    cancel_pending_sign_ins(*core->agent_accounts);
    auto& sign_in_tasks = core->agent_accounts->tasks();
    sign_in_tasks.close();
    if (!co_await sign_in_tasks.wait_for(std::chrono::seconds(2))) {
      sign_in_tasks.cancel();
      co_await sign_in_tasks.wait();
    }
  }
  core->tasks.close();
  core->tasks.cancel();
  co_await core->tasks.wait();
  co_await stop_sync_signals();
}

// Then updates, files, documents, adapters and stores close, the last saves counting.
asio::awaitable<void> close_what_remains(EngineCorePtr core) {
  if (core->agents) {
    // Updates already installing finish first (no other is left, see above); then the checks'
    // programs and requests run to their own limits on the pool, and waiting for them keeps
    // any of them from resuming on a stopped engine.
    auto settling_updates = core->agents->updater->settle(kUpdateSettleLimit);
    if (!co_await std::move(settling_updates))
      spdlog::warn("timed out waiting for harness update to settle during shutdown");
    core->agents->updater->stop();
    auto updates_ending = core->agents->updater->tasks().wait();
    co_await std::move(updates_ending);
  }
  // Workspace files: no new stream opens, every hub's watch ends, the watcher tasks are awaited.
  if (core->workspace_files) co_await core->workspace_files->shutdown();
  // The start-up reclaim must not outlive the core's store.
  auto stop_reclaim = [core] { core->reclaim.stop(); };
  co_await util::run_blocking(stop_reclaim);
  // Its last save of every document is the one that counts: the earlier one may have failed
  // on a disk that has room again.
  if (core->chats) {
    const bool stored = co_await core->chats->shutdown();
    // The relay jobs are over: the WatchTransfers streams end.
    if (core->uploads) core->uploads->cache()->close_transfers();
    if (!stored) {
      spdlog::error("shutdown could not store every chat document");
      core->documents_unsaved = true;
    }
  }
  if (core->catalogs) co_await core->catalogs->wait_idle();
  // Adapters run sessions and servers in their own tasks, which outlive a reader that went away
  // (a title run cancelled with its task): none may still be suspended when the runtime is torn
  // down, and no agent server may outlive the engine.
  if (core->agents && core->agents->registry) {
    for (const auto& adapter : core->agents->registry->built_entries()) {
      co_await adapter->settle(kAdapterSettleDeadline);
    }
  }
  // Every run has stopped: what is left of its agents' orphans ends with the engine.
  co_await end_orphans();
  core->live_sessions.sender.close();
  // The automations view's streams end; the store's files are written whole on every change.
  if (core->automations) {
    // A run method's launch or settlement finishes before the store goes.
    core->automations->tasks().close();
    auto runs_ending = core->automations->tasks().wait_for(std::chrono::seconds(10));
    const bool runs_ended = co_await std::move(runs_ending);
    if (!runs_ended) {
      spdlog::warn("automation run work still running at shutdown; cancelling it");
      core->automations->tasks().cancel();
      auto cancelled_ending = core->automations->tasks().wait();
      co_await std::move(cancelled_ending);
    }
    core->automations->close_view();
  }
  if (core->host) {
    core->host->notify_changed();
    (void)co_await core->host->persist(registry::SaveKind::Snapshot);
    co_await core->host->close();
  }
  // The runs are over: no agent credential outlives an orderly stop.
  if (auto credentials = core->agent_credentials) {
    auto clear = [credentials] { credentials->clear(); };
    co_await util::run_blocking(clear);
  }
  // The Cloud machine's setup steps go with the engine thread their watch belongs to.
  cloud_setup::install_setup(nullptr);
}

}  // namespace

asio::awaitable<void> shutdown_core(EngineCorePtr core) {
  if (!core || core->shut_down) co_return;
  core->shut_down = true;
  co_await stop_new_work(core);
  co_await stop_runs(core);
  co_await save_what_memory_holds(core);
  co_await settle_background_work(core);
  co_await close_what_remains(core);
}

}  // namespace rovedizi::engine

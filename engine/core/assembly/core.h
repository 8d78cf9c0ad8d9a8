// The engine core: every long-lived part the assembly builds, the store opening that loads
// them, and the orderly shutdown that brings them to rest.
//
// Engine-thread object, shared: the boot's core slot, every EngineRpc and every running call
// hold it. Parts that subsystems still to come will fill (sessions, the document host, remote
// peers, the device room, ...) are absent, and the code that would reach them takes the path
// the absence calls for.
#pragma once

#include <atomic>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "engine/accounts/auth/agent_credentials.h"
#include "engine/accounts/auth/auth_state.h"
#include "engine/automations/host/host.h"
#include "engine/chats/dochost/chat_handlers.h"
#include "engine/chats/dochost/doc_host.h"
#include "engine/chats/sessions/sessions_engine.h"
#include "engine/chats/titles/titles.h"
#include "engine/chats/voice/service.h"
#include "engine/checkouts/change_requests/watch.h"
#include "engine/checkouts/diffs/service.h"
#include "engine/checkouts/repos/repo_context.h"
#include "engine/checkouts/source_control/service.h"
#include "engine/checkouts/terminals/terminal_registry.h"
#include "engine/checkouts/workspace/service.h"
#include "engine/core/assembly/change_request_store.h"
#include "engine/core/assembly/engine_info.h"
#include "engine/core/assembly/state_files.h"
#include "engine/core/assembly/uploads.h"
#include "engine/core/assembly/workspace_host.h"
#include "engine/core/assembly/workspace_profile.h"
#include "engine/core/instance/engine_lock.h"
#include "engine/devices/design/broker.h"
#include "engine/error/engine_error.h"
#include "harness/catalog/catalog_store.h"
#include "harness/registry/harness_registry.h"
#include "preview/service.h"
#include "store/docs_store.h"
#include "store/maintenance.h"
#include "update/updater.h"
#include "util/env.h"
#include "util/task_tracker.h"
#include "util/watch.h"

namespace rovedizi::dochost::chat2 {
class Chat2Rooms;
}

namespace rovedizi::harness::install {
struct AgentService;
}
namespace rovedizi::project_actions {
class ProjectActionsService;
}
namespace rovedizi::agent_accounts {
class AgentAccounts;
}
namespace rovedizi::remote_host {
struct RemoteHostState;
}
namespace rovedizi::remote_peers {
class RemotePeers;
}

namespace rovedizi::engine {

// The state files the store opening read for parts that keep them. (The usage-limit waits go
// straight to the sessions engine.)
struct StartupState {
  ProjectActionsFile project_actions;
};

struct CommitCreditSettings {
  std::filesystem::path file;       // commit-credit.json in the data directory
  std::filesystem::path hooks_dir;  // git-hooks in the data directory
  bool enabled = false;
  bool cloud_device = false;
};

// {"enabled": bool} or [bool]; a missing member, a repeated one or any read failure is false.
bool read_commit_credit_enabled(const std::filesystem::path& file);

struct SpacesLoop;
struct DeviceRoom;

struct EngineCore {
  explicit EngineCore(boost::asio::any_io_executor executor);
  EngineCore(const EngineCore&) = delete;
  EngineCore& operator=(const EngineCore&) = delete;

  const std::string& device_id() const { return info.device_id; }

  boost::asio::any_io_executor executor;
  std::filesystem::path data_dir;
  EngineInfo info;
  WorkspaceProfile profile;
  auth::AuthStatePtr auth;
  // On a Cloud machine: the one chat the machine runs (its own Cloud chats are children of it).
  std::optional<std::string> cloud_machine_chat;
  std::optional<instance::EngineLock> lock;  // taken out by the boot's stop
  std::shared_ptr<store::DocsStore> docs;
  // The store's start-up reclaim; stopped and waited for at shutdown.
  store::ReclaimJob reclaim;
  std::shared_ptr<WorkspaceHost> host;
  std::shared_ptr<UploadsStore> uploads;
  std::shared_ptr<LocalImportService> local_import;  // synced scope only
  // The pull-request board's cache of first pages, opened on first use.
  std::shared_ptr<ChangeRequestStore> pull_requests;
  // GitHub through gh: the runner, the lookup cache and its fetch tasks, the board account.
  // Stopped with the slower parts (its fetches cancelled and awaited).
  std::shared_ptr<source_control::SourceControl> source_control;
  // The checkout change-request watches' shared GitHub schedule; stopped at shutdown, which
  // ends every watch.
  std::shared_ptr<change_requests::ChangeRequestWatcher> change_request_watcher;
  StartupState state;
  // The repositories context every repository, branch and worktree method runs on.
  repos::RepoContext repos;
  // The agent families of this device, their adapters and preferences.
  std::shared_ptr<harness::HarnessRegistry> harnesses;
  // The families' model catalogs, cached in the data directory.
  std::shared_ptr<harness::catalog::CatalogStore> catalogs;
  // The chat document host: the one way to a chat's document. Shut down before the registry
  // is saved, so the documents are stored first.
  std::shared_ptr<dochost::DocHost> chats;
  // The chat sync rooms (chat_rooms_setup.h): synced or development scope with an edge server
  // only; stopped at shutdown before the documents are saved.
  std::shared_ptr<dochost::chat2::Chat2Rooms> chat_rooms;
  // Workspace files: listings, reads, saves, moves, deletes and the change streams. Shut down
  // (its watches ended, its watcher tasks awaited) with the slower parts.
  std::shared_ptr<workspace::WorkspaceFileService> workspace_files;
  // Checkout diffs: the followed checkouts, their published diffs and git status, discards.
  // Stopped with the slower parts (its loop, publishers and watches end).
  std::shared_ptr<diff_sync::DiffSyncService> diff_sync;
  // Chat titles: the title runs and the chats being titled.
  std::shared_ptr<titles::TitleService> titles;
  // Which viewports of the application have focus (SetViewportFocus).
  dochost::ViewportFocus viewport_focus;
  CommitCreditSettings commit_credit;
  // This device's live session rows, as the sessions engine publishes them.
  util::Watch<SessionsView> live_sessions;
  // Agent installs and updates, with the harness registry they answer from.
  std::shared_ptr<harness::install::AgentService> agents;
  // The sessions engine: every chat's agent session; it publishes on `live_sessions`. Stopped
  // before the document host at shutdown.
  std::shared_ptr<sessions::SessionsEngine> sessions;
  // The voice service (the voice methods): built with the sessions engine, its session ended
  // and its tasks stopped at shutdown before the runs stop.
  voice::VoiceServicePtr voice;
  // The automation store and its view, opened in the profile folder; absent until assembled.
  automations::AutomationHostPtr automations;
  // The open terminals and their published activity; shut down before the runs stop, so no
  // shell outlives the engine.
  std::shared_ptr<terminals::TerminalRegistry> terminals;
  // The projects' stored actions and the pending setup results of new worktrees.
  std::shared_ptr<project_actions::ProjectActionsService> project_actions;
  // Work the core starts that outlives a call: teardowns after deletions.
  util::TaskTracker tasks;
  // The agents' per-chat credentials: revoked when a chat is deleted, emptied at shutdown.
  std::shared_ptr<auth::AgentCredentials> agent_credentials;
  // The agent programs' live and saved logins, sign-ins and plan usage; its pending sign-ins
  // are cancelled at shutdown.
  std::shared_ptr<agent_accounts::AgentAccounts> agent_accounts;
  // The self-updater (UpdateStatus, ApplyUpdate) and its policy task; stopped at shutdown.
  std::shared_ptr<update::Updater> updater;
  // Local previews: the catalog of this device's development servers and the discovery task;
  // started by the assembly, stopped first at shutdown.
  std::shared_ptr<preview::PreviewServices> previews;
  // The design broker of the application's Design surface: built by the assembly, closed by
  // the shutdown (its request streams end and render waits end unanswered).
  std::shared_ptr<design::DesignBroker> design;
  // The cancellation of the visual checks still running: set by the shutdown.
  std::shared_ptr<std::atomic<bool>> visuals_cancelled = std::make_shared<std::atomic<bool>>(false);
  // This computer as a host for paired devices: the remote settings, the remote host and the
  // Direct Link listener. Loaded by the store opening; the boot starts the listener when remote
  // access is on; stopped first at shutdown.
  std::shared_ptr<remote_host::RemoteHostState> remote_host;
  // This device as a client of paired computers: the known hosts, one connection per host and
  // the rows mirrored from them. Loaded by the store opening; the boot starts the connections;
  // stopped at shutdown.
  std::shared_ptr<remote_peers::RemotePeers> remote_peers;
  // The device room (device_room_setup.h): the peer links and this device's host session;
  // started once the core exists when there is an edge server, stopped first at shutdown.
  std::shared_ptr<DeviceRoom> device_room;
  bool shut_down = false;
  // The spaces loop (spaces_loop.h): started by the assembly, stopped by the shutdown.
  std::shared_ptr<SpacesLoop> spaces;
  // The shutdown could not store every chat document: the process exits non-zero.
  bool documents_unsaved = false;
  bool watchers_started = false;  // start_watchers (watchers.h) ran
};

using EngineCorePtr = std::shared_ptr<EngineCore>;

struct AssemblySettings {
  std::filesystem::path data_dir;
  WorkspaceProfile profile;
  EngineInfo info;  // the boot's self-description
  auth::AuthStatePtr auth;
  std::optional<instance::EngineLock> lock;  // absent: the assembly takes it
  util::EnvLookup env;
  bool cloud_runner = false;
  std::chrono::milliseconds registry_save_delay{1000};
  // The bound RPC port the agents' MCP server reaches the engine on; 0: no MCP server entry.
  std::uint16_t rpc_port = 0;
  // The agents' per-chat credentials, issued into each run's MCP server entry.
  std::shared_ptr<auth::AgentCredentials> agent_credentials;
  // The edge server's base URL; the release feed lies under it.
  std::string edge_url = "https://edge.rovedizi.com";
};

// Builds the core once: device identity, engine lock, store opening, commit credit. The
// failures that end it are those of the device identity, the lock and the store opening; the
// lock is released on every failure.
boost::asio::awaitable<std::expected<EngineCorePtr, EngineError>> assemble_core(
    AssemblySettings settings);

// Brings an assembled core to rest (shutdown.cpp): holds every chat's queue, stops every run at
// once under one deadline (turns cut off are marked for the next engine), saves the chat
// documents, the session rows and this device's lastSeenAt first, then lets the slower parts
// settle and ends the views (their streams end) and the core's own tasks. Never fails; does not
// touch the engine lock. Running it twice does nothing the second time.
boost::asio::awaitable<void> shutdown_core(EngineCorePtr core);

}  // namespace rovedizi::engine

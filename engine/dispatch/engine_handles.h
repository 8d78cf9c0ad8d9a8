#pragma once

// The handles the engine's RPC service reads: every long-lived part of the engine that a call
// reaches. The core assembly decides how each handle is obtained and fills them in (the engine
// core is this record and what only the assembly and the shutdown touch); the dispatcher only
// reads them. Handles that a workspace or a platform may lack are null.
//
// Engine-thread record, shared: every EngineRpc and every running call hold it.

#include <atomic>
#include <boost/asio/any_io_executor.hpp>

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "engine/chats/dochost/viewport_focus.h"
#include "engine/checkouts/repos/repo_context.h"
#include "engine/dispatch/engine_info.h"
#include "engine/registry_replica/views.h"
#include "util/task_tracker.h"
#include "util/watch.h"

namespace rovedizi::registry_replica {
class RegistryReplica;
class UploadsStore;
struct LocalImportService;
}  // namespace rovedizi::registry_replica

namespace rovedizi::store {
class DocsStore;
}
namespace rovedizi::auth {
class AuthState;
class AgentCredentials;
}  // namespace rovedizi::auth
namespace rovedizi::source_control {
class SourceControl;
}
namespace rovedizi::change_requests {
class ChangeRequestWatcher;
}
namespace rovedizi::harness {
class HarnessRegistry;
}
namespace rovedizi::harness::model_catalog {
class CatalogStore;
}
namespace rovedizi::harness::install {
struct AgentService;
}
namespace rovedizi::dochost {
class DocHost;
}
namespace rovedizi::chat_sync {
class ChatSyncRooms;
}
namespace rovedizi::workspace {
class WorkspaceFileService;
}
namespace rovedizi::diff_sync {
class DiffSyncService;
}
namespace rovedizi::titles {
class TitleService;
}
namespace rovedizi::sessions {
class SessionsEngine;
}
namespace rovedizi::voice {
class VoiceService;
}
namespace rovedizi::automations {
class AutomationHost;
}
namespace rovedizi::terminals {
class TerminalRegistry;
}
namespace rovedizi::project_actions {
class ProjectActionsService;
}
namespace rovedizi::agent_accounts {
class AgentAccounts;
}
namespace rovedizi::update {
class Updater;
}
namespace rovedizi::preview {
class PreviewServices;
}
namespace rovedizi::design {
class DesignBroker;
}
namespace rovedizi::remote_host {
struct RemoteHostState;
}
namespace rovedizi::remote_peers {
class RemotePeers;
}

namespace rovedizi::dispatch {

struct DeviceRoom;  // device_room.h

struct CommitCreditSettings {
  std::filesystem::path file;       // commit-credit.json in the data directory
  std::filesystem::path hooks_dir;  // git-hooks in the data directory
  bool enabled = false;
  bool cloud_device = false;
};

struct EngineHandles {
  explicit EngineHandles(boost::asio::any_io_executor executor);
  EngineHandles(const EngineHandles&) = delete;
  EngineHandles& operator=(const EngineHandles&) = delete;

  const std::string& device_id() const { return info.device_id; }

  boost::asio::any_io_executor executor;
  std::filesystem::path data_dir;
  engine::EngineInfo info;
  registry_replica::WorkspaceProfile profile;
  std::shared_ptr<auth::AuthState> auth;
  // On a Cloud machine: the one chat the machine runs (its own Cloud chats are children of it).
  std::optional<std::string> cloud_machine_chat;
  std::shared_ptr<store::DocsStore> docs;
  std::shared_ptr<registry_replica::RegistryReplica> host;
  std::shared_ptr<registry_replica::UploadsStore> uploads;
  std::shared_ptr<registry_replica::LocalImportService> local_import;  // synced scope only
  // GitHub through gh: the runner, the lookup cache and its fetch tasks, the board account.
  // Stopped with the slower parts (its fetches cancelled and awaited).
  std::shared_ptr<source_control::SourceControl> source_control;
  // The checkout change-request watches' shared GitHub schedule; stopped at shutdown, which
  // ends every watch.
  std::shared_ptr<change_requests::ChangeRequestWatcher> change_request_watcher;
  // The repositories context every repository, branch and worktree method runs on.
  repos::RepoContext repos;
  // The agent families of this device, their adapters and preferences.
  std::shared_ptr<harness::HarnessRegistry> harnesses;
  // The families' model catalogs, cached in the data directory.
  std::shared_ptr<harness::model_catalog::CatalogStore> catalogs;
  // The chat document host: the one way to a chat's document. Shut down before the registry
  // is saved, so the documents are stored first.
  std::shared_ptr<dochost::DocHost> chats;
  // The chat sync rooms (chat_rooms_setup.h): synced or development scope with an edge server
  // only; stopped at shutdown before the documents are saved.
  std::shared_ptr<chat_sync::ChatSyncRooms> chat_rooms;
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
  util::Watch<registry_replica::SessionsView> live_sessions;
  // Agent installs and updates, with the harness registry they answer from.
  std::shared_ptr<harness::install::AgentService> agents;
  // The sessions engine: every chat's agent session; it publishes on `live_sessions`. Stopped
  // before the document host at shutdown.
  std::shared_ptr<sessions::SessionsEngine> sessions;
  // The voice service (the voice methods): built with the sessions engine, its session ended
  // and its tasks stopped at shutdown before the runs stop.
  std::shared_ptr<voice::VoiceService> voice;
  // The automation store and its view, opened in the profile folder; absent until assembled.
  std::shared_ptr<automations::AutomationHost> automations;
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
  // The device room (the assembly's device_room_setup.h): the peer links and this device's host
  // session; started once the core exists when there is an edge server, stopped first at shutdown.
  std::shared_ptr<DeviceRoom> device_room;
};

using EngineHandlesPtr = std::shared_ptr<EngineHandles>;

}  // namespace rovedizi::dispatch

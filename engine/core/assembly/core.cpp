#include "engine/chats/sessions/sessions_engine.h"
#include "engine/chats/titles/titles.h"
#include "engine/chats/voice/service.h"
#include "engine/checkouts/change_requests/watch.h"
#include "engine/checkouts/repos/chat_folder.h"
#include "engine/checkouts/repos/worktree_steps.h"
#include "engine/checkouts/source_control/change_request_store.h"
#include "engine/checkouts/source_control/service.h"
#include "engine/checkouts/workspace/paths.h"
#include "engine/checkouts/workspace/service.h"
#include "engine/core/assembly/assemble.h"
#include "engine/devices/computer_use/computer_use.h"
#include "engine/devices/computer_use/linux_screen.h"
#include "engine/devices/design/broker.h"
#include "engine/registry_replica/uploads.h"
#include "harness/model_catalog/catalog_store.h"

#include "engine/accounts/agent_accounts/stores/paths.h"
#include "engine/core/assembly/agent_accounts_setup.h"

#include <spdlog/spdlog.h>

#include <boost/asio/this_coro.hpp>

#include <charconv>
#include <system_error>

#include "engine/accounts/credentials/hook.h"
#include "engine/automations/host/tick.h"
#include "engine/automations/run_chats.h"
#include "engine/chats/dochost/command_drain.h"
#include "engine/chats/dochost/edit_lease.h"
#include "engine/chats/relay/remote_wake.h"
#include "engine/chats/session_pull_requests/created_link.h"
#include "engine/chats/sessions/idle_settle.h"
#include "engine/chats/sessions/pr_links.h"
#include "engine/chats/sessions/run_helpers.h"
#include "engine/chats/sessions/session_activity.h"
#include "engine/checkouts/diffs/snapshots/turn_snapshot.h"
#include "engine/checkouts/project_actions/project_actions.h"
#include "engine/core/assembly/automation_hooks.h"
#include "engine/core/assembly/chat_rooms_setup.h"
#include "engine/core/assembly/chat_worktrees.h"
#include "engine/core/assembly/children.h"
#include "engine/core/assembly/cloud_runner_setup.h"
#include "engine/core/assembly/diff_sync.h"
#include "engine/core/assembly/env_paths.h"
#include "engine/core/assembly/previews.h"
#include "engine/core/assembly/recovery.h"
#include "engine/core/assembly/registry_room_setup.h"
#include "engine/core/assembly/relisted_chats.h"
#include "engine/core/assembly/self_update.h"
#include "engine/core/assembly/source_control.h"
#include "engine/core/assembly/spaces_loop.h"
#include "engine/core/assembly/startup_upkeep.h"
#include "engine/core/assembly/state_files.h"
#include "engine/core/assembly/sync_signals.h"
#include "engine/core/instance/data_dir.h"
#include "engine/core/instance/device_identity.h"
#include "engine/devices/remote_host/remote_host.h"
#include "engine/devices/remote_peers/peers.h"
#include "engine/devices/simulators/service.h"
#include "engine/dispatch/agent_layer.h"
#include "engine/dispatch/queue_actions.h"
#include "engine/error/journal_error.h"
#include "harness/install/agent_service.h"
#include "process/own_executable.h"
#include "proto/capabilities.h"
#include "registry/chat_rows.h"
#include "registry/chats.h"
#include "registry/preferences.h"
#include "registry/registry_store.h"
#include "registry/sessions.h"
#include "util/blocking.h"
#include "util/json_read.h"
#include "util/private_files.h"
#include "util/read_file.h"
#include "util/time.h"

namespace rovedizi::engine {

namespace asio = boost::asio;
namespace fs = std::filesystem;

namespace {

constexpr std::string_view kEngineVersion = "0.4.0";

std::string device_platform(const util::EnvLookup& env) {
  if (auto platform = util::env_trimmed(env, "ROVEDIZI_DEVICE_PLATFORM")) return *platform;
  return "macos";
}

// What the store opening loads on the blocking pool, in its fixed order.
struct OpenedStores {
  std::shared_ptr<store::DocsStore> docs;
  std::shared_ptr<registry::SharedRegistry> registry;
  std::shared_ptr<registry_replica::UploadsStore> uploads;
  repos::RepoContext repos;
  // The worktree steps the previous run left unfinished, read before any new one is noted.
  std::vector<std::pair<std::filesystem::path, repos::WorktreeStep>> worktree_steps;
  std::shared_ptr<harness::install::AgentService> agents;
  store::ReclaimJob reclaim;
  sessions::LimitLoad limit_resumes;
  std::shared_ptr<project_actions::ProjectActionsService> project_actions;
  preview::LoadedNames preview_names;
};

// The agent families with their installs and updates: built off the engine thread, since it
// reads the preferences files. A cloud runner offers only the families that run there.
std::shared_ptr<harness::install::AgentService> open_agent_service(
    asio::any_io_executor executor, const AssemblySettings& settings) {
  harness::install::AgentServiceSettings agent_settings;
  agent_settings.data_dir = settings.data_dir;
  agent_settings.env = settings.env;
  agent_settings.platform = settings.cloud_runner ? "cloud" : device_platform(settings.env);
  agent_settings.feeds = harness::install::feed_endpoints(settings.env);
  agent_settings.installer.vendors = harness::install::vendor_endpoints(settings.env);
  return harness::install::make_agent_service(std::move(executor), std::move(agent_settings));
}

std::expected<OpenedStores, EngineError> open_stores_blocking(asio::any_io_executor executor,
                                                              const AssemblySettings& settings,
                                                              const std::string& device_id) {
  const registry_replica::WorkspaceProfile& profile = settings.profile;
  if (auto made = instance::create_private_dir(settings.data_dir); !made) {
    return std::unexpected(EngineError::io(made.error()));
  }
  std::optional<fs::path> legacy_uploads;
  if (profile.scope != registry_replica::WorkspaceScope::Local) {
    auto legacy =
        registry_replica::legacy_uploads_folder(settings.data_dir, profile.org_id, profile.user_id);
    if (!legacy) return std::unexpected(legacy.error());
    legacy_uploads = std::move(*legacy);
  }
  OpenedStores opened;
  opened.agents = open_agent_service(executor, settings);

  // The folders' entries are flushed as they are made: the stores inside outlive a power loss.
  if (auto made = util::create_private_dirs_synced(profile.profile_folder); !made)
    return std::unexpected(EngineError::store(store::StoreError::io(made.error())));
  auto docs = store::DocsStore::open_own(profile.profile_folder / "docs.sqlite3");
  if (!docs) return std::unexpected(EngineError::store(docs.error()));
  opened.docs = std::move(*docs);

  if (auto made = util::create_private_dirs_synced(profile.profile_folder / "journals"); !made)
    return std::unexpected(EngineError::journal(journal::JournalError::io(made.error())));

  registry::RegistryOpenConfig config;
  config.device_id = device_id;
  config.device_name = remote_host::device_name(settings.env, device_id);
  config.platform = device_platform(settings.env);
  config.engine_version = std::string(kEngineVersion);
  config.cursor_sdk_version = settings.info.cursor_sdk_version.value_or("");
  config.capabilities = proto::default_capabilities();
  if (settings.cloud_runner) config.capabilities.push_back("cloud-session");
  config.local_only = profile.scope == registry_replica::WorkspaceScope::Local;
  config.chats_in_documents = [docs = opened.docs, device_id,
                               journals = profile.profile_folder / "journals"] {
    return chats_in_documents(*docs, device_id, journals);
  };
  auto shared = registry::open_registry(config, opened.docs);
  if (!shared) {
    if (shared.error().store_error)
      return std::unexpected(EngineError::store(std::move(*shared.error().store_error)));
    return std::unexpected(EngineError::from(std::move(shared.error())));
  }
  opened.registry = std::shared_ptr<registry::SharedRegistry>(std::move(shared->shared));
  opened.reclaim = std::move(shared->reclaim);
  if (auto pruned = prune_processed_ledger(*opened.docs, util::now_unix_ms()); !pruned) {
    spdlog::warn("processed ledger prune failed error={}", pruned.error().message());
  }
  remove_deleted_chat_journals(profile.profile_folder / "journals", *opened.registry);

  // The usage-limit waits; a damaged file is moved aside before the first rewrite.
  opened.limit_resumes =
      sessions::load_limit_records(settings.data_dir, std::chrono::system_clock::now());
  opened.repos = repos::make_repo_context(settings.data_dir, device_id, settings.env);
  opened.worktree_steps = repos::noted_worktree_steps(settings.data_dir);
  std::error_code ec;
  util::create_private_dirs(profile.profile_folder, ec);
  if (ec) return std::unexpected(EngineError::io(ec));
  auto actions = open_project_actions(settings.data_dir, profile.profile_folder);
  if (!actions) return std::unexpected(actions.error());
  opened.project_actions = std::move(*actions);

  // The preview names; a damaged file is moved aside and the engine starts without it.
  opened.preview_names = preview::load_registry_file(
      previews_file(profile.profile_folder), remote_host::device_name(settings.env, device_id));

  opened.uploads = std::make_shared<registry_replica::UploadsStore>(profile.uploads_folder,
                                                                    legacy_uploads, executor);
  if (profile.scope != registry_replica::WorkspaceScope::Local) {
    if (auto local = registry_replica::local_uploads_dir(settings.data_dir, profile.org_id,
                                                         profile.user_id)) {
      opened.uploads->add_folder(std::move(*local));
    }
  }
  return opened;
}

// The edit lease length: ROVEDIZI_EDIT_LEASE_MS when it is a positive count of milliseconds,
// else the standard length.
std::int64_t edit_lease_ms(const util::EnvLookup& env) {
  auto text = util::env_trimmed(env, "ROVEDIZI_EDIT_LEASE_MS");
  if (!text) return dochost::kEditLeaseMs;
  std::int64_t ms = 0;
  const char* end = text->data() + text->size();
  auto [ptr, ec] = std::from_chars(text->data(), end, ms);
  if (ec != std::errc() || ptr != end || ms <= 0) return dochost::kEditLeaseMs;
  return ms;
}

// The document host reads each chat's room generation and host from the registry, and writes
// the generation there when it moves a chat's document on.
dochost::DocHostOptions chat_host_options(
    const std::string& device_id, std::shared_ptr<store::DocsStore> docs,
    const std::shared_ptr<registry_replica::RegistryReplica>& host, const util::EnvLookup& env) {
  dochost::DocHostOptions options;
  options.device_id = device_id;
  options.edit_lease_ms = edit_lease_ms(env);
  options.store = std::move(docs);
  std::weak_ptr<registry_replica::RegistryReplica> weak = host;
  options.room_gen = [weak](std::string_view chat_id) -> std::optional<std::uint32_t> {
    auto host = weak.lock();
    if (!host) return std::nullopt;
    std::lock_guard lock(host->registry().mutex);
    auto chat = registry::get_chat(host->registry().replica, chat_id);
    if (!chat) return std::nullopt;
    return chat->room_gen.value_or(1);
  };
  options.hosts_chat = [weak, device_id](std::string_view chat_id) {
    auto host = weak.lock();
    if (!host) return true;
    registry::RegistryHandle rows;
    rows.shared = host->shared_registry();
    return registry::chat_hosted_by(rows, chat_id, device_id);
  };
  options.flip_room_gen = [weak](std::string_view chat_id) {
    auto host = weak.lock();
    if (!host) return false;
    registry::RegistryHandle rows;
    rows.shared = host->shared_registry();
    if (!registry::set_chat_room_gen(rows, chat_id, 2)) return false;
    host->notify_changed();
    return true;
  };
  options.agent_work_refusal = [weak, device_id]() -> std::optional<std::string> {
    auto host = weak.lock();
    if (!host) return std::nullopt;
    std::lock_guard lock(host->registry().mutex);
    const auto& replica = host->registry().replica;
    std::string name = "This computer";
    for (const auto& device : registry::list_devices(replica)) {
      if (device.id == device_id) {
        name = device.name;
        break;
      }
    }
    const auto mesh = registry::read_mesh_prefs(replica);
    return proto::mesh_refusal_message(mesh.agents, mesh.refusing, device_id, name);
  };
  return options;
}

// The sessions engine of the core: journals in the profile folder (where the start-up opening
// creates them and the local import reads them), scratch chats in the data directory.
std::shared_ptr<sessions::SessionsEngine> build_sessions(
    const EngineCorePtr& core, const AssemblySettings& settings, registry::RegistryHandle rows,
    std::shared_ptr<sessions::LimitResumes> limits,
    rovedizi::credentials::CredentialsStatePtr vault) {
  sessions::SessionsOptions options;
  options.device_id = core->device_id();
  options.harnesses = core->harnesses;
  options.journal =
      std::make_shared<run_journal::RunJournal>(settings.profile.profile_folder / "journals");
  options.registry = std::move(rows);
  options.is_automation_chat = [](const std::string& chat_id) {
    return automations::is_automation_chat(chat_id);
  };
  options.scratch_root = repos::scratch_root(core->data_dir);
  options.home = settings.env("HOME");
  options.commit_hooks_dir = core->commit_credit.hooks_dir;
  std::weak_ptr<EngineCore> weak = core;
  options.commit_credit_enabled = [weak] {
    auto c = weak.lock();
    return c && (c->commit_credit.enabled || c->commit_credit.cloud_device);
  };
  options.env = settings.env;
  options.rows_channel = core->live_sessions.sender;
  // Every run gets the engine's own MCP server: this executable in its `mcp` mode.
  options.mcp.rpc_port = settings.rpc_port;
  options.mcp.data_dir = core->data_dir;
  if (auto credentials = core->agent_credentials) {
    options.mcp.credential_file = [credentials](const std::string& chat) {
      return credentials->issue(chat);
    };
  }
  if (auto self = process::own_executable()) options.mcp.executable = std::move(*self);
  // Images an agent generates lie in Codex's "generated_images"; they are copied to uploads.
  if (core->uploads) {
    const bool cloud = settings.cloud_runner || agent_accounts::is_cloud_device(settings.env);
    const fs::path codex = images_codex_home(core->data_dir, settings.env, cloud);
    options.image_intake =
        sessions::SessionsOptions::ImageIntake{core->uploads->root(), codex / "generated_images"};
  }
  options.limit_resumes = std::move(limits);
  // On a Cloud runner every run first gets its agent's vault credentials.
  if (vault)
    options.credentials =
        std::make_shared<rovedizi::credentials::CredentialsHook>(std::move(vault));
  // Every turn handed to an agent snapshots its checkout, so the turn's changes can be shown.
  options.turn_started = [weak](const std::string& chat_id, const std::string& cwd, bool resumed) {
    auto c = weak.lock();
    if (c && c->diff_sync)
      turn_snapshot::request_turn_snapshot(c->diff_sync, chat_id, cwd, resumed);
  };
  // Pull requests the agents open are linked to their chats; a create that printed no address
  // is looked up on the branch of its folder by a task of the source-control service.
  sessions::PullRequestLinker linker;
  linker.link = [handle = options.registry](const std::string& chat_id,
                                            const proto::PullRequestRef& pr) {
    if (!handle || !handle->shared) return;
    std::expected<bool, registry::PreferenceRefusal> linked = false;
    {
      std::lock_guard lock(handle->shared->mutex);
      linked = registry::session_pull_requests::link_pull_request(
          handle->shared->replica, chat_id, pr.url,
          registry::pull_requests::PullRequestSource::Created);
    }
    if (!linked)
      spdlog::warn("pull request link failed chat={} error={}", chat_id,
                   registry::to_string(linked.error()));
    else if (*linked)
      handle->announce();
  };
  linker.link_for_folder = [weak, link = linker.link](const std::string& chat_id,
                                                      const std::string& folder) {
    auto c = weak.lock();
    if (!c || !c->source_control) return;
    auto& service = *c->source_control;
    service.tasks().spawn(session_pull_requests::link_created_pull_request(service.runner_ptr(),
                                                                           chat_id, folder, link),
                          "created pull request link");
  };
  options.command_output_hook = sessions::make_command_output_hook(std::move(linker));
  options.auto_title = [weak](const std::string& chat_id, proto::HarnessKind kind,
                              const std::string& prompt) {
    auto c = weak.lock();
    if (!c || !c->titles) return;
    auto claim = c->titles->claim_title(chat_id);
    if (!claim) return;
    c->tasks.spawn(titles::apply_auto_title(c->titles, chat_id, kind, prompt, std::move(*claim)),
                   "automatic title");
  };
  return std::make_shared<sessions::SessionsEngine>(core->executor, std::move(options));
}

// Holds the host for as long as the task runs; the core's tasks end before the host stops.
asio::awaitable<void> resend_queues_task(std::shared_ptr<dochost::DocHost> host,
                                         util::WatchReceiver<sessions::SessionRows> changes) {
  co_await dispatch::resend_queues_on_session_change(*host,
                                                     dispatch::watch_changes(std::move(changes)));
}

// The registry save a writer outside Mutate awaits before it reports its write done.
asio::awaitable<std::expected<void, registry::RegistrySaveError>> persist_registry_of(
    std::weak_ptr<registry_replica::RegistryReplica> weak) {
  auto host = weak.lock();
  if (!host)
    co_return std::unexpected(
        registry::RegistrySaveError{registry::RegistrySaveError::Case::Stopping, {}});
  auto saving = host->persist(registry::SaveKind::Log);
  co_return co_await std::move(saving);
}

// A title run's configuration is prepared as a session run's is: the family's credentials
// first (a refusal is the attempt's failure), then the commit-credit hooks.
asio::awaitable<std::expected<harness::RunConfig, credentials::RunRefusal>> prepare_title_run(
    std::weak_ptr<EngineCore> weak, util::EnvLookup env, harness::HarnessKind kind,
    harness::RunConfig config) {
  auto core = weak.lock();
  if (!core) co_return config;
  std::shared_ptr<sessions::CredentialProbe> probe;
  if (core->sessions) probe = core->sessions->options().credentials;
  const bool credit = core->commit_credit.enabled || core->commit_credit.cloud_device;
  const fs::path hooks = core->commit_credit.hooks_dir;
  core.reset();
  if (probe) {
    auto preparing = probe->prepare_run(kind, config);
    std::optional<credentials::RunRefusal> refused = co_await std::move(preparing);
    if (refused) co_return std::unexpected(*refused);
  }
  if (!credit) co_return config;
  auto job = [config, hooks, env]() mutable {
    sessions::install_commit_hooks(config, hooks, env);
    return config;
  };
  co_return co_await util::run_blocking(std::move(job));
}

}  // namespace

bool read_commit_credit_enabled(const fs::path& file) {
  auto text = util::read_file(file);
  if (!text) return false;
  auto value = util::json_parse(*text);
  if (!value) return false;
  const boost::json::value* enabled = nullptr;
  if (value->is_object()) {
    enabled = value->get_object().if_contains("enabled");
  } else if (value->is_array() && !value->get_array().empty()) {
    enabled = &value->get_array()[0];
  }
  return enabled && enabled->is_bool() && enabled->get_bool();
}

namespace {

// The registry handles the core's parts write through, one copy each; the automations' also
// awaits the registry's save.
struct RegistryHandles {
  registry::RegistryHandle titles;
  registry::RegistryHandle sessions;
  registry::RegistryHandle unarchive;
  registry::RegistryHandle automations;
  registry::RegistryHandle voice;
  registry::RegistryHandle worktrees;
};

// The lock the assembly holds: the caller's, else one taken here on the pool.
asio::awaitable<std::expected<void, EngineError>> hold_engine_lock(AssemblySettings& settings) {
  if (settings.lock) co_return std::expected<void, EngineError>{};
  const fs::path data_dir = settings.data_dir;
  auto taken =
      co_await util::run_blocking([&]() -> std::expected<instance::EngineLock, EngineError> {
        if (auto made = instance::create_private_dir(data_dir); !made) {
          return std::unexpected(EngineError::io(made.error()));
        }
        return instance::acquire_engine_lock(data_dir);
      });
  if (!taken) co_return std::unexpected(taken.error());
  settings.lock.emplace(std::move(*taken));
  co_return std::expected<void, EngineError>{};
}

// The remote-host settings and the known peers, each read on the pool.
asio::awaitable<void> load_remote_devices(EngineCore& core, const AssemblySettings& settings,
                                          const std::string& device_id) {
  const auto executor = core.executor;
  const fs::path data_dir = core.data_dir;
  const std::string remote_id = device_id;
  auto loading_remote = util::run_blocking([executor, data_dir, remote_id, env = settings.env] {
    return remote_host::load_settings(executor, data_dir, remote_id, env);
  });
  core.remote_host = co_await std::move(loading_remote);
  const util::EnvLookup peer_env = settings.env ? settings.env : util::process_env();
  remote_peers::PeersOptions peer_options{executor, data_dir, remote_id,
                                          remote_host::device_name(peer_env, remote_id),
                                          agent_accounts::device_platform(peer_env)};
  auto loading_peers =
      util::run_blocking([peer_options] { return remote_peers::load(peer_options); });
  core.remote_peers = co_await std::move(loading_peers);
}

// The core takes the opened stores and the parts built straight from them.
void adopt_stores(EngineCore& core, const AssemblySettings& settings, OpenedStores& opened,
                  const std::string& device_id) {
  const auto executor = core.executor;
  core.info = settings.info;
  core.agent_credentials = settings.agent_credentials;
  core.info.device_id = device_id;
  core.profile = settings.profile;
  core.auth = settings.auth;
  core.docs = opened.docs;
  core.uploads = opened.uploads;
  core.repos = std::move(opened.repos);
  core.reclaim = std::move(opened.reclaim);
  core.agents = std::move(opened.agents);
  core.project_actions = std::move(opened.project_actions);
  core.harnesses = core.agents->registry;
  core.catalogs = std::make_shared<harness::model_catalog::CatalogStore>(executor, core.data_dir);
  // The preview catalog names this computer as the remote-host side does.
  core.previews = open_previews(executor, settings.profile.profile_folder, device_id,
                                remote_host::device_name(settings.env, device_id),
                                std::move(opened.preview_names.names));
  core.design = std::make_shared<design::DesignBroker>(executor);
  core.local_import = registry_replica::new_local_import_service(
      settings.profile, device_id, opened.docs, opened.registry, opened.uploads);
}

// The registry replica starts on the opened registry; the handles its rows are written through.
RegistryHandles start_registry_replica(EngineCore& core, const AssemblySettings& settings,
                                       const OpenedStores& opened, const std::string& device_id) {
  registry_replica::RegistryReplicaConfig host_config;
  host_config.device_id = device_id;
  host_config.org_id = settings.profile.org_id;
  host_config.save_delay = settings.registry_save_delay;
  host_config.room = registry_room_config(settings.profile, settings.edge_url, settings.auth);
  host_config.edge_url = settings.edge_url;
  core.host = registry_replica::RegistryReplica::create(core.executor, host_config, opened.registry,
                                                        opened.docs);
  core.host->start();
  registry::RegistryHandle handle;
  handle.shared = core.host->shared_registry();
  handle.notify_changed = [weak = std::weak_ptr<registry_replica::RegistryReplica>(core.host)] {
    if (auto host = weak.lock()) host->notify_changed();
  };
  RegistryHandles handles{handle, handle, handle, handle, handle, handle};
  handles.automations.persist = [weak = std::weak_ptr<registry_replica::RegistryReplica>(
                                     core.host)] { return persist_registry_of(weak); };
  // A side chat is answered once its row is saved.
  handles.titles.persist = handles.automations.persist;
  if (core.local_import) core.local_import->registry_changed = handle.notify_changed;
  return handles;
}

asio::awaitable<void> open_workspace_files(EngineCore& core, const util::EnvLookup& env,
                                           const std::string& device_id) {
  workspace::WorkspaceServiceConfig files;
  files.device_id = device_id;
  files.data_dir = core.data_dir;
  files.home = env("HOME");
  files.user_profile = env("USERPROFILE");
  files.registry = core.host->shared_registry();
  core.workspace_files = workspace::WorkspaceFileService::create(core.executor, std::move(files));
  // Saves an earlier run was killed in left their siblings in the user's folders.
  auto sweep = [record = core.data_dir / "save-folders"] {
    workspace::open_save_folder_record(record);
  };
  co_await util::run_blocking(sweep);
}

// The pull requests, the source-control service and the watcher of change requests.
void open_source_control(const EngineCorePtr& core, const util::EnvLookup& env,
                         const std::string& device_id) {
  core->pull_requests = std::make_shared<source_control::ChangeRequestStore>(
      core->data_dir / "pull-requests.sqlite3");
  core->source_control = build_source_control(core, env);
  core->change_request_watcher = std::make_shared<change_requests::ChangeRequestWatcher>(
      core->executor, device_id, change_requests::gh_source(core->source_control->runner_ptr()));
}

// The agent programs' login locations and the accounts service with its usage cache.
asio::awaitable<void> load_agent_accounts(EngineCore& core, const util::EnvLookup& env) {
  auto build = [executor = core.executor, data_dir = core.data_dir, env] {
    return build_agent_accounts(executor, data_dir, env);
  };
  core.agent_accounts = co_await util::run_blocking(build);
}

void start_titles(const EngineCorePtr& core, registry::RegistryHandle rows,
                  const util::EnvLookup& env) {
  core->titles = titles::TitleService::create(std::move(rows), core->harnesses);
  core->titles->set_run_preparation([weak = std::weak_ptr<EngineCore>(core), env](
                                        harness::HarnessKind kind, harness::RunConfig config) {
    return prepare_title_run(weak, env, kind, std::move(config));
  });
}

// The folders of the chats this computer hosts.
std::function<std::vector<fs::path>()> hosted_chat_folders(
    const std::shared_ptr<registry_replica::RegistryReplica>& host, const std::string& device_id) {
  return [weak = std::weak_ptr<registry_replica::RegistryReplica>(host), id = device_id] {
    std::vector<fs::path> folders;
    auto host = weak.lock();
    if (!host) return folders;
    std::lock_guard lock(host->registry().mutex);
    for (const auto& chat : registry::list_chats(host->registry().replica)) {
      if (chat.device_id == id && chat.cwd) folders.emplace_back(*chat.cwd);
    }
    return folders;
  };
}

// The document host and the chat rooms, which reach it through a slot filled once it exists.
void build_doc_host(EngineCore& core, const AssemblySettings& settings, const OpenedStores& opened,
                    const std::string& device_id, RegistryHandles& rows) {
  auto host_options = chat_host_options(device_id, opened.docs, core.host, settings.env);
  host_options.uploads = opened.uploads->cache();
  host_options.upload_folders = [uploads = opened.uploads] { return uploads->extra_folders(); };
  host_options.chat_folders = hosted_chat_folders(core.host, device_id);
  host_options.unarchive_chat = [rows = std::move(rows.unarchive)](std::string_view chat_id) {
    {
      std::lock_guard lock(rows.shared->mutex);
      auto chat = registry::get_chat(rows.shared->replica, chat_id);
      if (!chat || !chat->archived) return;
    }
    if (auto cleared = sessions::set_chat_archived(rows, chat_id, false); !cleared)
      spdlog::warn("unarchive on send failed chat={} error={}", chat_id, cleared.error().message());
  };
  host_options.prepare_run_row = make_run_row_preparer(rows.worktrees);
  auto doc_host_slot = std::make_shared<DocHostSlot>();
  core.chat_rooms =
      build_chat_rooms(core.executor, settings.profile, settings.edge_url, settings.auth, device_id,
                       opened.docs, core.host, doc_host_slot, host_options);
  core.chats = std::make_shared<dochost::DocHost>(core.executor, std::move(host_options));
  doc_host_slot->host = core.chats;
}

// The commit-credit files and the Cloud runner's parts; the credit switch is read after the
// runner is prepared.
asio::awaitable<CloudRunnerParts> prepare_commit_credit_and_runner(
    EngineCore& core, const AssemblySettings& settings) {
  core.commit_credit.file = core.data_dir / "commit-credit.json";
  core.commit_credit.hooks_dir = core.data_dir / "git-hooks";
  core.commit_credit.cloud_device = settings.cloud_runner;
  CloudRunnerParts cloud_runner;
  if (settings.cloud_runner && settings.auth) {
    auto preparing =
        prepare_cloud_runner(core.executor, core.data_dir, settings.env, settings.auth);
    cloud_runner = co_await std::move(preparing);
    if (cloud_runner.machine) core.cloud_machine_chat = cloud_runner.machine->chat_id;
  }
  const fs::path credit_file = core.commit_credit.file;
  auto read_credit = [credit_file] { return read_commit_credit_enabled(credit_file); };
  core.commit_credit.enabled = co_await util::run_blocking(read_credit);
  co_return cloud_runner;
}

// Runs the previous engine cut off are settled before the document host may start turns, so
// no queued message overtakes a resumed turn.
asio::awaitable<void> recover_interrupted_runs(EngineCore& core, fs::path journals) {
  auto resuming =
      resume_interrupted_runs(*core.sessions, journals, [] { return util::now_unix_ms(); });
  auto recovered = co_await std::move(resuming);
  if (!recovered) {
    spdlog::error("stale-session recovery failed error={}", to_string(recovered.error()));
  } else if (*recovered > 0) {
    spdlog::info("stale sessions recovered on boot recovered={}", *recovered);
  }
}

// The sessions engine, wired to the document host and back around the recovery of cut-off runs.
asio::awaitable<void> start_sessions(const EngineCorePtr& core, const AssemblySettings& settings,
                                     OpenedStores& opened, registry::RegistryHandle rows,
                                     rovedizi::credentials::CredentialsStatePtr vault) {
  // The agent update watcher starts with the other watchers once the engine is ready
  // (start_watchers), not here: a core assembled alone runs no periodic checks.
  auto limit_file = std::make_shared<StateFile>(core->data_dir / "limit-resumes.json",
                                                opened.limit_resumes.damaged);
  auto limits = std::make_shared<sessions::LimitResumes>(
      core->executor, limit_file->path(), std::move(opened.limit_resumes.records),
      [limit_file] { (void)limit_file->before_rewrite(); });
  core->sessions =
      build_sessions(core, settings, std::move(rows), std::move(limits), std::move(vault));
  // Each side is wired with the other's port only: the sessions engine with the host's
  // (HostPort) here, the host with the engine's (SessionsPort) once the recovery has run.
  dochost::HostPort* host_port = core->chats.get();
  core->sessions->wire_doc_host(host_port);
  auto recovering = recover_interrupted_runs(*core, settings.profile.profile_folder / "journals");
  co_await std::move(recovering);
  core->chats->wire_sessions(core->sessions.get());
}

void start_voice(EngineCore& core, const OpenedStores& opened, const std::string& device_id,
                 registry::RegistryHandle rows) {
  voice::VoiceDeps deps;
  deps.device_id = device_id;
  deps.registry = std::move(rows);
  deps.chats = core.chats;
  deps.sessions = core.sessions;
  deps.harnesses = core.harnesses;
  deps.docs = opened.docs;
  core.voice = voice::VoiceService::create(core.executor, std::move(deps));
}

// The chats' standing work: queues offered again, orphans reaped, wakes, migration, salvage,
// the rooms' durable sync work, spaces, previews and the diff sync.
void start_chat_work(const EngineCorePtr& core, const AssemblySettings& settings) {
  // Each change of the live sessions offers every open chat's queue again: a turn that ended
  // lets the next queued message go.
  core->tasks.spawn(resend_queues_task(core->chats, core->sessions->status_rows()),
                    "queue re-send on session change");
  core->tasks.spawn(reap_orphans_task(), "orphan reaper");
  start_sync_signals(core->tasks);
  // Chats whose documents are open (the recovery opened them) take up their queued work.
  dochost::kick_open_chats(*core->chats);
  // Chats written here whose hosts wait for a wake (recorded before a restart too).
  relay::start_remote_wake(*core->chats);
  core->chats->start_chat_sync_migration();
  core->chats->start_transcript_salvage(settings.profile.profile_folder / "journals");
  // Durable sync work left by an earlier run (outbox rows, wake jobs) goes without a chat open.
  if (core->chat_rooms) core->chat_rooms->start();
  start_spaces_loop(core);
  start_previews(
      *core, coordinator_settings(settings.profile, settings.edge_url, settings.auth, settings.env),
      settings.env);
  core->diff_sync = build_diff_sync(core, settings.edge_url, settings.cloud_runner);
}

// The automation store lies in the profile folder, beside the journals; a failed open ends
// the assembly.
asio::awaitable<std::expected<void, EngineError>> open_automations(const EngineCorePtr& core,
                                                                   const AssemblySettings& settings,
                                                                   const std::string& device_id,
                                                                   registry::RegistryHandle rows) {
  NoticeSettings notices;
  notices.data_dir = core->data_dir;
  notices.app_in_foreground = foreground_check(core);
  auto hooks = make_automation_hooks(device_id, rows, core->chats, core->repos, std::move(notices),
                                     settings.profile.profile_folder / "journals");
  const fs::path folder = settings.profile.profile_folder;
  auto open = [folder, hooks, executor = core->executor] {
    return automations::AutomationHost::open(folder, hooks, automations::system_clock(), executor);
  };
  auto opened_store = co_await util::run_blocking(open);
  if (!opened_store) co_return std::unexpected(EngineError::from(std::move(opened_store.error())));
  core->automations = std::move(*opened_store);
  co_await core->automations->rebuild_snapshot();
  // The scheduler's one host task, never on a cloud runner nor on a device whose platform is
  // "cloud" (it holds no runner token, so nothing it scheduled could run); the shutdown
  // cancels it.
  const bool cloud_device = settings.cloud_runner || agent_accounts::is_cloud_device(settings.env);
  if (!cloud_device && !core->automations->running().exchange(true)) {
    core->tasks.spawn(automations::host_task(core->automations, core->sessions->status_rows()),
                      "automation host");
  }
  co_return std::expected<void, EngineError>{};
}

// The refusal text of a worktree an agent's run would make of `repo_path`, read where the run
// starts.
asio::awaitable<std::optional<std::string>> agent_worktree_refusal(
    std::string repo_path, std::optional<dispatch::ChatBounds> target,
    std::optional<dispatch::ChatBounds> own, std::optional<std::string> home, fs::path scratch) {
  auto checking = dispatch::AgentLayer::recheck_worktree(
      std::move(repo_path), std::move(target), std::move(own), std::move(home), std::move(scratch));
  std::optional<dispatch::AgentRefusal> refusal = co_await std::move(checking);
  if (!refusal) co_return std::nullopt;
  co_return refusal->display();
}

// The terminals with their reaping, the chats' worktrees and the session rows' terminal activity.
void start_terminals(const EngineCorePtr& core, const util::EnvLookup& env,
                     const std::string& device_id, registry::RegistryHandle rows) {
  terminals::RegistryOptions terminal_options;
  terminal_options.executor = core->executor;
  terminal_options.env = env;
  core->terminals = terminals::TerminalRegistry::create(std::move(terminal_options));
  core->tasks.spawn(terminals::tick(core->terminals), "terminal reaping");
  ChatWorktreeDeps worktrees;
  worktrees.device_id = device_id;
  worktrees.registry = std::move(rows);
  worktrees.repos = core->repos;
  worktrees.actions = core->project_actions;
  worktrees.terminals = core->terminals;
  worktrees.chats = core->chats;
  worktrees.agent_worktree_refusal = [weak = std::weak_ptr<EngineCore>(core), home = env("HOME"),
                                      scratch = repos::scratch_root(core->data_dir)](
                                         std::string chat_id, std::optional<std::string> agent_chat,
                                         std::string repo_path) {
    // The bounds are read here, on the engine thread; the check itself awaits git.
    std::optional<dispatch::ChatBounds> target, own;
    if (auto core = weak.lock()) {
      target = dispatch::chat_bounds(*core, chat_id);
      if (agent_chat) own = dispatch::chat_bounds(*core, *agent_chat);
    }
    return agent_worktree_refusal(std::move(repo_path), std::move(target), std::move(own), home,
                                  scratch);
  };
  core->chats->wire_worktrees(make_chat_worktrees(std::move(worktrees)));
  core->tasks.spawn(
      sessions::run_session_activity(core->sessions, core->terminals, core->terminals->activity(),
                                     core->host->chats()),
      "terminal activity of the session rows");
}

// Computer use: off until the desktop application turns it on; opening the X display is a
// connection to its server, so it happens on the pool.
asio::awaitable<void> install_computer_use(asio::any_io_executor executor,
                                           const AssemblySettings& settings) {
  auto open_desktop = [] { return computer_use::open_linux_desktop(); };
  auto opening = util::run_blocking(open_desktop);
  auto desktop = co_await std::move(opening);
  computer_use::ServiceOptions computer_use_options;
  computer_use_options.screen = std::move(desktop.screen);
  computer_use_options.apps = std::move(desktop.apps);
  computer_use_options.executor = executor;
  computer_use_options.helper =
      computer_use::agent_desktop_path(settings.data_dir.string(), settings.env);
  computer_use::install_service(
      std::make_shared<computer_use::ComputerUseService>(std::move(computer_use_options)));
}

// Simulators: the settings file, the Android SDK and the hub install looked up once; the
// hub itself starts when a listing or device action needs it.
asio::awaitable<void> install_simulators(asio::any_io_executor executor,
                                         const AssemblySettings& settings) {
  simulators::ServiceOptions simulator_options;
  simulator_options.executor = executor;
  simulator_options.data_dir = settings.data_dir;
  simulator_options.env = settings.env;
  auto making = simulators::SimulatorsService::init_service(std::move(simulator_options));
  simulators::install_service(co_await std::move(making));
}

asio::awaitable<void> settle_interrupted_worktree_steps(
    repos::RepoContext repos,
    std::vector<std::pair<std::filesystem::path, repos::WorktreeStep>> notes) {
  auto settling = repos::settle_worktree_steps(std::move(repos), std::move(notes));
  co_await std::move(settling);
}

// The core's parts from the stores on: each built in the order the next one needs.
asio::awaitable<std::expected<void, EngineError>> assemble_parts(const EngineCorePtr& core,
                                                                 AssemblySettings& settings,
                                                                 OpenedStores& opened,
                                                                 const std::string& device_id) {
  adopt_stores(*core, settings, opened, device_id);
  // A creation or removal of a worktree that a kill cut short is finished or undone.
  core->tasks.spawn(
      settle_interrupted_worktree_steps(core->repos, std::move(opened.worktree_steps)),
      "worktree steps");
  RegistryHandles rows = start_registry_replica(*core, settings, opened, device_id);
  auto opening_files = open_workspace_files(*core, settings.env, device_id);
  co_await std::move(opening_files);
  open_source_control(core, settings.env, device_id);
  auto loading_accounts = load_agent_accounts(*core, settings.env);
  co_await std::move(loading_accounts);
  start_titles(core, std::move(rows.titles), settings.env);
  build_doc_host(*core, settings, opened, device_id, rows);
  auto preparing = prepare_commit_credit_and_runner(*core, settings);
  CloudRunnerParts cloud_runner = co_await std::move(preparing);
  auto starting_sessions =
      start_sessions(core, settings, opened, std::move(rows.sessions), cloud_runner.credentials);
  co_await std::move(starting_sessions);
  start_voice(*core, opened, device_id, std::move(rows.voice));
  start_chat_work(core, settings);
  auto opening_automations =
      open_automations(core, settings, device_id, std::move(rows.automations));
  auto automations_opened = co_await std::move(opening_automations);
  if (!automations_opened) co_return std::unexpected(automations_opened.error());
  start_terminals(core, settings.env, device_id, std::move(rows.worktrees));
  auto installing_computer_use = install_computer_use(core->executor, settings);
  co_await std::move(installing_computer_use);
  auto installing_simulators = install_simulators(core->executor, settings);
  co_await std::move(installing_simulators);
  start_self_update(core, settings.edge_url, settings.env);
  start_banners(core);
  if (settings.cloud_runner) {
    auto scheduling = schedule_hosted_reconcile(core->docs);
    co_await std::move(scheduling);
  }
  start_cloud_runner(core->tasks, cloud_runner);
  co_return std::expected<void, EngineError>{};
}

}  // namespace

asio::awaitable<std::expected<EngineCorePtr, EngineError>> assemble_core(
    AssemblySettings settings) {
  const auto executor = co_await asio::this_coro::executor;
  if (!settings.env) settings.env = util::process_env();
  // Every way out below releases a lock still held here.
  struct LockGuard {
    std::optional<instance::EngineLock>& lock;
    ~LockGuard() {
      if (lock) instance::release_engine_lock(std::move(*lock));
    }
  } guard{settings.lock};

  const fs::path data_dir = settings.data_dir;
  const std::optional<fs::path> registry_store = settings.profile.profile_folder / "docs.sqlite3";
  auto device_id = co_await util::run_blocking(
      [&] { return instance::load_device_identity(data_dir, registry_store); });
  if (!device_id) co_return std::unexpected(device_id.error());
  auto holding = hold_engine_lock(settings);
  auto held = co_await std::move(holding);
  if (!held) co_return std::unexpected(held.error());
  auto taking_over = take_over_children(data_dir);
  co_await std::move(taking_over);

  auto opened = co_await util::run_blocking(
      [&] { return open_stores_blocking(executor, settings, *device_id); });
  if (!opened) co_return std::unexpected(opened.error());

  auto core = std::make_shared<EngineCore>(executor);
  core->data_dir = data_dir;
  auto loading_devices = load_remote_devices(*core, settings, *device_id);
  co_await std::move(loading_devices);
  auto assembling = assemble_parts(core, settings, *opened, *device_id);
  auto assembled = co_await std::move(assembling);
  if (!assembled) co_return std::unexpected(assembled.error());

  core->lock = std::move(settings.lock);
  settings.lock.reset();
  spdlog::info("engine core assembled device_id={}", *device_id);
  co_return core;
}

}  // namespace rovedizi::engine

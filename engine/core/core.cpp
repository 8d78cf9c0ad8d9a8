/*
 * Builds the engine core from its settings and takes it down again. Assembly loads the device
 * identity, makes sure the engine lock is held, opens the stores off the executor through
 * run_blocking, then fills the core and starts its workspace host; a failure on the way ends it
 * with that error and gives up the lock. Shutdown goes the other way: tasks end first, then the
 * reclaim, and last the host, after a final registry snapshot. Both rely on the core sharing its
 * stores with the host, so nothing may use them once the host closes.
 */
#include "engine/core/core.h"

#include <spdlog/spdlog.h>
#include <unistd.h>

#include <boost/asio/this_coro.hpp>

#include <climits>

#include "engine/instance/data_dir.h"
#include "engine/instance/device_identity.h"
#include "engine/journal/journal_error.h"
#include "proto/capabilities.h"
#include "registry/registry_store.h"
#include "util/blocking.h"
#include "util/json_read.h"
#include "util/read_file.h"

namespace rovedizi::engine {

namespace asio = boost::asio;
namespace fs = std::filesystem;

namespace {

constexpr std::string_view kEngineVersion = "0.4.0";

// This computer's display name: ROVEDIZI_DEVICE_NAME, else the host name.
std::string device_name(const util::EnvLookup& env) {
  if (auto name = util::env_trimmed(env, "ROVEDIZI_DEVICE_NAME")) return *name;
  // Zero-filled and offered one byte short, so the name is terminated even if gethostname cuts it
  // off.
  char host[HOST_NAME_MAX + 1] = {};
  if (::gethostname(host, sizeof host - 1) == 0 && host[0] != '\0') return host;
  return "unknown-device";
}

std::string device_platform(const util::EnvLookup& env) {
  if (auto platform = util::env_trimmed(env, "ROVEDIZI_DEVICE_PLATFORM")) return *platform;
  return "macos";
}

// What the store opening loads on the blocking pool, in its fixed order.
struct OpenedStores {
  std::shared_ptr<store::DocsStore> docs;
  std::shared_ptr<registry::SharedRegistry> registry;
  std::shared_ptr<UploadsStore> uploads;
  StartupState state;
  repos::RepoContext repos;
  store::ReclaimJob reclaim;
};

// Blocking, so assemble_core calls it through run_blocking. The first failure ends it, and
// whatever was opened until then is released with `opened`. Folders are created before the files
// inside them are opened, and the docs store comes before the registry, which is opened on top of
// it.
std::expected<OpenedStores, EngineError> open_stores_blocking(const AssemblySettings& settings,
                                                              const std::string& device_id) {
  const WorkspaceProfile& profile = settings.profile;
  if (auto made = instance::create_private_dir(settings.data_dir); !made) {
    return std::unexpected(EngineError::io(made.error()));
  }
  std::optional<fs::path> legacy_uploads;
  if (profile.scope != WorkspaceScope::Local) {
    auto legacy = legacy_uploads_folder(settings.data_dir, profile.org_id, profile.user_id);
    if (!legacy) return std::unexpected(legacy.error());
    legacy_uploads = std::move(*legacy);
  }
  OpenedStores opened;
  opened.state.harness_prefs = read_harness_prefs(settings.data_dir);

  std::error_code ec;
  // With an error_code, a folder that already exists is no error, so a second start passes here.
  // The code is cleared on success, which lets the later calls reuse it.
  fs::create_directories(profile.profile_folder, ec);
  if (ec) return std::unexpected(EngineError::store(store::StoreError::io(ec)));
  auto docs = store::DocsStore::open(profile.profile_folder / "docs.sqlite3");
  if (!docs) return std::unexpected(EngineError::store(docs.error()));
  opened.docs = std::move(*docs);

  fs::create_directories(profile.profile_folder / "journals", ec);
  if (ec) return std::unexpected(EngineError::journal(journal::JournalError::io(ec)));

  registry::RegistryOpenConfig config;
  config.device_id = device_id;
  config.device_name = device_name(settings.env);
  config.platform = device_platform(settings.env);
  config.engine_version = std::string(kEngineVersion);
  config.cursor_sdk_version = settings.info.cursor_sdk_version.value_or("");
  config.capabilities = proto::default_capabilities();
  if (settings.cloud_runner) config.capabilities.push_back("cloud-session");
  config.local_only = profile.scope == WorkspaceScope::Local;
  auto shared = registry::open_registry(config, opened.docs);
  if (!shared) return std::unexpected(EngineError::other(shared.error().message));
  opened.registry = std::shared_ptr<registry::SharedRegistry>(std::move(shared->shared));
  opened.reclaim = std::move(shared->reclaim);

  opened.state.limit_resumes =
      read_limit_resumes(settings.data_dir, std::chrono::system_clock::now());
  opened.repos = repos::make_repo_context(settings.data_dir, device_id, settings.env);
  fs::create_directories(profile.profile_folder, ec);
  if (ec) return std::unexpected(EngineError::io(ec));
  opened.state.project_actions = read_project_actions(profile.profile_folder);

  opened.uploads = std::make_shared<UploadsStore>(profile.uploads_folder, legacy_uploads);
  // Outside the local scope, uploads made in the local workspace are looked up too, when such a
  // folder is found.
  if (profile.scope != WorkspaceScope::Local) {
    if (auto local = local_uploads_dir(settings.data_dir, profile.org_id, profile.user_id)) {
      opened.uploads->add_folder(std::move(*local));
    }
  }
  return opened;
}

}  // namespace

// Anything unusable counts as off. {"enabled":true} and [true] give true; {"enabled":"true"}, [],
// a bare true, broken JSON and a missing file give false.
bool read_commit_credit_enabled(const fs::path& file) {
  auto text = util::read_file(file);
  if (!text) return false;
  auto value = util::json_parse(*text);
  if (!value) return false;
  const boost::json::value* enabled = nullptr;
  if (value->is_object()) {
    enabled = value->get_object().if_contains("enabled");
  } else if (value->is_array() && !value->get_array().empty()) {
    // An array is read by position: its first element stands for "enabled" and the rest is
    // ignored.
    enabled = &value->get_array()[0];
  }
  return enabled && enabled->is_bool() && enabled->get_bool();
}

// live_sessions starts with an empty list, not a null pointer, so a reader can use the view before
// any session is published.
EngineCore::EngineCore(asio::any_io_executor executor)
    : executor(executor),
      live_sessions(util::make_watch(
          executor, SessionsView(std::make_shared<const std::vector<registry::Session>>()))),
      tasks(executor) {}

asio::awaitable<std::expected<EngineCorePtr, EngineError>> assemble_core(
    AssemblySettings settings) {
  const auto executor = co_await asio::this_coro::executor;
  if (!settings.env) settings.env = util::process_env();
  // Every way out below releases a lock still held here.
  struct LockGuard {
    // A reference to the setting, not a copy: it also covers a lock taken further down, and finds
    // nothing to release once the core has taken the lock over.
    std::optional<instance::EngineLock>& lock;
    ~LockGuard() {
      if (lock) instance::release_engine_lock(std::move(*lock));
    }
  } guard{settings.lock};

  const fs::path data_dir = settings.data_dir;
  auto device_id =
      co_await util::run_blocking([&] { return instance::load_device_identity(data_dir); });
  if (!device_id) co_return std::unexpected(device_id.error());

  // The caller may hand over a lock it already holds; only without one is it taken here. Either
  // way it is held before any store is opened.
  if (!settings.lock) {
    auto taken =
        co_await util::run_blocking([&]() -> std::expected<instance::EngineLock, EngineError> {
          if (auto made = instance::create_private_dir(data_dir); !made) {
            return std::unexpected(EngineError::io(made.error()));
          }
          return instance::acquire_engine_lock(data_dir);
        });
    if (!taken) co_return std::unexpected(taken.error());
    settings.lock.emplace(std::move(*taken));
  }

  // The lambda captures by reference, so settings and device_id must stay alive until the blocking
  // work ends; both live in this coroutine's frame.
  auto opened =
      co_await util::run_blocking([&] { return open_stores_blocking(settings, *device_id); });
  if (!opened) co_return std::unexpected(opened.error());

  auto core = std::make_shared<EngineCore>(executor);
  core->data_dir = data_dir;
  core->info = settings.info;
  // Replaces whatever id the settings' info carried with the one loaded from the data directory,
  // so the core, registry and host all agree.
  core->info.device_id = *device_id;
  core->profile = settings.profile;
  core->auth = settings.auth;
  // Copied, not moved: the local import and the workspace host below take the same stores from
  // `opened` again.
  core->docs = opened->docs;
  core->uploads = opened->uploads;
  core->state = std::move(opened->state);
  core->repos = std::move(opened->repos);
  core->reclaim = std::move(opened->reclaim);
  core->local_import = new_local_import_service(settings.profile, *device_id, opened->docs,
                                                opened->registry, opened->uploads);

  WorkspaceHostConfig host_config;
  host_config.device_id = *device_id;
  host_config.org_id = settings.profile.org_id;
  host_config.save_delay = settings.registry_save_delay;
  core->host = WorkspaceHost::create(executor, host_config, opened->registry, opened->docs);
  core->host->start();

  core->commit_credit.file = data_dir / "commit-credit.json";
  core->commit_credit.hooks_dir = data_dir / "git-hooks";
  core->commit_credit.cloud_device = settings.cloud_runner;
  const fs::path credit_file = core->commit_credit.file;
  auto read_credit = [credit_file] { return read_commit_credit_enabled(credit_file); };
  core->commit_credit.enabled = co_await util::run_blocking(read_credit);

  core->lock = std::move(settings.lock);
  // Moving from an optional leaves it holding a moved-from value. Without the reset, the guard
  // would still see a lock and release it a second time on the way out.
  settings.lock.reset();
  spdlog::info("engine core assembled device_id={}", *device_id);
  co_return core;
}

asio::awaitable<void> shutdown_core(EngineCorePtr core) {
  if (!core || core->shut_down) co_return;
  // Set before the first suspension, so a second call returns at once. That call does not wait for
  // the first one to finish.
  core->shut_down = true;
  // The tasks are ended and awaited before the host is touched, so none of them still changes the
  // registry during the final save.
  core->tasks.close();
  core->tasks.cancel();
  co_await core->tasks.wait();
  // The start-up reclaim must not outlive the core's store.
  auto stop_reclaim = [core] { core->reclaim.stop(); };
  // Goes to the blocking pool because stopping may have to wait for the reclaim; the captured core
  // keeps the job alive meanwhile.
  co_await util::run_blocking(stop_reclaim);
  core->live_sessions.sender.close();
  if (core->host) {
    {
      // The inner block drops the registry's mutex before the co_awaits below; holding it across a
      // suspension could block other users or unlock it on another thread.
      auto& shared = core->host->registry();
      std::lock_guard lock(shared.mutex);
      auto& replica = shared.replica;
      // Only an existing row is stamped; otherwise the upsert would add a device with nothing but
      // lastSeenAt.
      if (registry::row_exists(replica, "devices", replica.device_id)) {
        registry::FieldMap set;
        set["lastSeenAt"] = replica.wall_clock();
        registry::write_field(replica, "devices", replica.device_id, registry::OpKind::Upsert,
                              std::move(set));
      }
    }
    // Comes after the stamp, so the snapshot that follows includes lastSeenAt. Its result is
    // dropped on purpose: the host is closed even when the save fails.
    core->host->notify_changed();
    (void)co_await core->host->persist(registry::SaveKind::Snapshot);
    co_await core->host->close();
  }
}

}  // namespace rovedizi::engine

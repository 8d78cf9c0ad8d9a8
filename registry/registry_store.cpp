#include "registry/registry_store.h"

#include <spdlog/spdlog.h>

#include <algorithm>

#include "registry/exchange.h"
#include "registry/sessions.h"
#include "store/maintenance.h"
#include "util/utf8.h"

namespace rovedizi::registry {

namespace {

void write_device_row(Registry& registry, const RegistryOpenConfig& config) {
  std::optional<Device> existing;
  for (auto& device : list_devices(registry)) {
    if (device.id == config.device_id) existing = std::move(device);
  }
  const std::int64_t now = registry.wall_clock();
  std::string name = config.device_name;
  if (existing && !util::is_blank(existing->name, util::WhiteSpace::Ascii) &&
      existing->name != "unknown-device") {
    name = existing->name;
  }
  boost::json::array capabilities;
  for (const auto& capability : config.capabilities) capabilities.emplace_back(capability);
  FieldMap set;
  set["id"] = config.device_id;
  set["name"] = name;
  set["platform"] = config.platform;
  set["lastSeenAt"] = now;
  set["createdAt"] =
      existing && existing->created_at ? millis_from_time(*existing->created_at) : now;
  set["version"] = config.engine_version;
  set["cursorSdkVersion"] = config.cursor_sdk_version;
  set["cursorSdkEngineVersion"] = config.engine_version;
  set["capabilities"] = std::move(capabilities);
  write_field(registry, "devices", config.device_id, OpKind::Upsert, std::move(set));
}

}  // namespace

RegistrySnapshot build_registry_snapshot(SharedRegistry& shared) {
  std::lock_guard lock(shared.mutex);
  return RegistrySnapshot{write_snapshot(shared.replica), ++shared.snapshots_built};
}

std::expected<void, store::DocsStoreError> store_registry_snapshot(
    SharedRegistry& shared, store::DocsStore& store, const RegistrySnapshot& snapshot) {
  std::lock_guard lock(shared.save_mutex);
  if (snapshot.number <= shared.snapshot_stored) return {};  // a newer state is already there
  const auto& text = snapshot.text;
  auto saved = store.save_snapshot(
      kSnapshotDocId,
      store::ByteView(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
  if (saved) shared.snapshot_stored = snapshot.number;
  return saved;
}

std::expected<void, store::DocsStoreError> export_registry_snapshot(SharedRegistry& shared,
                                                                    store::DocsStore& store) {
  return store_registry_snapshot(shared, store, build_registry_snapshot(shared));
}

void save_registry_snapshot(SharedRegistry& shared, store::DocsStore& store) {
  if (auto saved = export_registry_snapshot(shared, store); !saved) {
    spdlog::warn("registry snapshot save failed error={}", saved.error().message());
  }
}

std::expected<OpenedRegistry, RegistryOpenError> open_registry(
    const RegistryOpenConfig& config, const std::shared_ptr<store::DocsStore>& store) {
  auto shared = std::make_unique<SharedRegistry>();
  auto stored = store->load_snapshot(kSnapshotDocId);
  if (!stored) return std::unexpected(RegistryOpenError{stored.error().message()});
  if (*stored) {
    std::string_view text(reinterpret_cast<const char*>((*stored)->data()), (*stored)->size());
    auto loaded = load_snapshot(text, config.device_id);
    if (!loaded) {
      return std::unexpected(
          RegistryOpenError{"registry snapshot load failed: " + loaded.error().message()});
    }
    shared->replica = std::move(*loaded);
  } else {
    shared->replica = Registry(config.device_id);
  }
  {
    std::lock_guard lock(shared->mutex);
    set_local_only(shared->replica, config.local_only);
    write_device_row(shared->replica, config);
  }
  save_registry_snapshot(*shared, *store);
  // Once per start, off the engine thread; the caller owns it from here.
  return OpenedRegistry{std::move(shared), store::ReclaimJob::start(store)};
}

}  // namespace rovedizi::registry

#include "registry/registry_store.h"

#include <spdlog/spdlog.h>

#include <algorithm>
#include <boost/asio/post.hpp>
#include <boost/asio/thread_pool.hpp>

#include "registry/exchange.h"
#include "registry/legacy_import.h"
#include "registry/sessions.h"
#include "store/maintenance.h"
#include "util/blocking.h"

namespace rovedizi::registry {

namespace {

bool blank(const std::string& text) {
  return std::all_of(text.begin(), text.end(),
                     [](unsigned char c) { return c == ' ' || (c >= '\t' && c <= '\r'); });
}

void write_device_row(Registry& registry, const RegistryOpenConfig& config) {
  std::optional<Device> existing;
  for (auto& device : list_devices(registry)) {
    if (device.id == config.device_id) existing = std::move(device);
  }
  const std::int64_t now = registry.wall_clock();
  std::string name = config.device_name;
  if (existing && !blank(existing->name) && existing->name != "unknown-device") {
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

bool legacy_import_pending(store::DocsStore& store) {
  auto pending = store.snapshot_exists(kLegacyImportPendingDocId);
  return pending && *pending;
}

void retry_legacy_import(Registry& registry, store::DocsStore& store) {
  if (import_legacy_workspace(registry, store).outcome != LegacyImport::Failed) {
    (void)store.delete_doc(kLegacyImportPendingDocId);
  }
}

}  // namespace

std::expected<void, store::DocsStoreError> export_registry_snapshot(SharedRegistry& shared,
                                                                    store::DocsStore& store) {
  std::string text;
  {
    std::lock_guard lock(shared.mutex);
    text = write_snapshot(shared.replica);
  }
  return store.save_snapshot(
      kSnapshotDocId,
      store::ByteView(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
}

void save_registry_snapshot(SharedRegistry& shared, store::DocsStore& store) {
  if (auto saved = export_registry_snapshot(shared, store); !saved) {
    spdlog::warn("registry snapshot save failed error={}", saved.error().message());
  }
}

std::expected<std::unique_ptr<SharedRegistry>, RegistryOpenError> open_registry(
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
    if (legacy_import_pending(*store)) retry_legacy_import(shared->replica, *store);
  } else {
    shared->replica = Registry(config.device_id);
    if (import_legacy_workspace(shared->replica, *store).outcome == LegacyImport::Failed) {
      // The snapshot saved below would end every later attempt: remember that it is owed.
      (void)store->save_snapshot(kLegacyImportPendingDocId, store::ByteView());
    }
  }
  (void)store->delete_doc("workspace");
  {
    std::lock_guard lock(shared->mutex);
    set_local_only(shared->replica, config.local_only);
    write_device_row(shared->replica, config);
  }
  if (auto saved = export_registry_snapshot(*shared, *store); !saved) {
    spdlog::warn("registry snapshot save failed error={}", saved.error().message());
  }
  // Once per start, off the engine thread; nothing waits for it.
  boost::asio::post(util::blocking_pool(), [store] { store::reclaim(store); });
  return shared;
}

}  // namespace rovedizi::registry

#pragma once

// The registry's life in the documents store: opening the replica from its snapshot at
// start-up and saving the snapshot back. These are blocking calls (SQLite): engine coroutines
// run them through util::run_blocking.

#include <cstdint>
#include <expected>
#include <memory>
#include <string>
#include <vector>

#include "registry/registry.h"
#include "store/docs_store.h"
#include "store/maintenance.h"

namespace rovedizi::registry {

struct RegistryOpenConfig {
  std::string device_id;
  std::string device_name;
  std::string platform = "macos";
  std::string engine_version;
  std::string cursor_sdk_version;
  std::vector<std::string> capabilities;
  bool local_only = false;
};

// The error of the open step, shown as its text.
struct RegistryOpenError {
  std::string message;
};

// One snapshot text of the replica and its place in the order texts were built.
struct RegistrySnapshot {
  std::string text;
  std::uint64_t number = 0;
};

// Builds the snapshot text under the replica's lock. Changes nothing in the replica.
RegistrySnapshot build_registry_snapshot(SharedRegistry& shared);
// Writes the text under "registry1" unless a later-built one is already stored (then it
// succeeds without writing). One store write at a time per replica.
std::expected<void, store::DocsStoreError> store_registry_snapshot(
    SharedRegistry& shared, store::DocsStore& store, const RegistrySnapshot& snapshot);

// Builds and stores the snapshot, holding the replica's lock only while the text is built.
std::expected<void, store::DocsStoreError> export_registry_snapshot(SharedRegistry& shared,
                                                                    store::DocsStore& store);
// The same, logging a failure as "registry snapshot save failed".
void save_registry_snapshot(SharedRegistry& shared, store::DocsStore& store);

// An opened registry and the store's start-up reclaim that the open started. The owner keeps
// both for the engine's life; dropping `reclaim` (it goes first) stops the reclaim and waits
// for it, so shut-down never leaves it running.
struct OpenedRegistry {
  std::unique_ptr<SharedRegistry> shared;
  store::ReclaimJob reclaim;
};

// Loads the replica (or starts an empty one), applies the local-only setting, writes this
// device's row, saves the snapshot and starts the store's reclaim once on the blocking pool.
// An error before the snapshot is saved returns before the reclaim is started.
std::expected<OpenedRegistry, RegistryOpenError> open_registry(
    const RegistryOpenConfig& config, const std::shared_ptr<store::DocsStore>& store);

}  // namespace rovedizi::registry

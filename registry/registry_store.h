#pragma once

// The registry's life in the documents store: opening the replica from its snapshot at
// start-up and saving the snapshot back. These are blocking calls (SQLite): engine coroutines
// run them through util::run_blocking.

#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "registry/chats.h"
#include "registry/exchange.h"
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
  // The chats whose documents survive in the store, as rows to list again. Asked once, only when
  // a local-only replica starts again without all it wrote (the snapshot unreadable or gone with
  // a damaged store, a store rebuilt from its readable rows, or damaged lines in the write log):
  // a chat the replica then holds no readable row and no deletion for is listed from its
  // document, which fills only the fields the write log did not give. A chat the log alone
  // holds is listed too, read-only.
  std::function<std::vector<Chat>()> chats_in_documents;
};

// Why the registry could not be opened: the documents store could not be read (its error kept,
// so that it is reported as one), or the stored snapshot could not be loaded (the document's
// error: a snapshot of another version, or damaged bytes that could not be set aside).
struct RegistryOpenError {
  enum class Case { StoreUnread, SnapshotUnloaded };
  Case what = Case::StoreUnread;
  std::optional<store::DocsStoreError> store_error;  // StoreUnread
  std::optional<crdt::DocError> snapshot_error;      // SnapshotUnloaded
};
// The store's error, or "registry snapshot load failed: " and the document's error.
std::string to_string(const RegistryOpenError& error);

// A log save that finds the write log grown past the newest snapshot's size, and past this,
// saves the whole snapshot instead.
inline constexpr std::uint64_t kLogSnapshotFloor = 1 << 20;

enum class SaveKind { Log, Snapshot };

// What one save writes, taken from the replica under its lock (take_save): the records not yet
// in the write log, and for a whole snapshot the state as they leave it and its number.
struct SaveTaken {
  std::string records;
  std::optional<SnapshotSource> snapshot;
  std::uint64_t number = 0;
};

// Takes what a save of `kind` writes (a whole snapshot when persist_registry would save one).
// Runs with the replica's lock held by the caller and without save_mutex: it does not block.
// The taken writes are owed until write_save has written them or give_back has put them back.
SaveTaken take_save(SharedRegistry& shared, SaveKind kind);
// Writes what take_save took and flushes it: the log append, or the snapshot stored and the log
// emptied. Blocking; one at a time per replica, in the order the saves were taken. On failure
// the writes are put back, owed to the next save.
std::expected<void, store::DocsStoreError> write_save(SharedRegistry& shared,
                                                      store::DocsStore& store, SaveTaken taken);
// Puts taken writes back, in front of those queued since, for a save that will not write them.
// Takes the replica's lock.
void give_back(SharedRegistry& shared, SaveTaken taken);

// Makes every write the replica has queued so far durable. A log save appends the writes not
// yet in the write log and flushes the log: one append and one flush for however many writes
// came since the last save. It saves the whole snapshot instead when the replica keeps no log,
// when the log has outgrown the snapshot (see kLogSnapshotFloor) or when the replica changed
// in a way the log does not carry. A snapshot save always stores the snapshot; once it is
// stored the log is emptied. On failure the writes stay owed to the next save. One save at a
// time per replica (take_save under the lock, then write_save): the replica's lock is held only
// while the records, and for a snapshot the rows by pointer, are taken, not while the
// snapshot's text is written.
std::expected<void, store::DocsStoreError> persist_registry(SharedRegistry& shared,
                                                            store::DocsStore& store, SaveKind kind);

// Builds and stores the snapshot and empties the write log: persist_registry's snapshot save.
std::expected<void, store::DocsStoreError> export_registry_snapshot(SharedRegistry& shared,
                                                                    store::DocsStore& store);
// The same, logging a failure as "registry snapshot save failed".
void save_registry_snapshot(SharedRegistry& shared, store::DocsStore& store);

// Marks a legacy workspace import that failed and is still owed; the import is retried at
// every open until it succeeds, even though a registry snapshot exists by then.
inline constexpr std::string_view kLegacyImportPendingDocId = "registry1-legacy-import";

// An opened registry and the store's start-up reclaim that the open started. The owner keeps
// both for the engine's life; dropping `reclaim` (it goes first) stops the reclaim and waits
// for it, so shut-down never leaves it running.
struct OpenedRegistry {
  std::unique_ptr<SharedRegistry> shared;
  store::ReclaimJob reclaim;
};

// Loads the replica (or starts an empty one from the legacy workspace document), applies the
// local-only setting, deletes the older "workspace" document, replays the write log (the file
// kWriteLogFileName beside the store) over it, writes this device's row, saves the snapshot
// (which empties the log) and starts the store's reclaim once on the blocking pool. A write log
// that cannot be opened is logged and the replica keeps none: every save is then a snapshot.
// A snapshot that cannot be read (cut or damaged bytes) is copied beside the store as
// "registry1.snapshot.damaged-<ms>" and the replica starts empty before the log is replayed
// (in a local replica the log's updates of chats it no longer has then keep their fields);
// a snapshot of another version fails the open. An error before the snapshot is saved
// returns before the reclaim is started.
std::expected<OpenedRegistry, RegistryOpenError> open_registry(
    const RegistryOpenConfig& config, const std::shared_ptr<store::DocsStore>& store);

}  // namespace rovedizi::registry

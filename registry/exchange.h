#pragma once

// The registry snapshot (the text kept in the documents store under "registry1") and the
// operations through which the sync client exchanges batches and rows with the replica.
// Every function runs under the replica's lock; none of the exchange operations fails.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "crdt/doc_error.h"
#include "registry/registry.h"

namespace rovedizi::registry {

// The document id of the registry snapshot in the documents store.
inline constexpr std::string_view kSnapshotDocId = "registry1";

// The snapshot as compact JSON: v, resyncEpoch, deviceId, serverSeq, gcFloor, clock,
// localWrites, rows (every stored row, tombstones included), pending (batch and ops only).
std::string write_snapshot(const Registry& registry);

// What a snapshot's text is written from: the replica's scalars, its stored rows by pointer
// (they never change once stored) and a copy of its queue. Taken under the replica's lock, it
// is written out after the lock is let go, so the text of a large replica holds no one up.
struct SnapshotSource {
  std::string device_id;
  std::uint64_t server_seq = 0;
  std::uint64_t gc_floor = 0;
  HlcClock clock;
  bool local_writes = false;
  std::vector<StoredRow> rows;  // by table, then id
  std::vector<PendingBatch> pending;
};
SnapshotSource snapshot_source(const Registry& registry);
// The same text as write_snapshot of the replica the source was taken from.
std::string write_snapshot(const SnapshotSource& source);

// Reads a snapshot for this device: the snapshot's own device id is dropped, every batch
// starts unsent, and the queue is compacted once. Fails with the Json case on unreadable
// text and the Schema case "unknown registry snapshot version N".
std::expected<Registry, crdt::DocError> load_snapshot(std::string_view bytes,
                                                      std::string_view device_id);

// Copies of every unsent batch, in queue order; each is marked in flight.
std::vector<PendingBatch> take_unsent_batches(Registry& registry);
void mark_batches_unsent(Registry& registry);
void ack_batch(Registry& registry, std::string_view batch_id);

// Result of merging the server's rows.
enum class RemoteApply : int {
  Delta = 0,     // a partial state, stored row by row
  Replaced = 1,  // a full state that leaves nothing of this replica's own state behind
  Reseeding = 2  // this replica's rows were queued again so that the server gets them
};
RemoteApply apply_remote_rows(Registry& registry, std::uint64_t seq, bool full,
                              std::uint64_t gc_floor, std::vector<RegistryRow> rows);

// One operation carrying the row's whole state.
RowOp row_as_op(const RegistryRow& row);

void set_local_only(Registry& registry, bool local_only);

// Appends an upsert of (table, id) with the migration stamp of `ms`.
void push_migration_op(std::vector<RowOp>& ops, std::string_view table, std::string_view id,
                       std::int64_t ms, FieldMap fields);
// The newest of a legacy record's timestamps, or 1 when none is present.
std::int64_t migration_ms(const std::vector<std::optional<std::int64_t>>& timestamps);

}  // namespace rovedizi::registry

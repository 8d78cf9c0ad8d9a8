/*
 * Moves writes between the replica's queue and its stored rows as batches go out, are
 * acknowledged, and server rows arrive. A batch stays in `pending` while it is in flight and
 * leaves on acknowledgement, so marking batches unsent makes the rest available again. When the
 * server lacks rows this replica holds, row_as_op turns them back into operations and they join
 * the same queue.
 */
#include "registry/exchange.h"

#include <spdlog/spdlog.h>

#include <algorithm>

namespace rovedizi::registry {

std::vector<PendingBatch> take_unsent_batches(Registry& registry) {
  std::vector<PendingBatch> taken;
  for (auto& batch : registry.pending) {
    if (batch.in_flight) continue;
    // A batch queued while a save may still be refused waits, and every batch after it.
    if (!registry.send_holds.empty() && batch.batch > *registry.send_holds.begin()) break;
    // The flag is set before the copy, so the caller's batch carries it too.
    batch.in_flight = true;
    taken.push_back(batch);
  }
  return taken;
}

void mark_batches_unsent(Registry& registry) {
  for (auto& batch : registry.pending) batch.in_flight = false;
}

void ack_batch(Registry& registry, std::string_view batch_id) {
  // The acknowledged writes no longer lie over their rows.
  for (const auto& batch : registry.pending) {
    // The rows have to be marked before the erase below, which destroys the operations that name
    // them.
    if (batch.batch != batch_id) continue;
    for (const auto& op : batch.ops) registry.changed.mark(op.kind, op.id);
  }
  auto removed = std::erase_if(registry.pending,
                               [&](const PendingBatch& batch) { return batch.batch == batch_id; });
  // An unknown or already acknowledged id removes nothing and must not count as a change.
  if (removed > 0) {
    registry.revision += 1;
    registry.unlogged_changes = true;
  }
}

RowOp row_as_op(const RegistryRow& row) {
  RowOp op;
  op.kind = row.kind;
  op.id = row.id;
  // A tombstone carries no fields or clocks. Without a deletion stamp it gets the zero stamp,
  // which loses to a live row's real stamps.
  if (row.deleted) {
    op.op = OpKind::Delete;
    op.hlc = row.del_hlc.value_or(zero_stamp());
    return op;
  }
  op.op = OpKind::Upsert;
  op.set = row.fields;
  // The clocks go along because `hlc` is one stamp for the whole row and cannot tell the age of
  // each field.
  op.clocks = row.clocks;
  op.hlc = latest_stamp(row).value_or(zero_stamp());
  return op;
}

namespace {

std::vector<RowOp> all_rows_as_ops(const Registry& registry) {
  std::vector<RowOp> ops;
  for (const auto& [table, rows] : registry.tables) {
    for (const auto& [id, row] : rows) ops.push_back(row_as_op(*row));
  }
  return ops;
}

}  // namespace

RemoteApply apply_remote_rows(Registry& registry, std::uint64_t seq, bool full,
                              std::uint64_t gc_floor, std::vector<RegistryRow> rows) {
  registry.revision += 1;
  registry.unlogged_changes = true;
  if (!full) {
    for (auto& row : rows) put_row(registry, std::move(row));
    registry.server_seq = seq;
    registry.gc_floor = gc_floor;
    return RemoteApply::Delta;
  }
  if (seq < registry.server_seq) {
    // The server is behind this replica, for example at 10 against a cursor of 20. The operations
    // are taken before the server's rows are stored, or local values in shared rows would be
    // overwritten and never sent.
    std::vector<RowOp> ops = all_rows_as_ops(registry);
    for (auto& row : rows) put_row(registry, std::move(row));
    registry.server_seq = seq;
    registry.gc_floor = gc_floor;
    if (!ops.empty()) queue_ops(registry, std::move(ops));
    return RemoteApply::Reseeding;
  }

  // The full state is built apart so that the old tables can still be compared with it. Rows the
  // server has are replaced; rows it lacks are queued.
  Registry fresh;
  for (auto& row : rows) put_row(fresh, std::move(row));
  std::vector<RowOp> ops;
  for (const auto& [table, stored] : registry.tables) {
    auto t = fresh.tables.find(table);
    for (const auto& [id, row] : stored) {
      if (t == fresh.tables.end() || !t->second.contains(id)) ops.push_back(row_as_op(*row));
    }
  }
  registry.tables = std::move(fresh.tables);
  // The tables are swapped as a whole, so everything is marked and not single rows.
  registry.changed.mark_all();
  registry.server_seq = seq;
  registry.gc_floor = gc_floor;
  if (ops.empty()) return RemoteApply::Replaced;
  queue_ops(registry, std::move(ops));
  return RemoteApply::Reseeding;
}

void set_local_only(Registry& registry, bool local_only) {
  registry.local_only = local_only;
  if (local_only) {
    if (registry.pending.empty()) return;
    std::vector<PendingBatch> batches = std::move(registry.pending);
    registry.pending.clear();
    std::size_t ops = 0;
    for (const auto& batch : batches) ops += batch.ops.size();
    spdlog::info("registry: folded queued writes into the local-only replica batches={} ops={}",
                 batches.size(), ops);
    registry.revision += 1;
    // Remembers that the tables now hold writes that left the queue, so that switching back sends
    // them.
    registry.local_writes = true;
    registry.unlogged_changes = true;
    for (const auto& batch : batches) {
      for (const auto& op : batch.ops) apply_op_locally(registry, op);
    }
    return;
  }
  if (!registry.local_writes) return;
  registry.local_writes = false;
  registry.unlogged_changes = true;
  // The flag does not say which rows were written locally, so all of them are queued, tombstones
  // included.
  queue_ops(registry, all_rows_as_ops(registry));
}

void push_migration_op(std::vector<RowOp>& ops, std::string_view table, std::string_view id,
                       std::int64_t ms, FieldMap fields) {
  RowOp op;
  op.op = OpKind::Upsert;
  op.kind = std::string(table);
  op.id = std::string(id);
  op.set = std::move(fields);
  op.hlc = migration_stamp(ms);
  ops.push_back(std::move(op));
}

std::int64_t migration_ms(const std::vector<std::optional<std::int64_t>>& timestamps) {
  std::optional<std::int64_t> newest;
  for (const auto& stamp : timestamps) {
    // Absent timestamps are skipped: none, 30 and 20 give 30.
    if (stamp && (!newest || *stamp > *newest)) newest = stamp;
  }
  return newest.value_or(1);
}

}  // namespace rovedizi::registry

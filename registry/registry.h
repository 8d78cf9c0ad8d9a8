#pragma once

// The in-memory registry replica: tables of rows with per-field stamps, the queue of local
// writes for the sync server, and the clock that stamps them.
//
// The replica has no lock of its own: its owner keeps it behind one mutex (see
// SharedRegistry) and every function here, and every typed reader or writer built on them,
// runs with that mutex held. None of these functions fails.

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/json/object.hpp>

#include "registry/changed_rows.h"
#include "registry/compaction_index.h"
#include "registry/hlc.h"
#include "registry/row.h"
#include "util/time.h"

namespace rovedizi::util {
class HeapArena;
}

namespace rovedizi::registry {

// At most this many operations go into one queued batch.
inline constexpr std::size_t kMaxBatchOps = 400;

// The rows one caller's writes touched, as they were before its first write to each, and the
// stamps each row had once its writes were done: enough to take the writes back when the save
// they waited for failed (undo_writes).
struct WriteUndo {
  using Key = std::pair<std::string, std::string>;  // table, id
  std::map<Key, std::optional<RegistryRow>> before;
  std::map<Key, std::uint64_t> after;
  // The stamps of the operations the writes queued: what a take-back drops from the unsent queue.
  std::set<std::string> stamps;
};

// What the take-backs of writes racing on one row leave each other (undo_writes), so that
// refused writes taken back in any order leave the row as it was before all of them. Keyed by
// row stamps (row_stamps_digest).
struct TakeBackNotes {
  // A refused write whose take-back was left out because a later write lay over it, by the
  // stamps it left: the row as it was before it, for that later write's own take-back.
  std::map<std::uint64_t, std::optional<RegistryRow>> refused_over;
  // A take-back that put back the row an earlier write left, by that row's stamps: the stamps
  // the take-back wrote, so the earlier write's own take-back still finds the row as it left it.
  std::map<std::uint64_t, std::uint64_t> restored_as;
};

// A stored row. Never changed once stored: a write stores a new row object (put_row), so a
// snapshot takes the rows by pointer under the lock and writes their text after it.
using StoredRow = std::shared_ptr<const RegistryRow>;

struct Registry {
  explicit Registry(std::string device = {}) : device_id(std::move(device)) {}

  std::string device_id;
  // Table name to row id to row; an inner map once created is never removed here.
  std::map<std::string, std::map<std::string, StoredRow>> tables;
  std::vector<PendingBatch> pending;  // oldest first
  HlcClock clock;
  std::uint64_t server_seq = 0;
  std::uint64_t gc_floor = 0;
  std::uint64_t revision = 0;  // change counter
  bool local_only = false;
  bool local_writes = false;
  // The wall clock behind the stamps; tests put a fixed clock here.
  std::function<std::int64_t()> wall_clock = util::now_unix_ms;
  // Left by the last compaction run; compact_pending_batches checks it against `pending`
  // and walks the whole tail again when the queue changed other than by appended batches.
  CompactionIndex compaction;
  // While set, queue_ops also appends every write it takes to `log_tail` as one write-log
  // record (write_log.h), for the replica's owner to append to the write log.
  bool log_writes = false;
  std::string log_tail;
  // Set by changes the write log does not carry (the sync client's acknowledgements and
  // server rows, a switch of the local-only setting): the next save is a whole snapshot.
  bool unlogged_changes = false;
  // The rows whose value may have changed since a cached listing last took them
  // (changed_rows.h); every write below and every sync change notes the rows it touches. Mutable:
  // a listing takes the record while it only reads the replica.
  mutable ChangedRows changed;
  // While set, queue_ops notes there each row's value before its first write (begin_undo).
  WriteUndo* capture = nullptr;
  // By row, what take-backs of racing writes left each other (undo_writes).
  std::map<WriteUndo::Key, TakeBackNotes> take_backs;
  // The batch ids taken by hold_sends and not yet released: no batch queued after the oldest
  // goes to the sync server (take_unsent_batches).
  std::multiset<std::string> send_holds;
};

class WriteLog;

// The replica and the one mutex its users hold around every call.
struct SharedRegistry {
  std::mutex mutex;
  Registry replica;
  // Snapshot texts are numbered as their state is taken (under `mutex`); a text is stored only when
  // no later-built one has been stored yet, so saves racing on two threads never put an older
  // state back (see registry_store.h).
  std::uint64_t snapshots_built = 0;  // guarded by mutex
  std::mutex save_mutex;  // held across one store write; never taken while holding `mutex`
  std::uint64_t snapshot_stored = 0;  // guarded by save_mutex: number of the newest text stored
  // The write log of the writes since the stored snapshot, when the replica keeps one; guarded
  // by save_mutex.
  std::shared_ptr<WriteLog> log;
  // The log's size and the newest stored snapshot's as the last save left them (the log's 0
  // when there is none), written under save_mutex: what taking a save decides by.
  std::atomic<std::uint64_t> logged_size{0};
  std::atomic<std::uint64_t> snapshot_size{0};
};

// The arena the replicas' rows and queued writes are kept in (null when arenas are not
// available): they live as long as the engine, and kept apart they do not pin the pages of the
// short-lived blocks allocated between their writes.
util::HeapArena* rows_arena();

// ---- Reading ----

// The stored row with every queued write laid over it, tombstones included.
std::optional<RegistryRow> overlaid_row(const Registry& registry, std::string_view table,
                                        std::string_view id);
// The row as the engine must see it: the stored row with every queued write laid over it;
// absent when missing or deleted.
std::optional<RegistryRow> get_row(const Registry& registry, std::string_view table,
                                   std::string_view id);
bool row_exists(const Registry& registry, std::string_view table, std::string_view id);
// Every live row of a table as get_row gives it, in no defined order.
std::vector<RegistryRow> list_rows(const Registry& registry, std::string_view table);
// Calls `visit` with every row of the table as overlaid_row gives it, tombstones included, in
// list_rows's order: stored rows that no queued write names are passed in place, uncopied.
void for_each_row(const Registry& registry, std::string_view table,
                  const std::function<void(const RegistryRow&)>& visit);
// A digest of what a row's value depends on: whether and when it was deleted and every field's
// stamp (under last-writer-wins a field's value changes only with its stamp).
std::uint64_t row_stamps_digest(const RegistryRow& row);
// The row's fields as one JSON object, keys bytewise ascending.
boost::json::object row_to_json(FieldMap fields);
// Stores a whole row under its kind and id, replacing any stored row of that id.
void put_row(Registry& registry, RegistryRow row);
// Calls `visit` once with the row as overlaid_row gives it, or with null when there is none:
// a stored row that no queued write names is passed in place, uncopied.
void visit_overlaid_row(const Registry& registry, std::string_view table, std::string_view id,
                        const std::function<void(const RegistryRow*)>& visit);
// The digest of the row as overlaid_row gives it (row_stamps_digest), 0 when there is none.
std::uint64_t overlaid_row_digest(const Registry& registry, std::string_view table,
                                  std::string_view id);

// ---- Writing ----

std::string next_hlc(Registry& registry);

struct ApplyResult {
  std::optional<RegistryRow> row;
  bool changed = false;
};
// One operation folded into one row; touches nothing else.
ApplyResult apply_op_to_row(std::optional<RegistryRow> current, const RowOp& op);
// The greatest of the row's delete stamp and field stamps, or absent when it has none.
std::optional<std::string> latest_stamp(const RegistryRow& row);

// Queues one upsert or update of `set` on (table, id).
void write_field(Registry& registry, std::string_view table, std::string_view id, OpKind op,
                 FieldMap set);
// Queues one delete per (table, id) pair, all under one stamp, in one queue_ops call.
void delete_rows(Registry& registry, const std::vector<std::pair<std::string, std::string>>& rows);
// Queues operations in batches of at most kMaxBatchOps (or applies them at once while
// local-only), then compacts the queue.
void queue_ops(Registry& registry, std::vector<RowOp> ops);
// Folds one operation into the stored row (queued operations are not consulted).
void apply_op_locally(Registry& registry, const RowOp& op);

// ---- Taking writes back ----

// Notes into `undo` the rows every write from here on touches, until end_undo.
void begin_undo(Registry& registry, WriteUndo& undo);
// Stops noting and records each noted row's stamps as the writes left them.
void end_undo(Registry& registry, WriteUndo& undo);
// Writes each noted row back to its value before the writes (a new write: a created row is
// deleted, a changed or deleted one gets its fields back), leaving out every row that another
// write changed since end_undo. Where that other write's take-back comes later, it puts back
// the value from before both; a row whose earlier writer's take-back comes later is left to it
// as this one wrote it back. Returns how many rows were written back.
// Drops from the unsent queue the noted operations on each row it wrote back, so a refused value
// never reaches the sync server.
std::size_t undo_writes(Registry& registry, const WriteUndo& undo);

// Holds every batch queued from here on back from the sync server until release_sends, so that
// a write whose save may still fail is not sent before its take-back. Returns the hold.
std::string hold_sends(Registry& registry);
void release_sends(Registry& registry, const std::string& hold);

// ---- Compaction ----

// Merges successive single-operation batches of one row in the queue's unsent tail; returns
// the number of merges.
std::size_t compact_pending_batches(Registry& registry);

}  // namespace rovedizi::registry

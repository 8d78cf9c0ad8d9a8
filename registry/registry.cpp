#include "registry/registry.h"

#include <algorithm>
#include <set>
#include <string_view>
#include <vector>

#include "registry/write_log.h"
#include "util/heap_arena.h"

namespace rovedizi::registry {

namespace {

RegistryRow fresh_row(const RowOp& op) {
  RegistryRow row;
  row.kind = op.kind;
  row.id = op.id;
  return row;
}

// The stamp of its own that an operation gives one field of its set, if any: the others take
// the operation's.
const SharedStamp* own_field_stamp(const RowOp& op, const std::string& field) {
  if (op.clocks) {
    if (auto it = op.clocks->find(field); it != op.clocks->end()) return &it->second;
  }
  return nullptr;
}

ApplyResult apply_delete(std::optional<RegistryRow> current, const RowOp& op) {
  if (!current) {
    RegistryRow row = fresh_row(op);
    row.deleted = true;
    row.del_hlc = op.hlc;
    return {std::move(row), true};
  }
  if (!current->deleted) {
    auto latest = latest_stamp(*current);
    if (latest && *latest >= op.hlc) return {std::move(current), false};
  } else if (current->del_hlc && *current->del_hlc >= op.hlc) {
    return {std::move(current), false};
  }
  current->deleted = true;
  current->del_hlc = op.hlc;
  current->fields.clear();
  current->clocks.clear();
  return {std::move(current), true};
}

// `into` with every entry of `updates` written over it and the names in `erased` (none of them
// in `updates`) taken out. All three are in name order, so this is one walk over each, and the
// result is counted first to be built in one allocation of its size.
template <class Map>
void write_over(Map& into, Map updates, const std::vector<std::string_view>& erased) {
  auto walk = [&](auto&& keep) {
    auto u = updates.begin();
    auto e = erased.begin();
    for (auto& entry : into) {
      while (u != updates.end() && u->first < entry.first) ++u;
      if (u != updates.end() && u->first == entry.first) continue;
      while (e != erased.end() && *e < entry.first) ++e;
      if (e != erased.end() && *e == entry.first) continue;
      keep(entry, u);
    }
  };
  std::size_t kept = 0;
  walk([&](auto&, auto) { ++kept; });
  Map out;
  out.reserve(kept + updates.size());
  auto u = updates.begin();
  walk([&](auto& entry, auto before) {
    for (; u != before; ++u) out.emplace_hint(out.end(), std::move(*u));
    out.emplace_hint(out.end(), std::move(entry));
  });
  for (; u != updates.end(); ++u) out.emplace_hint(out.end(), std::move(*u));
  into = std::move(out);
}

}  // namespace

std::optional<std::string> latest_stamp(const RegistryRow& row) {
  std::optional<std::string> latest = row.del_hlc;
  for (const auto& [field, stamp] : row.clocks) {
    if (!latest || stamp > *latest) latest = stamp;
  }
  return latest;
}

ApplyResult apply_op_to_row(std::optional<RegistryRow> current, const RowOp& op) {
  if (op.op == OpKind::Delete) return apply_delete(std::move(current), op);

  RegistryRow base;
  bool changed = false;
  if (!current) {
    if (op.op == OpKind::Update) return {std::nullopt, false};
    base = fresh_row(op);
    changed = true;
  } else if (current->deleted) {
    if (op.op == OpKind::Update) return {std::move(current), false};
    if (current->del_hlc && *current->del_hlc >= op.hlc) return {std::move(current), false};
    base = std::move(*current);
    base.deleted = false;
    base.fields.clear();
    base.clocks.clear();
    changed = true;
  } else {
    base = std::move(*current);
  }

  if (op.set) {
    // The fields whose stamps the op's beat, in name order like the op's set and the row's
    // stamps: found and written in one walk over each, whatever their sizes.
    FieldMap written;
    ClockMap stamps;
    std::vector<std::string_view> cleared;
    std::optional<SharedStamp> op_stamp;  // the op's own stamp, made once for all it stamps
    auto clock = base.clocks.cbegin();
    for (const auto& [field, value] : *op.set) {
      const SharedStamp* own = own_field_stamp(op, field);
      const std::string& stamp = own ? own->str() : op.hlc;
      while (clock != base.clocks.cend() && clock->first < field) ++clock;
      if (clock != base.clocks.cend() && clock->first == field && clock->second >= stamp) continue;
      if (value.is_null()) {
        cleared.push_back(field);
      } else {
        written.emplace_hint(written.end(), field, value);
      }
      if (!own && !op_stamp) op_stamp.emplace(op.hlc);
      stamps.emplace_hint(stamps.end(), field, own ? *own : *op_stamp);
    }
    if (!stamps.empty()) {
      write_over(base.fields, std::move(written), cleared);
      write_over(base.clocks, std::move(stamps), {});
      changed = true;
    }
  }
  if (changed) base.deleted = false;
  return {std::move(base), changed};
}

std::optional<RegistryRow> overlaid_row(const Registry& registry, std::string_view table,
                                        std::string_view id) {
  std::optional<RegistryRow> current;
  if (auto t = registry.tables.find(std::string(table)); t != registry.tables.end()) {
    if (auto r = t->second.find(std::string(id)); r != t->second.end()) current = *r->second;
  }
  for (const auto& batch : registry.pending) {
    for (const auto& op : batch.ops) {
      if (op.kind == table && op.id == id) current = apply_op_to_row(std::move(current), op).row;
    }
  }
  return current;
}

std::optional<RegistryRow> get_row(const Registry& registry, std::string_view table,
                                   std::string_view id) {
  auto current = overlaid_row(registry, table, id);
  if (current && !current->deleted) return current;
  return std::nullopt;
}

bool row_exists(const Registry& registry, std::string_view table, std::string_view id) {
  return get_row(registry, table, id).has_value();
}

void for_each_row(const Registry& registry, std::string_view table,
                  const std::function<void(const RegistryRow&)>& visit) {
  // The queued writes of the table per row id, in queue order.
  std::map<std::string_view, std::vector<const RowOp*>> queued;
  std::vector<std::string_view> queued_order;
  for (const auto& batch : registry.pending) {
    for (const auto& op : batch.ops) {
      if (op.kind != table) continue;
      auto [it, inserted] = queued.try_emplace(op.id);
      if (inserted) queued_order.push_back(op.id);
      it->second.push_back(&op);
    }
  }
  auto overlay = [&visit](std::optional<RegistryRow> current,
                          const std::vector<const RowOp*>& ops) {
    for (const RowOp* op : ops) current = apply_op_to_row(std::move(current), *op).row;
    if (current) visit(*current);
  };
  if (auto t = registry.tables.find(std::string(table)); t != registry.tables.end()) {
    for (const auto& [id, row] : t->second) {
      auto q = queued.find(id);
      if (q == queued.end()) {
        visit(*row);
        continue;
      }
      overlay(*row, q->second);
      queued.erase(q);
    }
  }
  for (std::string_view id : queued_order) {
    if (auto q = queued.find(id); q != queued.end()) overlay(std::nullopt, q->second);
  }
}

std::vector<RegistryRow> list_rows(const Registry& registry, std::string_view table) {
  std::vector<RegistryRow> live;
  for_each_row(registry, table, [&live](const RegistryRow& row) {
    if (!row.deleted) live.push_back(row);
  });
  return live;
}

std::uint64_t row_stamps_digest(const RegistryRow& row) {
  // FNV-1a over the stamps, each text ended by a zero byte.
  std::uint64_t digest = 0xcbf29ce484222325ull;
  auto mix = [&digest](std::string_view text) {
    for (unsigned char c : text) digest = (digest ^ c) * 0x100000001b3ull;
    digest = (digest ^ 0xffu) * 0x100000001b3ull;
  };
  mix(row.deleted ? "d" : "l");
  mix(row.del_hlc.value_or(""));
  for (const auto& [field, stamp] : row.clocks) {
    mix(field);
    mix(stamp);
  }
  return digest;
}

boost::json::object row_to_json(FieldMap fields) {
  boost::json::object object;
  object.reserve(fields.size());
  for (auto& [name, value] : fields) object.emplace(name, std::move(value));
  return object;
}

util::HeapArena* rows_arena() {
  // Never closed: the rows live as long as the process.
  static util::HeapArena* arena = util::open_heap_arena();
  return arena;
}

void put_row(Registry& registry, RegistryRow row) {
  util::ArenaScope scope(rows_arena());
  registry.changed.mark(row.kind, row.id);
  auto& table = registry.tables[row.kind];
  std::string id = row.id;
  table.insert_or_assign(std::move(id), std::make_shared<const RegistryRow>(std::move(row)));
}

void visit_overlaid_row(const Registry& registry, std::string_view table, std::string_view id,
                        const std::function<void(const RegistryRow*)>& visit) {
  for (const auto& batch : registry.pending) {
    for (const auto& op : batch.ops) {
      if (op.kind == table && op.id == id) {
        auto row = overlaid_row(registry, table, id);
        visit(row ? &*row : nullptr);
        return;
      }
    }
  }
  if (auto t = registry.tables.find(std::string(table)); t != registry.tables.end()) {
    if (auto r = t->second.find(std::string(id)); r != t->second.end()) {
      visit(r->second.get());
      return;
    }
  }
  visit(nullptr);
}

std::uint64_t overlaid_row_digest(const Registry& registry, std::string_view table,
                                  std::string_view id) {
  std::uint64_t digest = 0;
  visit_overlaid_row(registry, table, id, [&digest](const RegistryRow* row) {
    if (row) digest = row_stamps_digest(*row);
  });
  return digest;
}

std::string next_hlc(Registry& registry) {
  return advance_clock(registry.clock, registry.wall_clock(), registry.device_id);
}

namespace {

// queue_ops with the rows arena current, for ops made under it, which need no copy into it.
void queue_arena_ops(Registry& registry, std::vector<RowOp> ops) {
  if (ops.empty()) return;
  if (registry.capture) {
    for (const auto& op : ops) {
      registry.capture->stamps.insert(op.hlc);
      WriteUndo::Key key{op.kind, op.id};
      if (!registry.capture->before.contains(key))
        registry.capture->before.emplace(std::move(key), overlaid_row(registry, op.kind, op.id));
    }
  }
  registry.revision += 1;
  for (const auto& op : ops) registry.changed.mark(op.kind, op.id);
  if (registry.log_writes) append_log_record(registry.log_tail, ops);
  if (registry.local_only) {
    registry.local_writes = true;
    for (const auto& op : ops) apply_op_locally(registry, op);
    return;
  }
  for (std::size_t start = 0; start < ops.size(); start += kMaxBatchOps) {
    std::size_t end = std::min(ops.size(), start + kMaxBatchOps);
    PendingBatch batch;
    batch.batch = "b-" + next_hlc(registry);
    batch.ops.assign(std::make_move_iterator(ops.begin() + static_cast<std::ptrdiff_t>(start)),
                     std::make_move_iterator(ops.begin() + static_cast<std::ptrdiff_t>(end)));
    registry.pending.push_back(std::move(batch));
  }
  compact_pending_batches(registry);
}

}  // namespace

void write_field(Registry& registry, std::string_view table, std::string_view id, OpKind op,
                 FieldMap set) {
  util::ArenaScope scope(rows_arena());
  RowOp row_op;
  row_op.op = op;
  row_op.kind = std::string(table);
  row_op.id = std::string(id);
  // Copied, so the values the caller made are the rows arena's.
  row_op.set = set;
  row_op.hlc = next_hlc(registry);
  std::vector<RowOp> ops;
  ops.push_back(std::move(row_op));
  queue_arena_ops(registry, std::move(ops));
}

void delete_rows(Registry& registry, const std::vector<std::pair<std::string, std::string>>& rows) {
  if (rows.empty()) return;
  util::ArenaScope scope(rows_arena());
  std::string stamp = next_hlc(registry);
  std::vector<RowOp> ops;
  ops.reserve(rows.size());
  for (const auto& [table, id] : rows) {
    RowOp op;
    op.op = OpKind::Delete;
    op.kind = table;
    op.id = id;
    op.hlc = stamp;
    ops.push_back(std::move(op));
  }
  queue_arena_ops(registry, std::move(ops));
}

void queue_ops(Registry& registry, std::vector<RowOp> given) {
  if (given.empty()) return;
  util::ArenaScope scope(rows_arena());
  // Copied here, so the queued writes' blocks are the rows arena's.
  queue_arena_ops(registry, std::vector<RowOp>(given.begin(), given.end()));
}

namespace {

std::uint64_t stamps_of(const std::optional<RegistryRow>& row) {
  return row ? row_stamps_digest(*row) : 0;
}

// Whether the operation is on the row and carries nothing but the given stamps.
bool carries_only(const RowOp& op, const WriteUndo::Key& key, const std::set<std::string>& stamps) {
  if (op.kind != key.first || op.id != key.second || !stamps.contains(op.hlc)) return false;
  if (op.clocks) {
    for (const auto& [field, stamp] : *op.clocks)
      if (!stamps.contains(stamp)) return false;
  }
  return true;
}

// Drops the same operations from the write-log records not yet saved, so that a replay after a
// restart does not queue them again; the take-back's own record is among the records.
void drop_logged_ops(Registry& registry, const WriteUndo::Key& key,
                     const std::set<std::string>& stamps) {
  if (registry.log_tail.empty()) return;
  std::string kept;
  std::string_view rest = registry.log_tail;
  while (!rest.empty()) {
    const auto end = rest.find('\n');
    const std::string_view line =
        rest.substr(0, end == std::string_view::npos ? rest.size() : end + 1);
    rest.remove_prefix(line.size());
    auto read = read_log_text(std::string(kWriteLogHeader) + std::string(line));
    if (read.records.size() != 1) {
      kept += line;
      continue;
    }
    auto& ops = read.records.front();
    if (std::erase_if(ops, [&](const RowOp& op) { return carries_only(op, key, stamps); }) == 0) {
      kept += line;
      continue;
    }
    if (!ops.empty()) append_log_record(kept, ops);
  }
  registry.log_tail = std::move(kept);
}

// Drops the unsent operations on the row that carry nothing but the refused writes' stamps; the
// row's take-back, queued after them, already reads as if they were never made.
bool drop_unsent_ops(Registry& registry, const WriteUndo::Key& key,
                     const std::set<std::string>& stamps) {
  auto refused = [&](const RowOp& op) { return carries_only(op, key, stamps); };
  bool dropped = false;
  for (auto& batch : registry.pending) {
    if (!batch.in_flight && std::erase_if(batch.ops, refused) > 0) dropped = true;
  }
  if (!dropped) return false;
  std::erase_if(registry.pending,
                [](const PendingBatch& batch) { return !batch.in_flight && batch.ops.empty(); });
  // The queue changed other than by appended batches: the next compaction walks it whole.
  registry.compaction.valid = false;
  registry.revision += 1;
  return true;
}

// drop_unsent_ops where a later write lies over the refused one and stands: only when the row
// reads the same without them, stamps included, as the notes of racing take-backs go by them.
void drop_unsent_ops_under(Registry& registry, const WriteUndo::Key& key,
                           const std::set<std::string>& stamps, std::uint64_t now) {
  auto pending = registry.pending;
  auto compaction = registry.compaction;
  const auto revision = registry.revision;
  if (!drop_unsent_ops(registry, key, stamps)) return;
  if (overlaid_row_digest(registry, key.first, key.second) == now) {
    drop_logged_ops(registry, key, stamps);
    return;
  }
  registry.pending = std::move(pending);
  registry.compaction = std::move(compaction);
  registry.revision = revision;
}

}  // namespace

void begin_undo(Registry& registry, WriteUndo& undo) {
  registry.capture = &undo;
}

void end_undo(Registry& registry, WriteUndo& undo) {
  registry.capture = nullptr;
  for (const auto& [key, row] : undo.before)
    undo.after[key] = overlaid_row_digest(registry, key.first, key.second);
}

std::size_t undo_writes(Registry& registry, const WriteUndo& undo) {
  // Notes are needed only while racing calls on a row are answered; a note a later write's
  // success left unused goes once a row holds this many.
  constexpr std::size_t kNotesPerRow = 64;
  auto bounded = [](auto& notes) {
    while (notes.size() > kNotesPerRow) notes.erase(notes.begin());
  };
  std::size_t written = 0;
  for (const auto& [key, noted] : undo.before) {
    const auto& [table, id] = key;
    auto after = undo.after.find(key);
    if (after == undo.after.end()) continue;
    TakeBackNotes& notes = registry.take_backs[key];
    auto current = overlaid_row(registry, table, id);
    const std::uint64_t now = stamps_of(current);
    // The row to put back: from before every refused write this one lay over.
    std::optional<RegistryRow> before = noted;
    for (std::size_t steps = notes.refused_over.size(); steps > 0; --steps) {
      auto under = notes.refused_over.find(stamps_of(before));
      if (under == notes.refused_over.end()) break;
      auto older = std::move(under->second);
      notes.refused_over.erase(under);
      before = std::move(older);
    }
    // The row as this write left it, or as a later write's take-back put it back.
    bool ours = stamps_of(current) == after->second;
    if (auto restored = notes.restored_as.find(after->second);
        !ours && restored != notes.restored_as.end() && restored->second == now) {
      notes.restored_as.erase(restored);
      ours = true;
    }
    if (!ours) {
      // A later write lies over this one: it stands, and its own take-back, if it comes, puts
      // back the row from before this one.
      notes.refused_over.insert_or_assign(after->second, std::move(before));
      bounded(notes.refused_over);
      drop_unsent_ops_under(registry, key, undo.stamps, now);
      continue;
    }
    const bool was_live = before && !before->deleted;
    const bool is_live = current && !current->deleted;
    if (!was_live) {
      if (!is_live) {
        if (notes.refused_over.empty() && notes.restored_as.empty()) registry.take_backs.erase(key);
        continue;
      }
      delete_rows(registry, {{table, id}});
    } else {
      FieldMap set = before->fields;
      if (current) {
        for (const auto& [field, value] : current->fields)
          if (!set.contains(field)) set.emplace(field, nullptr);
      }
      write_field(registry, table, id, OpKind::Upsert, std::move(set));
    }
    drop_unsent_ops(registry, key, undo.stamps);
    drop_logged_ops(registry, key, undo.stamps);
    ++written;
    if (const std::uint64_t left = stamps_of(before); left != 0) {
      notes.restored_as.insert_or_assign(left, overlaid_row_digest(registry, table, id));
      bounded(notes.restored_as);
    }
    if (notes.refused_over.empty() && notes.restored_as.empty()) registry.take_backs.erase(key);
  }
  return written;
}

std::string hold_sends(Registry& registry) {
  std::string hold =
      "b-" + format_stamp(registry.clock.last_ms, registry.clock.counter, registry.device_id);
  registry.send_holds.insert(hold);
  return hold;
}

void release_sends(Registry& registry, const std::string& hold) {
  if (auto it = registry.send_holds.find(hold); it != registry.send_holds.end())
    registry.send_holds.erase(it);
}

void apply_op_locally(Registry& registry, const RowOp& op) {
  util::ArenaScope scope(rows_arena());
  std::optional<RegistryRow> current;
  if (auto t = registry.tables.find(op.kind); t != registry.tables.end()) {
    if (auto r = t->second.find(op.id); r != t->second.end()) current = *r->second;
  }
  auto result = apply_op_to_row(std::move(current), op);
  if (result.row && result.changed) put_row(registry, std::move(*result.row));
}

}  // namespace rovedizi::registry

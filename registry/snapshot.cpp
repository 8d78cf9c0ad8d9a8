/*
 * Turns a Registry into one JSON text and builds a Registry back from such a text. Saving goes
 * through a SnapshotSource, which copies the scalar state, the queued batches and a handle to each
 * row, so the writer reads nothing from the registry itself. Loading checks the version before the
 * rest, returns an error at the first field that does not read, and fills a new Registry only once
 * the top-level fields have passed. Queued batches are then compacted, which has to come after the
 * clock is restored. The writer and the loader share their key names only by spelling, so a key
 * changed in one must change in the other.
 */
#include <spdlog/spdlog.h>

#include <boost/json/object.hpp>

#include "registry/exchange.h"
#include "util/json_fields.h"
#include "util/json_write.h"

namespace rovedizi::registry {

namespace jf = util::json_fields;
using crdt::DocError;
using util::JsonError;

namespace {

std::size_t op_count(const Registry& registry) {
  std::size_t count = 0;
  for (const auto& batch : registry.pending) count += batch.ops.size();
  return count;
}

std::expected<HlcClock, util::JsonError> read_clock(const boost::json::value& value) {
  auto object = jf::as_object(value, "struct HlcClock");
  if (!object) return std::unexpected(object.error());
  auto ms = jf::req_i64(**object, "last_ms");
  if (!ms) return std::unexpected(util::in_field("clock", ms.error()));
  auto counter = jf::req_u64(**object, "counter");
  if (!counter) return std::unexpected(util::in_field("clock", counter.error()));
  // The cast below would silently drop the high bits: 4294967296 would become 0. The largest
  // counter accepted is 4294967295.
  if (*counter > 0xffffffffu) {
    return std::unexpected(
        util::in_field("clock", util::invalid_value((**object).at("counter"), "a u32")));
  }
  return HlcClock{*ms, static_cast<std::uint32_t>(*counter)};
}

// A required or optional key whose value must fit 32 unsigned bits.
std::expected<std::uint64_t, util::JsonError> u32_at(const boost::json::object& o,
                                                     std::string_view key) {
  auto value = jf::req_u64(o, key);
  if (!value) return value;
  if (*value > 0xffffffffu) return std::unexpected(util::invalid_value(o.at(key), "a u32"));
  return value;
}

// The returned pointer refers into `o`, so it is good only while that object lives. `error` is
// written only when the result is null.
const boost::json::array* find_array(const boost::json::object& o, std::string_view key,
                                     util::JsonError& error) {
  const auto* v = o.if_contains(key);
  if (!v) {
    error = util::missing_field(key);
    return nullptr;
  }
  if (!v->is_array()) {
    error = util::in_field(key, util::invalid_type(*v, "a sequence"));
    return nullptr;
  }
  return &v->get_array();
}

}  // namespace

SnapshotSource snapshot_source(const Registry& registry) {
  // The initializers are positional and must follow the member order of SnapshotSource; the empty
  // braces are the rows, filled below.
  SnapshotSource source{registry.device_id, registry.server_seq,   registry.gc_floor,
                        registry.clock,     registry.local_writes, {},
                        registry.pending};
  // Counting across the tables first lets the vector allocate once.
  std::size_t rows = 0;
  for (const auto& [table, stored] : registry.tables) rows += stored.size();
  source.rows.reserve(rows);
  for (const auto& [table, stored] : registry.tables) {
    for (const auto& [id, row] : stored) source.rows.push_back(row);
  }
  return source;
}

// Keys and punctuation are literal text, while the device id goes through the JSON string writer
// because it may need escaping. Writing resyncEpoch as 1 is what makes load_snapshot keep
// serverSeq.
std::string write_snapshot(const SnapshotSource& source) {
  std::string out;
  out += "{\"v\":1,\"resyncEpoch\":1,\"deviceId\":";
  util::json_append_string(out, source.device_id);
  out += ",\"serverSeq\":" + std::to_string(source.server_seq);
  out += ",\"gcFloor\":" + std::to_string(source.gc_floor);
  out += ",\"clock\":{\"last_ms\":" + std::to_string(source.clock.last_ms) +
         ",\"counter\":" + std::to_string(source.clock.counter) + "}";
  out += source.local_writes ? ",\"localWrites\":true" : ",\"localWrites\":false";
  out += ",\"rows\":[";
  for (std::size_t i = 0; i < source.rows.size(); ++i) {
    if (i) out.push_back(',');
    append_row_json(out, *source.rows[i]);
  }
  out += "],\"pending\":[";
  for (std::size_t i = 0; i < source.pending.size(); ++i) {
    if (i) out.push_back(',');
    append_batch_json(out, source.pending[i]);
  }
  out += "]}";
  return out;
}

std::string write_snapshot(const Registry& registry) {
  return write_snapshot(snapshot_source(registry));
}

// The registry takes its identity from the `device_id` argument. The stored deviceId has to be
// present as a string, but its value is not used.
std::expected<Registry, crdt::DocError> load_snapshot(std::string_view bytes,
                                                      std::string_view device_id) {
  auto parsed = jf::parse_stored_text(bytes);
  if (!parsed) return std::unexpected(crdt::DocError::json(parsed.error()));
  auto object = jf::as_object(*parsed, "struct PersistedState");
  if (!object) return std::unexpected(crdt::DocError::json(object.error()));
  // `o` refers into the document held by `parsed`, as do the array pointers found later, so
  // `parsed` must stay alive until the rows and batches are read.
  const boost::json::object& o = **object;

  // The version comes first: another version's snapshot may have another shape, and reading
  // it as this one's would call it damaged.
  auto version = u32_at(o, "v");
  if (!version) return std::unexpected(crdt::DocError::json(version.error()));
  if (*version != 1) {
    return std::unexpected(
        crdt::DocError::schema("unknown registry snapshot version " + std::to_string(*version)));
  }
  // A snapshot without the key counts as epoch 0, which decides below whether its serverSeq is
  // kept.
  std::uint64_t epoch = 0;
  if (o.contains("resyncEpoch")) {
    auto value = u32_at(o, "resyncEpoch");
    if (!value) return std::unexpected(crdt::DocError::json(value.error()));
    epoch = *value;
  }
  auto device = jf::req_string(o, "deviceId");
  if (!device) return std::unexpected(crdt::DocError::json(device.error()));
  auto server_seq = jf::req_u64(o, "serverSeq");
  if (!server_seq) return std::unexpected(crdt::DocError::json(server_seq.error()));
  auto gc_floor = jf::req_u64(o, "gcFloor");
  if (!gc_floor) return std::unexpected(crdt::DocError::json(gc_floor.error()));
  const auto* clock_value = o.if_contains("clock");
  if (!clock_value) return std::unexpected(crdt::DocError::json(util::missing_field("clock")));
  auto clock = read_clock(*clock_value);
  if (!clock) return std::unexpected(crdt::DocError::json(clock.error()));
  auto local_writes = jf::bool_or(o, "localWrites", false);
  if (!local_writes) return std::unexpected(crdt::DocError::json(local_writes.error()));

  util::JsonError error;
  const auto* rows = find_array(o, "rows", error);
  if (!rows) return std::unexpected(crdt::DocError::json(error));
  const auto* pending = find_array(o, "pending", error);
  if (!pending) return std::unexpected(crdt::DocError::json(error));

  Registry registry{std::string(device_id)};
  for (const auto& element : *rows) {
    auto row = read_row(element);
    if (!row) return std::unexpected(crdt::DocError::json(util::in_field("rows", row.error())));
    put_row(registry, std::move(*row));
  }
  for (const auto& element : *pending) {
    auto batch = read_batch(element);
    if (!batch)
      return std::unexpected(crdt::DocError::json(util::in_field("pending", batch.error())));
    // A batch saved while in flight comes back as unsent. Compaction leaves alone everything up to
    // the last in-flight batch, so clearing the flag opens the whole queue to it.
    batch->in_flight = false;
    registry.pending.push_back(std::move(*batch));
  }
  // Set after the rows are put, so the stored clock stands whatever put_row does to it, and before
  // compaction, which draws new batch ids from this clock.
  registry.clock = *clock;
  // With serverSeq 42, a text with resyncEpoch 1 loads as 42, and one with no epoch or epoch 0
  // loads as 0.
  registry.server_seq = epoch != 0 ? *server_seq : 0;
  registry.gc_floor = *gc_floor;
  registry.local_writes = *local_writes;

  // Taken now because compaction rewrites the queue; the log line needs both counts.
  std::size_t before = op_count(registry);
  if (compact_pending_batches(registry) > 0) {
    spdlog::info("registry: compacted queued writes on load before={} after={} batches={}", before,
                 op_count(registry), registry.pending.size());
  }
  // Compaction that merges something raises the revision, so the reset comes last and a loaded
  // registry starts at 0 either way.
  registry.revision = 0;
  return registry;
}

}  // namespace rovedizi::registry

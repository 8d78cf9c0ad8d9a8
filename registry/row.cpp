/*
 * Turns rows, queued ops and batches into compact JSON text and builds them back from parsed JSON
 * values. The writers append to a string the caller owns and nest: a batch writes its ops and an
 * op writes its maps, all into one buffer. The readers mirror that nesting and stop at the first
 * bad member, returning its error with the enclosing key added, so a half-filled record never
 * reaches the caller. Both directions share one word table for the op kind.
 */
#include "registry/row.h"

#include <array>
#include <iterator>
#include <vector>

#include <boost/json/object.hpp>

#include "util/json_fields.h"
#include "util/json_write.h"

namespace rovedizi::registry {

namespace jf = util::json_fields;
using util::JsonError;

namespace {

// The position of each word is the numeric value of its OpKind: "upsert" is 0, "update" 1,
// "delete" 2. op_word indexes with the enum and read_op casts the index back, so reordering either
// list alone would silently swap operations.
constexpr std::array<std::string_view, 3> kOpWords = {"upsert", "update", "delete"};

void append_key(std::string& out, std::string_view key) {
  util::json_append_string(out, key);
  out.push_back(':');
}

// Walks the map in its sorted order, so the text doesn't depend on the order in which fields were
// set: b=1 then a=2 gives {"a":2,"b":1}. An empty map gives {}.
void append_fields(std::string& out, const FieldMap& fields) {
  out.push_back('{');
  bool first = true;
  for (const auto& [name, value] : fields) {
    if (!first) out.push_back(',');
    first = false;
    append_key(out, name);
    util::json_append(out, value);
  }
  out.push_back('}');
}

void append_clocks(std::string& out, const ClockMap& clocks) {
  out.push_back('{');
  bool first = true;
  for (const auto& [name, stamp] : clocks) {
    if (!first) out.push_back(',');
    first = false;
    append_key(out, name);
    util::json_append_string(out, stamp);
  }
  out.push_back('}');
}

std::expected<FieldMap, util::JsonError> read_field_map(const boost::json::value& v) {
  auto object = jf::as_object(v, "a map");
  if (!object) return std::unexpected(object.error());
  // Built at once from the members: a row written by this system lists its fields in order,
  // and any other order is sorted once instead of shifting the array at each insert.
  std::vector<FieldMap::value_type> members;
  members.reserve((*object)->size());
  for (const auto& member : **object) members.emplace_back(member.key(), member.value());
  // The range constructor sorts the pairs by name. Moving them out of the vector avoids a second
  // copy of each name and value.
  return FieldMap(std::make_move_iterator(members.begin()), std::make_move_iterator(members.end()));
}

std::expected<ClockMap, util::JsonError> read_clock_map(const boost::json::value& v) {
  auto object = jf::as_object(v, "a map");
  if (!object) return std::unexpected(object.error());
  std::vector<ClockMap::value_type> members;
  members.reserve((*object)->size());
  for (const auto& member : **object) {
    if (!member.value().is_string()) {
      return std::unexpected(
          util::in_field(member.key(), util::invalid_type(member.value(), "a string")));
    }
    // The fields one write stamped stand side by side with one stamp: they share its text.
    const std::string_view text = member.value().get_string();
    // Only the previous member is compared, in input order and before the sort, so sharing covers
    // runs of equal stamps. Stamps t1, t1, t2, t1 make three texts: the second member shares the
    // first's, while the last gets its own. The emptiness test must come first, since back() needs
    // an element.
    if (!members.empty() && members.back().second == text) {
      members.emplace_back(member.key(), members.back().second);
    } else {
      members.emplace_back(member.key(), std::string(text));
    }
  }
  return ClockMap(std::make_move_iterator(members.begin()), std::make_move_iterator(members.end()));
}

// Passes a success through unchanged and adds the key to an error, so nested readers need not know
// which member they were called for.
template <class T>
std::expected<T, util::JsonError> under(std::string_view key,
                                        std::expected<T, util::JsonError> result) {
  if (!result) return std::unexpected(util::in_field(key, std::move(result.error())));
  return result;
}

}  // namespace

// The op must be one of the three enumerators, as the index isn't checked. The view points into
// the constant table and stays valid for the whole run.
std::string_view op_word(OpKind op) {
  return kOpWords[static_cast<std::size_t>(op)];
}

void append_row_json(std::string& out, const RegistryRow& row) {
  out += "{\"kind\":";
  util::json_append_string(out, row.kind);
  out += ",\"id\":";
  util::json_append_string(out, row.id);
  out += ",\"seq\":";
  out += std::to_string(row.seq);
  out += row.deleted ? ",\"deleted\":true" : ",\"deleted\":false";
  // The key is left out when there is no value, rather than written as null.
  if (row.del_hlc) {
    out += ",\"delHlc\":";
    util::json_append_string(out, *row.del_hlc);
  }
  out += ",\"fields\":";
  append_fields(out, row.fields);
  // Written independently of the fields, so the stamp of a cleared field survives even though no
  // value goes with it.
  out += ",\"clocks\":";
  append_clocks(out, row.clocks);
  out.push_back('}');
}

void append_op_json(std::string& out, const RowOp& op) {
  out += "{\"kind\":";
  util::json_append_string(out, op.kind);
  out += ",\"id\":";
  util::json_append_string(out, op.id);
  out += ",\"op\":";
  util::json_append_string(out, op_word(op.op));
  // An absent map and an empty one stay distinct in the text: the first omits the key, the second
  // writes "set":{}.
  if (op.set) {
    out += ",\"set\":";
    append_fields(out, *op.set);
  }
  out += ",\"hlc\":";
  util::json_append_string(out, op.hlc);
  if (op.clocks) {
    out += ",\"clocks\":";
    append_clocks(out, *op.clocks);
  }
  out.push_back('}');
}

std::string op_to_json(const RowOp& op) {
  std::string out;
  append_op_json(out, op);
  return out;
}

void append_batch_json(std::string& out, const PendingBatch& batch) {
  out += "{\"batch\":";
  util::json_append_string(out, batch.batch);
  out += ",\"ops\":[";
  for (std::size_t i = 0; i < batch.ops.size(); ++i) {
    if (i) out.push_back(',');
    append_op_json(out, batch.ops[i]);
  }
  out += "]}";
}

std::expected<RegistryRow, util::JsonError> read_row(const boost::json::value& value) {
  auto object = jf::as_object(value, "struct RegistryRow");
  if (!object) return std::unexpected(object.error());
  const boost::json::object& o = **object;
  RegistryRow row;
  auto kind = jf::req_string(o, "kind");
  if (!kind) return std::unexpected(kind.error());
  row.kind = std::move(*kind);
  auto id = jf::req_string(o, "id");
  if (!id) return std::unexpected(id.error());
  row.id = std::move(*id);
  // A row without this key keeps the default 0, the value that means no server copy yet; a key
  // that is present must hold a valid number.
  if (o.contains("seq")) {
    auto seq = under("seq", jf::req_u64(o, "seq"));
    if (!seq) return std::unexpected(seq.error());
    row.seq = *seq;
  }
  auto deleted = under("deleted", jf::bool_or(o, "deleted", false));
  if (!deleted) return std::unexpected(deleted.error());
  row.deleted = *deleted;
  auto del_hlc = under("delHlc", jf::opt_string(o, "delHlc"));
  if (!del_hlc) return std::unexpected(del_hlc.error());
  row.del_hlc = std::move(*del_hlc);
  // A missing key leaves the map empty. A key holding null is still found here, so it goes to the
  // map reader instead of counting as missing.
  if (const auto* fields = o.if_contains("fields")) {
    auto map = under("fields", read_field_map(*fields));
    if (!map) return std::unexpected(map.error());
    row.fields = std::move(*map);
  }
  if (const auto* clocks = o.if_contains("clocks")) {
    auto map = under("clocks", read_clock_map(*clocks));
    if (!map) return std::unexpected(map.error());
    row.clocks = std::move(*map);
  }
  return row;
}

std::expected<RowOp, util::JsonError> read_op(const boost::json::value& value) {
  auto object = jf::as_object(value, "struct RowOp");
  if (!object) return std::unexpected(object.error());
  const boost::json::object& o = **object;
  RowOp op;
  auto kind = jf::req_string(o, "kind");
  if (!kind) return std::unexpected(kind.error());
  op.kind = std::move(*kind);
  auto id = jf::req_string(o, "id");
  if (!id) return std::unexpected(id.error());
  op.id = std::move(*id);
  const auto* word = o.if_contains("op");
  if (!word) return std::unexpected(util::missing_field("op"));
  auto index = under("op", jf::read_word(*word, kOpWords));
  if (!index) return std::unexpected(index.error());
  // The index comes from a match in the word table, so "delete" yields 2 and becomes
  // OpKind::Delete.
  op.op = static_cast<OpKind>(*index);
  if (const auto* set = jf::find(o, "set")) {
    auto map = under("set", read_field_map(*set));
    if (!map) return std::unexpected(map.error());
    op.set = std::move(*map);
  }
  auto hlc = jf::req_string(o, "hlc");
  if (!hlc) return std::unexpected(hlc.error());
  op.hlc = std::move(*hlc);
  if (const auto* clocks = jf::find(o, "clocks")) {
    auto map = under("clocks", read_clock_map(*clocks));
    if (!map) return std::unexpected(map.error());
    op.clocks = std::move(*map);
  }
  return op;
}

std::expected<PendingBatch, util::JsonError> read_batch(const boost::json::value& value) {
  auto object = jf::as_object(value, "struct PendingBatch");
  if (!object) return std::unexpected(object.error());
  const boost::json::object& o = **object;
  PendingBatch batch;
  auto id = jf::req_string(o, "batch");
  if (!id) return std::unexpected(id.error());
  batch.batch = std::move(*id);
  const auto* ops = o.if_contains("ops");
  if (!ops) return std::unexpected(util::missing_field("ops"));
  if (!ops->is_array())
    return std::unexpected(util::in_field("ops", util::invalid_type(*ops, "a sequence")));
  // Ops keep their array order, and one bad op rejects the whole batch. An empty array is accepted
  // and gives a batch with no ops.
  for (const auto& element : ops->get_array()) {
    auto op = under("ops", read_op(element));
    if (!op) return std::unexpected(op.error());
    batch.ops.push_back(std::move(*op));
  }
  // append_batch_json leaves this key out, so a batch that was in flight when written reads back
  // as not in flight.
  auto in_flight = under("inFlight", jf::bool_or(o, "inFlight", false));
  if (!in_flight) return std::unexpected(in_flight.error());
  batch.in_flight = *in_flight;
  return batch;
}

}  // namespace rovedizi::registry

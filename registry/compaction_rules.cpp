// The pairwise rules of queued-write compaction.

#include "registry/compaction_rules.h"

#include <algorithm>
#include <map>
#include <utility>

#include <boost/json/value.hpp>

namespace rovedizi::registry {

namespace {

constexpr std::size_t kMaxMergedOpBytes = 16384;

// A field missing from `clocks` carries the operation's own stamp. merge_ops relies on this when
// it leaves such fields out of the merged clocks.
const std::string& stamp_of(const RowOp& op, const std::string& field) {
  if (op.clocks) {
    if (auto it = op.clocks->find(field); it != op.clocks->end()) return it->second;
  }
  return op.hlc;
}

}  // namespace

bool is_structural_chat(const RowOp& op) {
  if (op.kind != "chats") return false;
  if (op.op != OpKind::Update) return true;
  if (!op.set) return false;
  return op.set->contains("title") || op.set->contains("archived") ||
         op.set->contains("parentChatId");
}

namespace {

// Absent on both sides counts as equal and absent on one side as different, so an update that
// omits "status" differs from a write that set it.
bool field_differs(const RowOp& a, const RowOp& b, const std::string& field) {
  const boost::json::value* va = nullptr;
  const boost::json::value* vb = nullptr;
  if (a.set) {
    if (auto it = a.set->find(field); it != a.set->end()) va = &it->second;
  }
  if (b.set) {
    if (auto it = b.set->find(field); it != b.set->end()) vb = &it->second;
  }
  if (!va || !vb) return (va == nullptr) != (vb == nullptr);
  // Integers and doubles are different kinds even when their values agree.
  if (va->is_double() != vb->is_double()) return true;
  return *va != *vb;
}

// Whether every field of P's set is in C's set with a greater stamp.
bool covers(const RowOp& c, const RowOp& p) {
  if (!p.set) return true;
  if (!c.set) return p.set->empty();
  for (const auto& [field, value] : *p.set) {
    if (!c.set->contains(field)) return false;
    // An equal stamp does not cover, because merge_ops lets C's value replace P's only when its
    // stamp is greater.
    if (!(stamp_of(c, field) > stamp_of(p, field))) return false;
  }
  return true;
}

}  // namespace

bool is_session_transition(const RowOp* earlier, const RowOp& c) {
  if (!earlier) return true;
  return earlier->op == OpKind::Delete || field_differs(*earlier, c, "status") ||
         field_differs(*earlier, c, "lastCompletedTurn");
}

std::optional<RowOp> merge_ops(const RowOp& p, const RowOp& c) {
  if (p.op == OpKind::Delete || c.op == OpKind::Delete) return std::nullopt;
  OpKind op;
  std::string hlc;
  if (c.op == OpKind::Upsert) {
    if (p.op == OpKind::Upsert) {
      // With C newer, {a, b} followed by {a} stays apart: the merged upsert would otherwise carry
      // a b that C left out. With C not newer, P need not be covered and the merged upsert takes
      // P's stamp.
      if (c.hlc > p.hlc && !covers(c, p)) return std::nullopt;
      hlc = std::max(c.hlc, p.hlc);
    } else {
      if (!covers(c, p)) return std::nullopt;
      hlc = c.hlc;
    }
    op = OpKind::Upsert;
  } else {
    // An update adds to P, so the result keeps P's kind and stamp. For updates {a} at stamp 1 and
    // {b} at stamp 2 it is stamped 1, with a clock of 2 for b alone.
    op = p.op;
    hlc = p.hlc;
  }

  std::map<std::string, std::pair<boost::json::value, std::string>> collected;
  if (p.set) {
    for (const auto& [field, value] : *p.set) collected[field] = {value, stamp_of(p, field)};
  }
  if (c.set) {
    for (const auto& [field, value] : *c.set) {
      const std::string& stamp = stamp_of(c, field);
      auto it = collected.find(field);
      if (it == collected.end()) {
        collected.emplace(field, std::make_pair(value, stamp));
      } else if (stamp > it->second.second) {
        it->second = {value, stamp};
      }
    }
  }

  RowOp merged;
  merged.op = op;
  merged.kind = p.kind;
  merged.id = p.id;
  merged.hlc = std::move(hlc);
  // The set is present even when neither side named a field.
  merged.set.emplace();
  ClockMap clocks;
  for (auto& [field, entry] : collected) {
    if (entry.second != merged.hlc) clocks.emplace(field, entry.second);
    merged.set->emplace(field, std::move(entry.first));
  }
  if (!clocks.empty()) merged.clocks = std::move(clocks);
  // The limit applies to the JSON text of the whole operation, not to its values alone, and a text
  // of exactly the limit still merges.
  if (op_to_json(merged).size() > kMaxMergedOpBytes) return std::nullopt;
  return merged;
}

}  // namespace rovedizi::registry

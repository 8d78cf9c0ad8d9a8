// Queued-write compaction: successive single-operation batches of one row in the unsent tail
// of the queue merge into one operation, except where a merge would hide a session's status
// transition or reorder a chat's structural change against its session row.

#include <map>
#include <optional>
#include <utility>
#include <vector>

#include "doc/registry/registry.h"

namespace rovedizi::registry {

namespace {

// Measured on the JSON text of the merged operation; at exactly 16384 bytes a merge still goes
// through, above that the two stay separate.
constexpr std::size_t kMaxMergedOpBytes = 16384;

struct Position {
  std::size_t batch = 0;
  std::size_t op = 0;
  auto operator<=>(const Position&) const = default;
};

struct Latest {
  Position position;
  bool transition = false;
};

// A field without a clock of its own carries the operation's stamp. The reference points into
// `op`, so it lasts no longer than `op` does.
const std::string& stamp_of(const RowOp& op, const std::string& field) {
  if (op.clocks) {
    if (auto it = op.clocks->find(field); it != op.clocks->end()) return it->second;
  }
  return op.hlc;
}

// Any chat operation other than an update counts, as does an update that sets one of the three
// fields below.
bool is_structural_chat(const RowOp& op) {
  if (op.kind != "chats") return false;
  if (op.op != OpKind::Update) return true;
  if (!op.set) return false;
  return op.set->contains("title") || op.set->contains("archived") ||
         op.set->contains("parentChatId");
}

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
    if (!(stamp_of(c, field) > stamp_of(p, field))) return false;
  }
  return true;
}

// Folds P, the earlier operation, and C into a new one, leaving both as they were; an empty result
// means they must stay separate. When C is an update, P's kind and stamp are kept, so updates P at
// "1" setting `a` and C at "2" setting `b` give stamp "1" with a clock "2" for `b`.
std::optional<RowOp> merge(const RowOp& p, const RowOp& c) {
  if (p.op == OpKind::Delete || c.op == OpKind::Delete) return std::nullopt;
  OpKind op;
  std::string hlc;
  if (c.op == OpKind::Upsert) {
    if (p.op == OpKind::Upsert) {
      // A newer upsert may absorb P only if it restates each of P's fields with a later stamp.
      // Otherwise, when C is not newer, the field stamps decide below and the higher operation
      // stamp is kept.
      if (c.hlc > p.hlc && !covers(c, p)) return std::nullopt;
      hlc = std::max(c.hlc, p.hlc);
    } else {
      if (!covers(c, p)) return std::nullopt;
      hlc = c.hlc;
    }
    op = OpKind::Upsert;
  } else {
    op = p.op;
    hlc = p.hlc;
  }

  std::map<std::string, std::pair<boost::json::value, std::string>> collected;
  if (p.set) {
    for (const auto& [field, value] : *p.set) collected[field] = {value, stamp_of(p, field)};
  }
  if (c.set) {
    for (const auto& [field, value] : *c.set) {
      // The greater stamp wins a field, and on a tie P's value stays.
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
  merged.set.emplace();
  ClockMap clocks;
  for (auto& [field, entry] : collected) {
    if (entry.second != merged.hlc) clocks.emplace(field, entry.second);
    merged.set->emplace(field, std::move(entry.first));
  }
  if (!clocks.empty()) merged.clocks = std::move(clocks);
  if (op_to_json(merged).size() > kMaxMergedOpBytes) return std::nullopt;
  return merged;
}

}  // namespace

std::size_t compact_pending_batches(Registry& registry) {
  std::size_t tail_start = 0;
  // Batches up to the last one in flight stay untouched: with only the second of four in flight,
  // `tail_start` is 2.
  for (std::size_t i = registry.pending.size(); i > 0; --i) {
    if (registry.pending[i - 1].in_flight) {
      tail_start = i;
      break;
    }
  }
  if (registry.pending.size() - tail_start < 2) return 0;

  std::vector<PendingBatch> tail(
      std::make_move_iterator(registry.pending.begin() + static_cast<std::ptrdiff_t>(tail_start)),
      std::make_move_iterator(registry.pending.end()));
  registry.pending.resize(tail_start);

  // An emptied slot marks an operation merged into a later one, so positions stay valid
  // throughout. Moving the operations out leaves `ops` at its original size, which the
  // single-operation test below relies on.
  std::vector<std::vector<std::optional<RowOp>>> slots(tail.size());
  std::vector<bool> touched(tail.size(), false);
  for (std::size_t b = 0; b < tail.size(); ++b) {
    slots[b].reserve(tail[b].ops.size());
    for (auto& op : tail[b].ops) slots[b].emplace_back(std::move(op));
  }

  std::map<std::pair<std::string, std::string>, Latest> latest;
  std::map<std::string, Position> structural;
  std::size_t merges = 0;

  for (std::size_t b = 0; b < slots.size(); ++b) {
    for (std::size_t i = 0; i < slots[b].size(); ++i) {
      if (!slots[b][i]) continue;
      Position here{b, i};
      auto key = std::make_pair(slots[b][i]->kind, slots[b][i]->id);

      const Latest* earlier = nullptr;
      if (auto it = latest.find(key); it != latest.end()) {
        if (slots[it->second.position.batch][it->second.position.op]) earlier = &it->second;
      }
      const RowOp& c = *slots[b][i];
      bool transition = false;
      if (c.kind == "sessions") {
        if (!earlier) {
          // The first session operation of a row in the tail counts as a transition, as there is
          // nothing to compare it with. Three alike, each in its own batch, can thus shrink to
          // two: the second may not absorb the first, but the third may absorb the second.
          transition = true;
        } else {
          const RowOp& p = *slots[earlier->position.batch][earlier->position.op];
          transition = p.op == OpKind::Delete || field_differs(p, c, "status") ||
                       field_differs(p, c, "lastCompletedTurn");
        }
      }

      if (earlier) {
        Position there = earlier->position;
        const RowOp& p = *slots[there.batch][there.op];
        bool allowed = true;
        if (c.kind == "sessions") {
          allowed = !transition && !earlier->transition;
          if (allowed) {
            // A merge moves the earlier write to C's place, so it would jump over a structural
            // chat change lying between the two.
            if (auto s = structural.find(c.id); s != structural.end()) allowed = s->second < there;
          }
        } else if (c.kind == "chats" && is_structural_chat(p)) {
          if (auto s = latest.find({"sessions", c.id}); s != latest.end()) {
            // Here the structural change is what moves later, so the session's last operation must
            // come before it, or their order would flip.
            allowed = s->second.position < there;
          }
        }
        if (allowed && tail[there.batch].ops.size() == 1 && tail[b].ops.size() == 1) {
          if (auto merged = merge(p, c)) {
            slots[there.batch][there.op].reset();
            slots[b][i] = std::move(*merged);
            touched[b] = true;
            ++merges;
          }
        }
      }

      const RowOp& now = *slots[b][i];
      // Uses the merged operation if there was one, so neither map keeps pointing at the slot it
      // emptied.
      if (is_structural_chat(now)) structural[now.id] = here;
      latest[key] = Latest{here, transition};
    }
  }

  // Without a merge each slot is still filled, and the queue goes back in its old order with the
  // same batch names and revision.
  if (merges == 0) {
    for (std::size_t b = 0; b < tail.size(); ++b) {
      tail[b].ops.clear();
      for (auto& op : slots[b]) tail[b].ops.push_back(std::move(*op));
      tail[b].in_flight = false;
      registry.pending.push_back(std::move(tail[b]));
    }
    return 0;
  }

  for (std::size_t b = 0; b < tail.size(); ++b) {
    tail[b].ops.clear();
    for (auto& op : slots[b]) {
      if (op) tail[b].ops.push_back(std::move(*op));
    }
    if (tail[b].ops.empty()) continue;
    if (touched[b]) tail[b].batch = "b-" + next_hlc(registry);
    tail[b].in_flight = false;
    registry.pending.push_back(std::move(tail[b]));
  }
  registry.revision += 1;
  return merges;
}

}  // namespace rovedizi::registry

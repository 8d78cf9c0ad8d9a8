/*
 * Takes the batches after the last in-flight one out of the queue, walks their operations in
 * order, and merges each with the newest earlier operation on the same row where the ordering
 * rules allow. The merged operation takes the later position and the earlier slot is emptied. The
 * queue is then rebuilt without the batches left empty. Three single-operation batches on one row
 * that all merge leave only the third, with one new batch id and a result of 2.
 */
#pragma once

// The straightforward form of queued-write compaction: one full pass over the queue's unsent
// tail on every call. Tests hold the indexed form in compaction.cpp to exactly this result.

#include <cstddef>
#include <iterator>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "registry/compaction_rules.h"
#include "registry/registry.h"

namespace rovedizi::registry::testing {

inline std::size_t reference_compact_pending_batches(Registry& registry) {
  // Positions here count batches by their index in the tail.
  using Position = OpPosition;
  struct Latest {
    Position position;
    bool transition = false;
  };

  // In-flight flags of true, false, true, false, false give a tail start of 3 and a tail of two
  // batches.
  std::size_t tail_start = 0;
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

  // Optional slots let a merge remove an operation without shifting the others, so recorded
  // positions stay valid.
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
        transition = is_session_transition(
            earlier ? &*slots[earlier->position.batch][earlier->position.op] : nullptr, c);
      }

      if (earlier) {
        Position there = earlier->position;
        const RowOp& p = *slots[there.batch][there.op];
        bool allowed = true;
        if (c.kind == "sessions") {
          // Merging moves the earlier write forward to `here`. With the session write at batch 0,
          // a structural chat write of the same id at 1 and this one at 2, the move would cross
          // the chat write, so it is refused.
          allowed = !transition && !earlier->transition;
          if (allowed) {
            if (auto s = structural.find(c.id); s != structural.end()) allowed = s->second < there;
          }
        } else if (c.kind == "chats" && is_structural_chat(p)) {
          // The mirror case: a structural chat write may not move past a session write of the same
          // id.
          if (auto s = latest.find({"sessions", c.id}); s != latest.end()) {
            allowed = s->second.position < there;
          }
        }
        // Batches holding several operations are left whole.
        if (allowed && tail[there.batch].ops.size() == 1 && tail[b].ops.size() == 1) {
          if (auto merged = merge_ops(p, c)) {
            // `p` refers into this slot and must not be read after the reset.
            slots[there.batch][there.op].reset();
            slots[b][i] = std::move(*merged);
            touched[b] = true;
            ++merges;
          }
        }
      }

      const RowOp& now = *slots[b][i];
      if (is_structural_chat(now)) structural[now.id] = here;
      latest[key] = Latest{here, transition};
    }
  }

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
    // Only surviving batches whose content changed draw an id, in queue order; another order or an
    // extra draw would give different ids.
    if (touched[b]) tail[b].batch = "b-" + next_hlc(registry);
    tail[b].in_flight = false;
    registry.pending.push_back(std::move(tail[b]));
  }
  registry.revision += 1;
  return merges;
}

}  // namespace rovedizi::registry::testing

// Queued-write compaction: successive single-operation batches of one row in the unsent tail
// of the queue merge into one operation, except where a merge would hide a session's status
// transition or reorder a chat's structural change against its session row.
//
// The run starts from the index the previous run left (see compaction_index.h) and walks
// only the batches queued since, so queuing many writes while nothing is sent stays linear.
// It walks the whole tail when the index is stale or the queue changed in any other way.

#include <algorithm>
#include <cstddef>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "registry/compaction_rules.h"
#include "registry/registry.h"
#include "util/heap_arena.h"

namespace rovedizi::registry {

namespace {

// The index of the first batch after the last one in flight.
std::size_t find_tail_start(const std::vector<PendingBatch>& pending) {
  for (std::size_t i = pending.size(); i > 0; --i) {
    if (pending[i - 1].in_flight) return i;
  }
  return 0;
}

// Whether `pending` is the tail the index describes with batches appended, none in flight.
bool index_matches(const CompactionIndex& ix, const std::vector<PendingBatch>& pending) {
  const std::size_t known = ix.serials.size();
  if (!ix.valid || known == 0 || pending.size() < ix.tail_start + known) return false;
  if (ix.tail_start > 0 && !pending[ix.tail_start - 1].in_flight) return false;
  if (pending[ix.tail_start].batch != ix.first_batch) return false;
  const PendingBatch& last = pending[ix.tail_start + known - 1];
  if (last.batch != ix.last_batch || last.in_flight) return false;
  for (std::size_t i = ix.tail_start + known; i < pending.size(); ++i) {
    if (pending[i].in_flight) return false;
  }
  return true;
}

void close_index(CompactionIndex& ix, const std::vector<PendingBatch>& pending, bool stale) {
  ix.valid = !stale && !ix.serials.empty();
  if (!ix.valid) return;
  ix.first_batch = pending[ix.tail_start].batch;
  ix.last_batch = pending.back().batch;
}

}  // namespace

std::size_t compact_pending_batches(Registry& registry) {
  util::ArenaScope scope(rows_arena());
  std::vector<PendingBatch>& pending = registry.pending;
  CompactionIndex& ix = registry.compaction;
  std::size_t known = 0;
  if (index_matches(ix, pending)) {
    known = ix.serials.size();
  } else {
    CompactionIndex fresh;
    fresh.next_serial = ix.next_serial;
    fresh.tail_start = find_tail_start(pending);
    ix = std::move(fresh);
  }
  const std::size_t tail_start = ix.tail_start;
  if (pending.size() - tail_start < 2) return 0;

  for (std::size_t b = tail_start + known; b < pending.size(); ++b) {
    ix.serials.push_back(ix.next_serial++);
  }
  auto batch_index = [&](std::uint64_t serial) {
    auto it = std::lower_bound(ix.serials.begin(), ix.serials.end(), serial);
    return tail_start + static_cast<std::size_t>(it - ix.serials.begin());
  };

  std::vector<std::size_t> touched;
  bool emptied = false;
  bool stale = false;
  std::size_t merges = 0;

  for (std::size_t b = tail_start + known; b < pending.size(); ++b) {
    const std::uint64_t serial = ix.serials[b - tail_start];
    for (std::size_t i = 0; i < pending[b].ops.size(); ++i) {
      const OpPosition here{serial, i};
      RowOp& c = pending[b].ops[i];
      auto key = std::make_pair(c.kind, c.id);

      auto found = ix.latest.find(key);
      RowOp* p = nullptr;
      std::size_t p_batch = 0;
      if (found != ix.latest.end()) {
        p_batch = batch_index(found->second.position.batch);
        auto& ops = pending[p_batch].ops;
        if (found->second.position.op < ops.size()) p = &ops[found->second.position.op];
      }
      const bool transition = c.kind == "sessions" && is_session_transition(p, c);

      bool earlier_may_merge = false;
      if (p) {
        const LatestRowOp& earlier = found->second;
        const OpPosition there = earlier.position;
        bool allowed = true;
        if (c.kind == "sessions") {
          allowed = !transition && !earlier.transition;
          if (allowed) {
            if (auto s = ix.structural.find(c.id);
                s != ix.structural.end() && !(s->second < there)) {
              allowed = false;
              ix.deniers.insert(s->second);
            }
          }
        } else if (c.kind == "chats" && is_structural_chat(*p)) {
          if (auto s = ix.latest.find({"sessions", c.id});
              s != ix.latest.end() && !(s->second.position < there)) {
            allowed = false;
            ix.deniers.insert(s->second.position);
          }
        }
        std::optional<RowOp> merged;
        if (allowed && pending[p_batch].ops.size() == 1 && pending[b].ops.size() == 1) {
          merged = merge_ops(*p, c);
        }
        if (merged) {
          // A later run sees the merged operation beside the row's operation before P, or
          // without P holding back a neighbour: it may decide differently, so it starts over.
          if (earlier.earlier_may_merge || ix.deniers.contains(there)) stale = true;
          earlier_may_merge = earlier.earlier_may_merge;
          pending[p_batch].ops.clear();
          emptied = true;
          c = std::move(*merged);
          if (touched.empty() || touched.back() != b) touched.push_back(b);
          ++merges;
        } else {
          earlier_may_merge = pending[p_batch].ops.size() == 1 && p->op != OpKind::Delete &&
                              (c.kind != "sessions" || !earlier.transition);
        }
      }

      if (is_structural_chat(c)) ix.structural[c.id] = here;
      ix.latest[key] = LatestRowOp{here, transition, earlier_may_merge};
    }
  }

  if (merges == 0) {
    close_index(ix, pending, stale);
    return 0;
  }

  for (std::size_t b : touched) {
    if (!pending[b].ops.empty()) pending[b].batch = "b-" + next_hlc(registry);
  }
  if (emptied) {
    std::size_t out = tail_start;
    for (std::size_t b = tail_start; b < pending.size(); ++b) {
      if (pending[b].ops.empty()) continue;
      if (out != b) {
        pending[out] = std::move(pending[b]);
        ix.serials[out - tail_start] = ix.serials[b - tail_start];
      }
      ++out;
    }
    pending.resize(out);
    ix.serials.resize(out - tail_start);
  }
  registry.revision += 1;
  close_index(ix, pending, stale);
  return merges;
}

}  // namespace rovedizi::registry

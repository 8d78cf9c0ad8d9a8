#pragma once

// What one compaction run knows at its end about the queue's unsent tail, kept so that the
// next run can start from it and walk only the batches queued since.
//
// A run over a tail it has already compacted makes no merges and ends in the same index,
// except where a merge made a predecessor the later run would see differently; the run marks
// the index stale in those cases and the next run walks the whole tail again.

#include <compare>
#include <cstddef>
#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <utility>
#include <vector>

namespace rovedizi::registry {

// A place in the tail: a batch by its serial (rising in queue order) and an operation in it.
struct OpPosition {
  std::uint64_t batch = 0;
  std::size_t op = 0;
  auto operator<=>(const OpPosition&) const = default;
};

struct LatestRowOp {
  OpPosition position;
  bool transition = false;
  // The row's earlier operation stayed apart from this one and sits alone in its batch, so
  // merging a third operation into this one would put the two side by side.
  bool earlier_may_merge = false;
};

struct CompactionIndex {
  bool valid = false;
  std::size_t tail_start = 0;           // index in `pending` of the tail's first batch
  std::vector<std::uint64_t> serials;   // one per tail batch, ascending
  std::string first_batch, last_batch;  // ids of the tail's ends, to notice outside changes
  std::uint64_t next_serial = 0;
  std::map<std::pair<std::string, std::string>, LatestRowOp> latest;  // (table, id)
  std::map<std::string, OpPosition> structural;                       // chat id
  // Positions whose presence kept a chat or session write from merging.
  std::set<OpPosition> deniers;
};

}  // namespace rovedizi::registry

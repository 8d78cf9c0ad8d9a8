// What a document keeps of its last snapshot so that the next one encodes and deflates only
// what changed: the deflated stretches of the change log that no later edit can change.
//
// A snapshot's log lists the changes by (lamport, peer). Local changes come last; an import of
// concurrent changes lands in the middle and moves everything after it. Only the last change
// of a peer ever changes (its header's op count, its last op, ops after it), so the header and
// last op of such a change are written afresh each time, and every other byte of the log can
// be kept: the ops already packed, and whole earlier changes. Peers and containers are numbered
// in the order the log first names them, so a kept stretch stands again where the log before it
// named the same ones; it is reused only from the log's start, up to the first that does not
// stand. Every stretch is deflated on its own, so the kept pieces splice into one zlib stream
// whose inflated body is byte for byte the body written whole.
//
// Guarded by the document's mutex while it sits in the document; an export takes it out and
// puts the next one back, so a concurrent export just writes everything.
#pragma once

#include <compare>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "crdt/blob_codec.h"
#include "crdt/op_log.h"

namespace rovedizi::crdt::detail {

// A place in a snapshot's log: the change (in snapshot order) and the item in it, 0 for its
// header and k for its op k - 1.
struct LogPosition {
  std::size_t change = 0;
  std::size_t item = 0;
  auto operator<=>(const LogPosition&) const = default;
};

struct LogStretch {
  LogPosition start;
  LogPosition end;  // the item after it
  // The changes it holds items of, from start.change on: (peer, index in the peer's log).
  std::vector<std::pair<PeerId, std::size_t>> changes;
  // How many peers and containers the log had named before it and after it.
  std::size_t peers_before = 0;
  std::size_t containers_before = 0;
  std::size_t peers_after = 0;
  std::size_t containers_after = 0;
  PackedOps::Cursor cursor;  // at `end`, when that is inside a change
  DeflatedPiece piece;
};

// A stretch of the container table: its entries for the body's containers [entries_before,
// entries_after), and how many peers were named before and after them (entries name the peers
// of child containers, and the table names, after the log's, those the log did not).
struct TableStretch {
  std::size_t entries_before = 0;
  std::size_t entries_after = 0;
  std::size_t peers_before = 0;
  std::size_t peers_after = 0;
  DeflatedPiece piece;
};

struct SnapshotCache {
  std::vector<LogStretch> stretches;  // in log order
  std::vector<TableStretch> table;    // from the table's first entry on
  // The peers (the log's, then the table's) and containers (document indexes) the body named,
  // in order, and how many of the peers the log named.
  std::vector<PeerId> peers;
  std::vector<std::uint32_t> containers;
  std::size_t log_peers = 0;
};

// A snapshot's body as the writer left it: the lead (peer table, container count), the
// container table's entries, the change count and the log, the table and the log in segments,
// each written now (`raw`) or reused from the cache (its piece).
struct SnapshotSegment {
  LogStretch stretch;
  std::string raw;
  bool reused = false;
  bool stable = false;  // no later edit changes these bytes
};

struct TableSegment {
  TableStretch stretch;
  std::string raw;
  bool reused = false;
};

struct WrittenSnapshot {
  std::string lead;
  std::vector<TableSegment> table;
  std::string count;
  std::vector<SnapshotSegment> segments;
  std::vector<PeerId> peers;
  std::vector<std::uint32_t> containers;
  std::size_t log_peers = 0;
  bool reused() const;
  // The whole body; only when nothing was reused.
  std::string body() const;
};

// About this many bytes of log or table per kept stretch: what is written again at each export
// is at most about this much of each, besides what changed.
inline constexpr std::size_t kStretchBytes = std::size_t{32} << 10;

// The blob of `frame` with `written` as its body, deflated in pieces, and in `next` the cache
// for the following export. None when the body is to be stored as seal_blob would store it
// (too small to compress, or not smaller for it).
std::optional<std::string> seal_snapshot(const BlobBody& frame, WrittenSnapshot& written,
                                         SnapshotCache& next);

// How many kept stretches (of the log and the container table) the snapshots sealed so far in
// this process took from their cache instead of writing and deflating them again: what shows
// that the cache is used. Thread-safe.
std::size_t stretches_reused();

}  // namespace rovedizi::crdt::detail

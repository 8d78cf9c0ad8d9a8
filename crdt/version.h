// Version vectors: for each peer, the end (exclusive) of the counters a document or blob holds.
#pragma once

#include <expected>
#include <map>
#include <string>
#include <string_view>

#include "crdt/error.h"
#include "crdt/types.h"

namespace rovedizi::crdt {

enum class VersionOrder { equal, ahead, behind, concurrent };

class VersionVector {
 public:
  VersionVector() = default;

  // The end counter held for `peer`; 0 when the peer is absent.
  Counter get(PeerId peer) const;
  // Sets the end counter of `peer`; 0 removes the entry.
  void set(PeerId peer, Counter end);
  // Raises the entry of `peer` to at least `end`.
  void extend(PeerId peer, Counter end);
  // True when the atom `id` is inside this version.
  bool includes(Id id) const { return id.counter < get(id.peer); }
  // True when this version holds everything `other` holds (equal or ahead).
  bool covers(const VersionVector& other) const;
  // equal, ahead (this holds more), behind (other holds more) or concurrent.
  VersionOrder compare(const VersionVector& other) const;

  const std::map<PeerId, Counter>& entries() const { return entries_; }
  bool empty() const { return entries_.empty(); }

  // Byte form: entry count as unsigned LEB128, then per entry (ascending peer) the peer id as
  // unsigned LEB128 and the counter zigzag-encoded as unsigned LEB128 (at most 5 bytes).
  std::string encode() const;
  // Reads the byte form above (entries in any order). Fails on truncated or trailing bytes,
  // oversized varints, negative counters and repeated peers.
  static std::expected<VersionVector, CrdtError> decode(std::string_view bytes);

  friend bool operator==(const VersionVector&, const VersionVector&) = default;

 private:
  std::map<PeerId, Counter> entries_;  // no zero entries
};

// For each peer, the counter span something (an import, a pending set) covers.
using VersionRange = std::map<PeerId, CounterSpan>;

}  // namespace rovedizi::crdt

/*
 * Keeps one end counter per peer in an ordered map, compares such maps, and converts them to and
 * from bytes. A missing peer reads as 0, and the methods that write entries store only positive
 * counters, so equal versions have equal maps and the defaulted comparison works.
 */
#include "crdt/version.h"

#include "crdt/codec.h"

namespace rovedizi::crdt {

Counter VersionVector::get(PeerId peer) const {
  auto it = entries_.find(peer);
  return it == entries_.end() ? 0 : it->second;
}

void VersionVector::set(PeerId peer, Counter end) {
  if (end <= 0)
    entries_.erase(peer);
  else
    entries_[peer] = end;
}

// As get gives 0 for an absent peer, an `end` of 0 or less changes nothing and no zero entry
// appears.
void VersionVector::extend(PeerId peer, Counter end) {
  if (end > get(peer)) entries_[peer] = end;
}

bool VersionVector::covers(const VersionVector& other) const {
  for (auto& [peer, end] : other.entries_)
    if (get(peer) < end) return false;
  return true;
}

// {A: 3, B: 1} and {A: 2, B: 4} are concurrent, since neither covers the other.
VersionOrder VersionVector::compare(const VersionVector& other) const {
  bool mine = covers(other);
  bool theirs = other.covers(*this);
  if (mine && theirs) return VersionOrder::equal;
  if (mine) return VersionOrder::ahead;
  if (theirs) return VersionOrder::behind;
  return VersionOrder::concurrent;
}

std::string VersionVector::encode() const {
  codec::Writer w;
  w.uvarint(entries_.size());
  for (auto& [peer, end] : entries_) {
    w.uvarint(peer);
    // 32-bit zigzag of the counter.
    auto c = static_cast<std::uint32_t>(end);
    w.uvarint((c << 1) ^ static_cast<std::uint32_t>(end >> 31));
  }
  return std::move(w.out());
}

std::expected<VersionVector, CrdtError> VersionVector::decode(std::string_view bytes) {
  codec::Reader r(bytes);
  auto fail = [](const char* what) {
    return std::unexpected(CrdtError{CrdtErrorCode::malformed, what});
  };
  auto n = r.count(2);
  if (!n) return fail("version entry count");
  VersionVector out;
  for (std::size_t i = 0; i < *n; ++i) {
    auto peer = r.uvarint();
    auto z = r.uvarint();
    if (!peer || !z) return fail("version entry");
    if (*z > 0xffffffffULL) return fail("version counter too large");
    auto u = static_cast<std::uint32_t>(*z);
    // Undoes the zigzag: an even number is halved, so 10 gives 5, while an odd one comes out
    // negative, so 1 gives -1 and is refused below.
    auto c = static_cast<std::int32_t>((u >> 1) ^ (~(u & 1) + 1));
    if (c < 0) return fail("negative version counter");
    if (out.entries_.contains(*peer)) return fail("repeated version peer");
    // A zero is accepted but not stored, keeping the map free of zero entries.
    if (c > 0) out.entries_[*peer] = c;
  }
  if (!r.done()) return fail("trailing version bytes");
  return out;
}

}  // namespace rovedizi::crdt

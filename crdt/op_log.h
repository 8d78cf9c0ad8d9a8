// The change log's compact form. A logged change keeps its ops as bytes (as op structs each
// took about a hundred bytes besides its text), except its last op, which a following change of
// the same peer may still extend in place; ops are read back one at a time when a snapshot or
// an update is written.
//
// An op's bytes: container index (the document's table), kind byte, then by kind
//   1 insert text    left origin, right origin, scalar count, UTF-8 text (length-prefixed)
//   6 insert text    the same with the text where the text's arena holds it: left origin,
//                    right origin, scalar count, arena offset, byte count (most text inserts,
//                    whose bytes the sequence keeps anyway)
//   2 insert values  left origin, right origin, value count, payloads (value_codec.h)
//   3 delete         target id, signed length (zigzag)
//   4 map set        key (length-prefixed), flag (0 value, 1 child container, 2 removal), then
//                    the value or the container type byte
//   5 move           element id, left origin, right origin
// An id is (index into the document's PeerTable, counter); an origin is 0 (none) or 1 and an id.
// All integers are LEB128 varints. An op's counter is not stored: it follows the op before it.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "crdt/change.h"

namespace rovedizi::crdt::detail {

// The peers of a document's log, numbered in the order they first appear.
struct PeerTable {
  std::vector<PeerId> ids;
  std::unordered_map<PeerId, std::uint32_t> slots;

  std::uint32_t index(PeerId peer);
};

// The arenas of the document's texts (append-only), where the bytes of most text inserts are.
class TextArenas {
 public:
  virtual ~TextArenas() = default;
  // Where the arena of text container `container` holds `text` as the UTF-8 of the atoms from
  // `first` on; none when it does not.
  virtual std::optional<std::uint32_t> find(std::uint32_t container, Id first,
                                            std::string_view text) const = 0;
  virtual std::string_view read(std::uint32_t container, std::uint32_t at,
                                std::uint32_t len) const = 0;
};

// Ops packed one after another in chunks of about 4 KiB (an op larger than that has a chunk of
// its own). Bytes are only ever appended, so the first n ops read the same whatever is appended
// later; only the last chunk has spare capacity.
class PackedOps {
 public:
  // Where the next op starts, and its first counter.
  struct Cursor {
    std::uint32_t chunk = 0;
    std::uint32_t offset = 0;
    Counter counter = 0;
  };

  std::uint32_t size() const { return count_; }
  // Appends `op`, written by `peer`.
  void append(const Op& op, PeerId peer, PeerTable& peers, const TextArenas& texts);
  // Reads the op at `at` (which must be before the end) and moves `at` past it.
  Op read(const PeerTable& peers, const TextArenas& texts, Cursor& at) const;
  // Moves `at` past the op there without reading it; returns the counter after it.
  Counter skip(Cursor& at) const;

 private:
  std::vector<std::string> chunks_;
  std::uint32_t count_ = 0;
};

// A change of the log: its header, every op but the last packed, and the last one.
struct LoggedChange : ChangeHeader {
  PackedOps packed;
  std::optional<Op> last;

  std::size_t op_count() const { return packed.size() + (last ? 1 : 0); }
  PackedOps::Cursor begin() const { return PackedOps::Cursor{0, 0, counter}; }
  // Appends `op` as a new last op, after trying to extend the last one with it (`merge`).
  void add(Op op, PeerTable& peers, const TextArenas& texts, bool merge);
  // The change with its ops as structs.
  Change unpack(const PeerTable& peers, const TextArenas& texts) const;
  // slice_change of the unpacked change, building only the ops inside [from, to).
  Change slice(Counter from, Counter to, const PeerTable& peers, const TextArenas& texts) const;
};

}  // namespace rovedizi::crdt::detail

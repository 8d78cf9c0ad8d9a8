// The ordered sequence behind texts, lists and movable-list slots.
//
// Atoms are ordered by the Fugue-max / YjsMod rule: each insert names the atom on its left and
// the atom on its right at the time it was made (its origins); a remote insert is placed between
// them, and concurrent inserts between the same origins are ordered by the positions of their
// own origins and then by peer id. Deleted atoms stay as invisible tombstones.
//
// Storage: runs of atoms with consecutive counters of one peer (each continuing the previous
// atom, sharing the right origin and visibility), kept in a chunked list of blocks with cached
// lengths, and an id index (peer -> run start -> block) for look-ups by atom id.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "doc/crdt/types.h"

namespace rovedizi::crdt::detail {

struct Run {
  Id id;                    // first atom
  std::optional<Id> left;   // left origin of the first atom; later atoms continue the run
  std::optional<Id> right;  // right origin shared by all atoms
  std::uint32_t len = 0;
  bool visible = true;
  std::u32string text;     // texts only: one scalar per atom
  std::uint32_t utf8 = 0;  // texts only: UTF-8 size of `text`

  Id last() const { return Id{id.peer, id.counter + static_cast<Counter>(len) - 1}; }
};

// A span of consecutive atom ids: counters [id.counter, id.counter + len).
struct AtomSpan {
  Id id;
  std::uint32_t len = 0;
};

class Sequence {
 public:
  Sequence();

  std::uint64_t visible_len() const { return visible_; }
  std::uint64_t visible_utf8() const { return visible_utf8_; }

  // Where a local insert before the pos-th visible atom goes (pos <= visible_len()): the global
  // index and the origins. Tombstones just before that atom stay on the left.
  struct InsertPoint {
    std::uint64_t global = 0;
    std::optional<Id> left;
    std::optional<Id> right;
  };
  InsertPoint insert_point(std::uint64_t pos) const;

  // Places a run made locally at `global` (its origins are the neighbours there).
  void insert_local(std::uint64_t global, Run run);
  // Places a run received from another replica by the integration rule.
  void integrate(Run run);

  // Sets the visibility of the atoms of `span` that this sequence holds.
  void set_visible(AtomSpan span, bool visible);

  // The visible atoms [pos, pos + n) as spans in order (n clamped to the end).
  std::vector<AtomSpan> visible_spans(std::uint64_t pos, std::uint64_t n) const;
  std::optional<Id> visible_at(std::uint64_t pos) const;
  // The number of visible atoms before `id`; none when `id` is not held.
  std::optional<std::uint64_t> visible_index_of(Id id) const;
  bool contains(Id id) const;
  bool is_visible(Id id) const;

  // Visible atoms in order: fn(id of first, count, text of the run part or empty).
  template <class F>
  void for_each_visible(F&& fn) const {
    for (auto& b : blocks_)
      for (auto& r : b->runs)
        if (r.visible) fn(r.id, r.len, std::u32string_view(r.text));
  }
  std::string text() const;

 private:
  struct Block {
    std::vector<Run> runs;
    std::uint64_t total = 0;
    std::uint64_t visible = 0;
    std::uint64_t visible_utf8 = 0;
    std::size_t index = 0;  // position in blocks_
  };
  struct Loc {
    std::size_t block = 0;
    std::size_t run = 0;
    std::uint32_t offset = 0;
  };

  std::optional<Loc> locate(Id id) const;
  std::uint64_t global_of(const Loc& loc) const;
  std::int64_t global_or(const std::optional<Id>& id, std::int64_t missing) const;
  std::uint64_t block_start(std::size_t block) const;
  // Splits run `run` of `block` at `offset` (0 < offset < len); the second part follows it.
  void split_run(Block& block, std::size_t run, std::uint32_t offset);
  void maybe_split_block(std::size_t block);
  void insert_at(std::uint64_t global, Run run);
  void index_run(const Run& run, Block* block);

  std::vector<std::unique_ptr<Block>> blocks_;
  std::unordered_map<PeerId, std::map<Counter, Block*>> index_;
  std::uint64_t total_ = 0;
  std::uint64_t visible_ = 0;
  std::uint64_t visible_utf8_ = 0;
};

}  // namespace rovedizi::crdt::detail

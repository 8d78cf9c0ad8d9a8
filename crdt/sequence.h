// The ordered sequence behind texts, lists and movable-list slots.
//
// Atoms are ordered by the Fugue-max / YjsMod rule: each insert names the atom on its left and
// the atom on its right at the time it was made (its origins); a remote insert is placed between
// them, and concurrent inserts between the same origins are ordered by the positions of their
// own origins and then by peer id. Deleted atoms stay as invisible tombstones.
//
// Storage: runs of atoms with consecutive counters of one peer (each continuing the previous
// atom, sharing the right origin and visibility), kept in a chunked list of blocks with cached
// lengths, and an id index for look-ups by atom id: spans of consecutive atoms of one peer held
// in one block (first atom -> end counter and block, ordered by peer, then counter), so that a
// run split inside its block or a run continued by the next atoms leaves the index as it is.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "crdt/change.h"
#include "crdt/types.h"

namespace rovedizi::crdt::detail {

// An origin as a run keeps it: an atom, or none (counter -1: atom counters are never
// negative), in the 16 bytes of an id where an optional id takes 24.
struct Origin {
  PeerId peer = 0;
  Counter counter = -1;

  Origin() = default;
  Origin(Id id) : peer(id.peer), counter(id.counter) {}
  Origin(const std::optional<Id>& id) {
    if (id) *this = Origin(*id);
  }
  explicit operator bool() const { return counter >= 0; }
  Id operator*() const { return Id{peer, counter}; }
  friend bool operator==(const Origin&, const Origin&) = default;
};

struct Run {
  Id id;         // first atom
  Origin left;   // left origin of the first atom; later atoms continue the run
  Origin right;  // right origin shared by all atoms
  std::uint32_t len = 0;
  bool visible = true;
  // Texts: where the run's UTF-8 bytes start in the text arena; lists: where its values start
  // in the value arena.
  std::uint32_t text_at = 0;
  std::uint32_t utf8 = 0;  // texts only: UTF-8 size of the run's scalars

  Id last() const { return Id{id.peer, id.counter + static_cast<Counter>(len) - 1}; }
};

// A span of consecutive atom ids: counters [id.counter, id.counter + len).
struct AtomSpan {
  Id id;
  std::uint32_t len = 0;
};

// What the atoms of a sequence carry: one Unicode scalar each (kept as UTF-8 in an append-only
// arena), one payload each (kept in an append-only arena of payloads: a list's values take no
// table of their own), or nothing (the slots of a movable list).
enum class SequenceKind : std::uint8_t { text, values, slots };

class Sequence {
 public:
  explicit Sequence(SequenceKind kind);
  ~Sequence();
  Sequence(const Sequence&) = delete;
  Sequence& operator=(const Sequence&) = delete;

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

  // Places a run made locally at `global` (its origins are the neighbours there). For texts,
  // `text` holds the run's scalars as valid UTF-8, `run.len` of them; for lists, `values` holds
  // the run's `run.len` payloads.
  void insert_local(std::uint64_t global, Run run, std::string_view text = {},
                    std::span<const Payload> values = {});
  // Places a run received from another replica by the integration rule.
  void integrate(Run run, std::string_view text = {}, std::span<const Payload> values = {});

  // Sets the visibility of the atoms of `span` that this sequence holds.
  void set_visible(AtomSpan span, bool visible);
  // Hides the visible atoms [pos, pos + n) (n clamped to the end) and returns them as spans in
  // order: the spans visible_spans(pos, n) gives, hidden in the same walk.
  std::vector<AtomSpan> hide_visible(std::uint64_t pos, std::uint64_t n);

  // The visible atoms [pos, pos + n) as spans in order (n clamped to the end).
  std::vector<AtomSpan> visible_spans(std::uint64_t pos, std::uint64_t n) const;
  std::optional<Id> visible_at(std::uint64_t pos) const;
  // The number of visible atoms before `id`; none when `id` is not held.
  std::optional<std::uint64_t> visible_index_of(Id id) const;
  bool contains(Id id) const;
  bool is_visible(Id id) const;

  // Visible atoms in order: fn(id of first, count, UTF-8 text of the run part or empty).
  template <class F>
  void for_each_visible(F&& fn) const {
    // A block of removed atoms only is passed over whole: a list that every item passes through
    // (a chat's queue) holds mostly those.
    for (auto& b : blocks_) {
      if (b->visible == 0) continue;
      for (auto& r : b->runs)
        if (r.visible)
          fn(r.id, r.len,
             kind_ == SequenceKind::text ? std::string_view(arena_).substr(r.text_at, r.utf8)
                                         : std::string_view());
    }
  }
  std::string text() const;

  // Lists only: the payload of atom `id`; nullptr when not held.
  const Payload* value_of(Id id) const;
  // Lists only: the visible atoms in order with their payloads: fn(atom id, payload).
  template <class F>
  void for_each_visible_value(F&& fn) const {
    for (auto& b : blocks_) {
      if (b->visible == 0) continue;
      for (auto& r : b->runs)
        if (r.visible)
          for (std::uint32_t k = 0; k < r.len; ++k)
            fn(Id{r.id.peer, r.id.counter + static_cast<Counter>(k)}, values_[r.text_at + k]);
    }
  }

  // Texts only: where the arena holds `text` as the UTF-8 of the atoms from `first` on (none
  // when it does not), and the arena's bytes [at, at + len).
  std::optional<std::uint32_t> arena_offset(Id first, std::string_view text) const;
  std::uint32_t arena_size() const { return static_cast<std::uint32_t>(arena_.size()); }
  std::string_view arena(std::uint32_t at, std::uint32_t len) const {
    return std::string_view(arena_).substr(at, len);
  }

 private:
  struct Block {
    std::vector<Run> runs;
    std::uint64_t total = 0;
    std::uint64_t visible = 0;
    std::uint64_t visible_utf8 = 0;
  };
  // In the id index: consecutive atoms of one peer held in one block.
  struct IndexSpan {
    Counter end = 0;  // past the span's last atom
    Block* block = nullptr;
  };
  struct Loc {
    Block* block = nullptr;
    std::size_t run = 0;
    std::uint32_t offset = 0;
  };

  std::optional<Loc> locate(Id id) const;
  // The first atom counter of `id`'s peer after `id` that starts a run; none when there is none.
  std::optional<Counter> next_run_start(Id id) const;
  std::uint64_t global_of(const Loc& loc) const;
  std::int64_t global_or(Origin id, std::int64_t missing) const;
  // Block look-ups start from the last block visited (edits tend to stay in one place).
  void goto_block(std::size_t block) const;
  // Moves the hint to `block` and returns its position: blocks keep no position of their own
  // (a split would renumber every block after it), so it is searched outwards from the hint.
  std::size_t position_of(const Block* block) const;
  // Moves the hint one block on or back (there must be one).
  void step_forward() const;
  void step_back() const;
  std::uint64_t block_start(std::size_t block) const;
  // The block holding the pos-th visible atom (or the last block).
  std::size_t block_for_visible(std::uint64_t pos) const;
  // The block an insert at `global` goes into (a boundary goes to the earlier block).
  std::size_t block_for_insert(std::uint64_t global) const;
  // The block holding the atom at `global` (or the last block).
  std::size_t block_for_atom(std::uint64_t global) const;
  // Keeps the hint's prefix sums right after `block` changed by these amounts.
  void changed(std::size_t block, std::int64_t total, std::int64_t visible);
  // Splits run `run` of `block` at `offset` (0 < offset < len); the second part follows it.
  void split_run(Block& block, std::size_t run, std::uint32_t offset);
  // Splits an overfull block in two; true when it did (the second half follows it).
  bool maybe_split_block(std::size_t block);
  void insert_at(std::uint64_t global, Run run);
  // Points the atoms [first, first + len) of first's peer at `block` in the index, joining the
  // spans beside them that point at it too.
  void index_atoms(Id first, std::uint32_t len, Block* block);
  // index_atoms past its shortcut: the atoms up to `end`; returns the span now holding them.
  std::map<Id, IndexSpan>::iterator index_atoms_slow(Id first, Counter end, Block* block);
  // Points the atoms of the runs [from, to) of `block` at it.
  void index_runs(Block* block, std::size_t from, std::size_t to);
  void store(Run& run, std::string_view text, std::span<const Payload> values);

  // Owned; plain pointers, so that a split moves the ones after it as one block of memory.
  std::vector<Block*> blocks_;
  // First atom of each span -> the span; none while there is one block (a small sequence,
  // whose runs are searched instead).
  std::unique_ptr<std::map<Id, IndexSpan>> index_;
  // The span index_atoms last left holding its atoms (typing continues it); index_->end()
  // when there is none.
  std::map<Id, IndexSpan>::iterator last_span_;
  // Where the span after last_span_ starts when it is of the same peer (else no bound).
  Counter last_span_bound_ = 0;
  struct Hint {
    std::size_t block = 0;
    std::uint64_t total_before = 0;    // atoms in blocks before `block`
    std::uint64_t visible_before = 0;  // visible atoms in blocks before `block`
  };
  mutable Hint hint_;
  SequenceKind kind_ = SequenceKind::slots;
  std::string arena_;
  std::vector<Payload> values_;
  std::uint64_t total_ = 0;
  std::uint64_t visible_ = 0;
  std::uint64_t visible_utf8_ = 0;
};

}  // namespace rovedizi::crdt::detail

#pragma once

// A listing of a table's rows as shared, immutable row objects, held in chunks that are shared
// too. A listing brought up to a few changed rows (apply) makes new chunks only where those
// rows stand and keeps every other chunk, so copying a listing, comparing two listings and
// finding the rows where they differ (for_each_difference) cost the number of chunks plus the
// rows of the chunks that changed, not one step per row of the table.
//
// A chunk never changes once made: apply() replaces this object's list of chunks, and copies
// handed out earlier keep theirs. A listing is not thread-safe to change; copies of it may be
// read on any thread.

#include <algorithm>
#include <cstddef>
#include <iterator>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace rovedizi::registry {

template <class View>
class SharedRows {
 public:
  using Row = std::shared_ptr<const View>;
  using Chunk = std::vector<Row>;
  using ChunkPtr = std::shared_ptr<const Chunk>;
  // A built chunk holds at most twice this many rows; apply() cuts one that grows past that
  // into pieces of this many.
  static constexpr std::size_t kChunkRows = 64;

  // The row keyed `key` as it is now: null when it is gone (or never was).
  struct Change {
    std::string_view key;
    Row row;
  };

  // Forward iteration over the rows (`const Row&`), chunk by chunk.
  class const_iterator {
   public:
    using iterator_category = std::forward_iterator_tag;
    using value_type = Row;
    using difference_type = std::ptrdiff_t;
    using pointer = const Row*;
    using reference = const Row&;

    const_iterator() = default;
    reference operator*() const { return (*(*chunks_)[chunk_])[offset_]; }
    pointer operator->() const { return &**this; }
    const_iterator& operator++() {
      if (++offset_ == (*chunks_)[chunk_]->size()) {
        ++chunk_;
        offset_ = 0;
      }
      return *this;
    }
    const_iterator operator++(int) {
      const_iterator was = *this;
      ++*this;
      return was;
    }
    bool operator==(const const_iterator& other) const {
      return chunk_ == other.chunk_ && offset_ == other.offset_;
    }

   private:
    friend class SharedRows;
    const_iterator(const std::vector<ChunkPtr>* chunks, std::size_t chunk)
        : chunks_(chunks), chunk_(chunk) {}
    const std::vector<ChunkPtr>* chunks_ = nullptr;
    std::size_t chunk_ = 0;
    std::size_t offset_ = 0;
  };

  SharedRows() = default;
  // The rows in the order given, none null, in chunks of kChunkRows.
  explicit SharedRows(std::vector<Row> rows) {
    for (std::size_t first = 0; first < rows.size(); first += kChunkRows) {
      const std::size_t last = std::min(rows.size(), first + kChunkRows);
      chunks_.push_back(
          std::make_shared<const Chunk>(std::make_move_iterator(rows.begin() + first),
                                        std::make_move_iterator(rows.begin() + last)));
    }
    count_ends();
  }

  std::size_t size() const { return ends_.empty() ? 0 : ends_.back(); }
  bool empty() const { return ends_.empty(); }
  const_iterator begin() const { return const_iterator(&chunks_, 0); }
  const_iterator end() const { return const_iterator(&chunks_, chunks_.size()); }
  // The row at `index` (< size()), found through the chunks' row counts.
  const Row& operator[](std::size_t index) const {
    const auto chunk = std::upper_bound(ends_.begin(), ends_.end(), index) - ends_.begin();
    const std::size_t first = chunk == 0 ? 0 : ends_[chunk - 1];
    return (*chunks_[chunk])[index - first];
  }
  const std::vector<ChunkPtr>& chunks() const { return chunks_; }

  // Brings the rows, ordered by `key`, up to `changes` (ordered by key, each key once): each
  // change's row put in, put in place of the row of its key, or that row taken out when the
  // change's row is null. A chunk that no change alters stays the same chunk.
  void apply(const std::vector<Change>& changes, std::string View::*key) {
    if (changes.empty()) return;
    std::vector<ChunkPtr> out;
    out.reserve(chunks_.size() + 1);
    auto next = changes.begin();
    for (std::size_t c = 0; c < chunks_.size(); ++c) {
      // The changes of keys up to this chunk's last key, and every change left for the last.
      auto end = next;
      const bool last = c + 1 == chunks_.size();
      while (end != changes.end() && (last || end->key <= (*chunks_[c]->back()).*key)) ++end;
      if (end == next) {
        out.push_back(chunks_[c]);
        continue;
      }
      put_merged(*chunks_[c], next, end, key, chunks_[c], out);
      next = end;
    }
    if (chunks_.empty()) put_merged(Chunk(), next, changes.end(), key, nullptr, out);
    chunks_ = std::move(out);
    count_ends();
  }

  // Calls `found(was, now)` for each row where the two listings differ, both ordered by `key`:
  // a row only `before` has (`now` null), a row only `after` has (`was` null), or another row
  // object of the same key (both set). Rows that are the same object in both, and every row of
  // a chunk both share, are passed over without reading them. Listings out of key order still
  // have every row that is not the same object on both sides reported, under one case or
  // another.
  template <class Found>
  static void for_each_difference(const SharedRows& before, const SharedRows& after,
                                  std::string View::*key, Found&& found) {
    Cursor a(before.chunks_), b(after.chunks_);
    while (!a.done() && !b.done()) {
      if (a.at_chunk_start() && b.at_chunk_start() && a.chunk() == b.chunk()) {
        a.skip_chunk();
        b.skip_chunk();
        continue;
      }
      const Row& was = a.row();
      const Row& now = b.row();
      if (was == now) {
        a.step();
        b.step();
      } else if ((*was).*key < (*now).*key) {
        found(&was, static_cast<const Row*>(nullptr));
        a.step();
      } else if ((*now).*key < (*was).*key) {
        found(static_cast<const Row*>(nullptr), &now);
        b.step();
      } else {
        found(&was, &now);
        a.step();
        b.step();
      }
    }
    for (; !a.done(); a.step()) found(&a.row(), static_cast<const Row*>(nullptr));
    for (; !b.done(); b.step()) found(static_cast<const Row*>(nullptr), &b.row());
  }

  // The same rows in the same order: a shared chunk or row object is equal without reading it,
  // other rows compare as values.
  bool operator==(const SharedRows& other) const {
    if (size() != other.size()) return false;
    Cursor a(chunks_), b(other.chunks_);
    while (!a.done()) {
      if (a.at_chunk_start() && b.at_chunk_start() && a.chunk() == b.chunk()) {
        a.skip_chunk();
        b.skip_chunk();
        continue;
      }
      if (a.row() != b.row() && !(*a.row() == *b.row())) return false;
      a.step();
      b.step();
    }
    return true;
  }

 private:
  // A position in a listing's chunks; every chunk holds at least one row.
  class Cursor {
   public:
    explicit Cursor(const std::vector<ChunkPtr>& chunks) : chunks_(chunks) {}
    bool done() const { return chunk_ == chunks_.size(); }
    bool at_chunk_start() const { return offset_ == 0; }
    const ChunkPtr& chunk() const { return chunks_[chunk_]; }
    const Row& row() const { return (*chunks_[chunk_])[offset_]; }
    void step() {
      if (++offset_ == chunks_[chunk_]->size()) skip_chunk();
    }
    void skip_chunk() {
      ++chunk_;
      offset_ = 0;
    }

   private:
    const std::vector<ChunkPtr>& chunks_;
    std::size_t chunk_ = 0;
    std::size_t offset_ = 0;
  };

  using ChangeIt = typename std::vector<Change>::const_iterator;

  // Appends to `out` the rows of `chunk` merged with the changes [first, end): `kept` itself
  // when they alter nothing, else nothing (no row left), one chunk, or pieces of kChunkRows
  // when the rows grew past twice that.
  static void put_merged(const Chunk& chunk, ChangeIt first, ChangeIt end, std::string View::*key,
                         const ChunkPtr& kept, std::vector<ChunkPtr>& out) {
    Chunk rows;
    rows.reserve(chunk.size() + static_cast<std::size_t>(end - first));
    bool altered = false;
    auto row = chunk.begin();
    for (auto change = first; change != end; ++change) {
      while (row != chunk.end() && (**row).*key < change->key) rows.push_back(*row++);
      const bool replaces = row != chunk.end() && (**row).*key == change->key;
      if (replaces) {
        altered = altered || *row != change->row;
        ++row;
      } else {
        altered = altered || change->row != nullptr;
      }
      if (change->row) rows.push_back(change->row);
    }
    rows.insert(rows.end(), row, chunk.end());
    if (!altered && kept) {
      out.push_back(kept);
      return;
    }
    // The rows are moved into their chunks: no row's count is raised and dropped again.
    std::size_t first_row = 0;
    while (rows.size() - first_row > 2 * kChunkRows) {
      out.push_back(std::make_shared<const Chunk>(
          std::make_move_iterator(rows.begin() + first_row),
          std::make_move_iterator(rows.begin() + first_row + kChunkRows)));
      first_row += kChunkRows;
    }
    if (first_row == 0 && !rows.empty()) {
      out.push_back(std::make_shared<const Chunk>(std::move(rows)));
    } else if (first_row < rows.size()) {
      out.push_back(std::make_shared<const Chunk>(std::make_move_iterator(rows.begin() + first_row),
                                                  std::make_move_iterator(rows.end())));
    }
  }

  void count_ends() {
    ends_.clear();
    ends_.reserve(chunks_.size());
    std::size_t total = 0;
    for (const auto& chunk : chunks_) ends_.push_back(total += chunk->size());
  }

  std::vector<ChunkPtr> chunks_;   // none empty
  std::vector<std::size_t> ends_;  // per chunk, the rows up to and including it
};

}  // namespace rovedizi::registry

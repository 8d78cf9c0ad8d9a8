#include "crdt/sequence.h"

#include <algorithm>
#include <limits>

#include "crdt/utf8.h"

namespace rovedizi::crdt::detail {

namespace {

constexpr std::size_t kMaxRunsPerBlock = 32;

}  // namespace

Sequence::Sequence(SequenceKind kind) : kind_(kind) {
  blocks_.push_back(new Block());
}

Sequence::~Sequence() {
  for (Block* b : blocks_) delete b;
}

void Sequence::store(Run& run, std::string_view text, std::span<const Payload> values) {
  if (kind_ == SequenceKind::text) {
    run.text_at = static_cast<std::uint32_t>(arena_.size());
    run.utf8 = static_cast<std::uint32_t>(text.size());
    arena_.append(text);
  } else if (kind_ == SequenceKind::values) {
    run.text_at = static_cast<std::uint32_t>(values_.size());
    values_.insert(values_.end(), values.begin(), values.end());
  }
}

std::optional<Sequence::Loc> Sequence::locate(Id id) const {
  Block* b = blocks_.front();
  if (blocks_.size() > 1) {
    auto it = index_->upper_bound(id);
    if (it == index_->begin()) return std::nullopt;
    --it;
    if (it->first.peer != id.peer || id.counter >= it->second.end) return std::nullopt;
    b = it->second.block;
  }
  for (std::size_t r = 0; r < b->runs.size(); ++r) {
    const Run& run = b->runs[r];
    if (run.id.peer == id.peer && id.counter >= run.id.counter &&
        id.counter < run.id.counter + static_cast<Counter>(run.len)) {
      return Loc{b, r, static_cast<std::uint32_t>(id.counter - run.id.counter)};
    }
  }
  return std::nullopt;
}

std::optional<Counter> Sequence::next_run_start(Id id) const {
  if (blocks_.size() > 1) {
    // Called for atoms not held: the next span start is the next run start.
    auto next = index_->upper_bound(id);
    if (next == index_->end() || next->first.peer != id.peer) return std::nullopt;
    return next->first.counter;
  }
  std::optional<Counter> best;
  for (const Run& r : blocks_.front()->runs)
    if (r.id.peer == id.peer && r.id.counter > id.counter && (!best || r.id.counter < *best))
      best = r.id.counter;
  return best;
}

void Sequence::step_forward() const {
  hint_.total_before += blocks_[hint_.block]->total;
  hint_.visible_before += blocks_[hint_.block]->visible;
  ++hint_.block;
}

void Sequence::step_back() const {
  --hint_.block;
  hint_.total_before -= blocks_[hint_.block]->total;
  hint_.visible_before -= blocks_[hint_.block]->visible;
}

void Sequence::goto_block(std::size_t block) const {
  while (hint_.block < block) step_forward();
  while (hint_.block > block) step_back();
}

std::size_t Sequence::position_of(const Block* block) const {
  const std::size_t from = hint_.block;
  const std::size_t n = blocks_.size();
  for (std::size_t d = 0; d < n; ++d) {
    if (from + d < n && blocks_[from + d] == block) {
      goto_block(from + d);
      return from + d;
    }
    if (d > 0 && d <= from && blocks_[from - d] == block) {
      goto_block(from - d);
      return from - d;
    }
  }
  return from;  // not reached: every located block is in blocks_
}

std::uint64_t Sequence::block_start(std::size_t block) const {
  goto_block(block);
  return hint_.total_before;
}

std::size_t Sequence::block_for_visible(std::uint64_t pos) const {
  while (hint_.block > 0 && pos < hint_.visible_before) step_back();
  while (hint_.block + 1 < blocks_.size() &&
         pos >= hint_.visible_before + blocks_[hint_.block]->visible)
    step_forward();
  return hint_.block;
}

std::size_t Sequence::block_for_insert(std::uint64_t global) const {
  while (hint_.block > 0 && global <= hint_.total_before) step_back();
  while (hint_.block + 1 < blocks_.size() &&
         global > hint_.total_before + blocks_[hint_.block]->total)
    step_forward();
  return hint_.block;
}

std::size_t Sequence::block_for_atom(std::uint64_t global) const {
  while (hint_.block > 0 && global < hint_.total_before) step_back();
  while (hint_.block + 1 < blocks_.size() &&
         global >= hint_.total_before + blocks_[hint_.block]->total)
    step_forward();
  return hint_.block;
}

void Sequence::changed(std::size_t block, std::int64_t total, std::int64_t visible) {
  if (block < hint_.block) {
    hint_.total_before += static_cast<std::uint64_t>(total);
    hint_.visible_before += static_cast<std::uint64_t>(visible);
  }
}

std::uint64_t Sequence::global_of(const Loc& loc) const {
  std::uint64_t g = block_start(position_of(loc.block));
  const Block& b = *loc.block;
  for (std::size_t r = 0; r < loc.run; ++r) g += b.runs[r].len;
  return g + loc.offset;
}

std::int64_t Sequence::global_or(Origin id, std::int64_t missing) const {
  if (!id) return missing;
  auto loc = locate(*id);
  if (!loc) return missing;
  return static_cast<std::int64_t>(global_of(*loc));
}

bool Sequence::contains(Id id) const {
  return locate(id).has_value();
}

bool Sequence::is_visible(Id id) const {
  auto loc = locate(id);
  return loc && loc->block->runs[loc->run].visible;
}

void Sequence::index_atoms(Id first, std::uint32_t len, Block* block) {
  if (!index_ || len == 0) return;
  auto& index = *index_;
  const PeerId peer = first.peer;
  const Counter start = first.counter;
  const Counter end = start + static_cast<Counter>(len);
  // The atoms right after the last span indexed, in its block, before any later span: the
  // span grows (the usual case when typing).
  if (last_span_ != index.end() && last_span_->first.peer == peer &&
      last_span_->second.end == start && last_span_->second.block == block &&
      end < last_span_bound_) {
    last_span_->second.end = end;
    return;
  }
  last_span_ = index_atoms_slow(first, end, block);
  const auto after = std::next(last_span_);
  last_span_bound_ = after != index.end() && after->first.peer == peer
                         ? after->first.counter
                         : std::numeric_limits<Counter>::max();
}

std::map<Id, Sequence::IndexSpan>::iterator Sequence::index_atoms_slow(Id first, Counter end,
                                                                       Block* block) {
  auto& index = *index_;
  const PeerId peer = first.peer;
  const Counter start = first.counter;
  last_span_ = index.end();  // it may be erased below
  // `at`: the first span starting at or after `start`, once a span across `start` is cut there.
  auto at = index.upper_bound(first);
  if (at != index.begin()) {
    auto before = std::prev(at);
    if (before->first == first) {
      at = before;
    } else if (before->first.peer == peer && before->second.end > start) {
      if (before->second.block == block && before->second.end >= end) return before;  // already so
      at = index.emplace_hint(at, first, before->second);
      before->second.end = start;
    }
  }
  // Drop the spans inside [start, end); one reaching past `end` keeps its atoms from there.
  while (at != index.end() && at->first.peer == peer && at->first.counter < end) {
    if (at->second.end > end) {
      auto node = index.extract(at++);
      node.key() = Id{peer, end};
      at = index.insert(at, std::move(node));
      break;
    }
    at = index.erase(at);
  }
  // `at` is now the first span after [start, end): join it and the span before where they
  // point at `block` too.
  const bool joins_next =
      at != index.end() && at->first == Id{peer, end} && at->second.block == block;
  if (at != index.begin()) {
    auto before = std::prev(at);
    if (before->first.peer == peer && before->second.end == start &&
        before->second.block == block) {
      before->second.end = joins_next ? at->second.end : end;
      if (joins_next) index.erase(at);
      return before;
    }
  }
  if (joins_next) {
    auto node = index.extract(at++);
    node.key() = first;
    return index.insert(at, std::move(node));
  }
  return index.emplace_hint(at, first, IndexSpan{end, block});
}

void Sequence::index_runs(Block* block, std::size_t from, std::size_t to) {
  // Runs next to each other often hold consecutive atoms (the two halves of a split): they are
  // indexed as one span.
  AtomSpan pending{};
  for (std::size_t r = from; r < to; ++r) {
    const Run& run = block->runs[r];
    if (pending.len > 0 && run.id.peer == pending.id.peer &&
        run.id.counter == pending.id.counter + static_cast<Counter>(pending.len)) {
      pending.len += run.len;
      continue;
    }
    index_atoms(pending.id, pending.len, block);
    pending = AtomSpan{run.id, run.len};
  }
  index_atoms(pending.id, pending.len, block);
}

void Sequence::split_run(Block& block, std::size_t run, std::uint32_t offset) {
  Run& first = block.runs[run];
  Run second;
  second.id = Id{first.id.peer, first.id.counter + static_cast<Counter>(offset)};
  second.left = Id{first.id.peer, second.id.counter - 1};
  second.right = first.right;
  second.len = first.len - offset;
  second.visible = first.visible;
  if (kind_ == SequenceKind::values) second.text_at = first.text_at + offset;
  if (kind_ == SequenceKind::text) {
    // A run of one-byte scalars (ASCII) splits at the same byte; others are stepped through.
    const std::string_view text = std::string_view(arena_).substr(first.text_at, first.utf8);
    const auto bytes = first.utf8 == first.len
                           ? offset
                           : static_cast<std::uint32_t>(utf8::advance(text, 0, offset));
    second.text_at = first.text_at + bytes;
    second.utf8 = first.utf8 - bytes;
    first.utf8 = bytes;
  }
  first.len = offset;
  block.runs.insert(block.runs.begin() + static_cast<std::ptrdiff_t>(run) + 1, std::move(second));
}

bool Sequence::maybe_split_block(std::size_t index) {
  Block& b = *blocks_[index];
  if (b.runs.size() <= kMaxRunsPerBlock) return false;
  auto fresh = std::make_unique<Block>();
  std::size_t half = b.runs.size() / 2;
  fresh->runs.assign(std::make_move_iterator(b.runs.begin() + static_cast<std::ptrdiff_t>(half)),
                     std::make_move_iterator(b.runs.end()));
  b.runs.resize(half);
  for (auto& r : fresh->runs) {
    fresh->total += r.len;
    if (r.visible) {
      fresh->visible += r.len;
      fresh->visible_utf8 += r.utf8;
    }
  }
  b.total -= fresh->total;
  b.visible -= fresh->visible;
  b.visible_utf8 -= fresh->visible_utf8;
  blocks_.insert(blocks_.begin() + static_cast<std::ptrdiff_t>(index) + 1, fresh.get());
  fresh.release();
  if (index < hint_.block) ++hint_.block;
  // The first split starts the index: until then the one block's runs are searched instead.
  if (!index_) {
    index_ = std::make_unique<std::map<Id, IndexSpan>>();
    last_span_ = index_->end();
    for (Block* block : blocks_) index_runs(block, 0, block->runs.size());
  } else {
    Block* moved = blocks_[index + 1];
    index_runs(moved, 0, moved->runs.size());
  }
  return true;
}

Sequence::InsertPoint Sequence::insert_point(std::uint64_t pos) const {
  InsertPoint p;
  const std::size_t first = block_for_visible(pos);
  std::uint64_t g = hint_.total_before;
  pos -= hint_.visible_before;
  std::optional<Id> prev;
  if (first > 0) prev = blocks_[first - 1]->runs.back().last();
  for (std::size_t bi = first; bi < blocks_.size(); ++bi) {
    const Block& b = *blocks_[bi];
    for (auto& r : b.runs) {
      if (r.visible && pos < r.len) {
        p.global = g + pos;
        p.left =
            pos > 0 ? std::optional<Id>(Id{r.id.peer, r.id.counter + static_cast<Counter>(pos) - 1})
                    : prev;
        p.right = Id{r.id.peer, r.id.counter + static_cast<Counter>(pos)};
        return p;
      }
      if (r.visible) pos -= r.len;
      g += r.len;
      prev = r.last();
    }
  }
  p.global = g;
  p.left = prev;
  return p;
}

void Sequence::insert_at(std::uint64_t global, Run run) {
  // Find the block: a global index on a block boundary goes to the end of the earlier block.
  const std::size_t bi = block_for_insert(global);
  const std::uint64_t acc = hint_.total_before;
  Block& b = *blocks_[bi];
  std::size_t ri = 0;
  std::uint64_t off = global - acc;
  for (; ri < b.runs.size(); ++ri) {
    if (off == 0) break;
    if (off < b.runs[ri].len) {
      split_run(b, ri, static_cast<std::uint32_t>(off));
      ++ri;
      off = 0;
      break;
    }
    off -= b.runs[ri].len;
  }
  total_ += run.len;
  b.total += run.len;
  changed(bi, run.len, run.visible ? run.len : 0);
  if (run.visible) {
    visible_ += run.len;
    visible_utf8_ += run.utf8;
    b.visible += run.len;
    b.visible_utf8 += run.utf8;
  }
  if (ri > 0) {
    Run& prev = b.runs[ri - 1];
    if (prev.id.peer == run.id.peer &&
        prev.id.counter + static_cast<Counter>(prev.len) == run.id.counter && run.left &&
        *run.left == prev.last() && prev.right == run.right && prev.visible == run.visible &&
        (kind_ != SequenceKind::text || prev.text_at + prev.utf8 == run.text_at) &&
        (kind_ != SequenceKind::values || prev.text_at + prev.len == run.text_at)) {
      prev.len += run.len;
      prev.utf8 += run.utf8;
      index_atoms(run.id, run.len, &b);
      return;
    }
  }
  index_atoms(run.id, run.len, &b);
  b.runs.insert(b.runs.begin() + static_cast<std::ptrdiff_t>(ri), std::move(run));
  maybe_split_block(bi);
}

void Sequence::insert_local(std::uint64_t global, Run run, std::string_view text,
                            std::span<const Payload> values) {
  store(run, text, values);
  insert_at(global, std::move(run));
}

void Sequence::integrate(Run run, std::string_view text, std::span<const Payload> values) {
  store(run, text, values);
  const auto total = static_cast<std::int64_t>(total_);
  std::int64_t left = global_or(run.left, -1);
  std::int64_t right = global_or(run.right, total);
  if (right <= left) right = total;  // origins out of order: only malformed input does this
  std::int64_t dest = left + 1;
  if (dest != right) {
    bool scanning = false;
    // Walk the atoms after the left origin, run by run.
    std::size_t bi = block_for_atom(static_cast<std::uint64_t>(dest));
    const std::uint64_t acc = hint_.total_before;
    std::size_t ri = 0;
    std::uint64_t off = static_cast<std::uint64_t>(dest) - acc;
    while (ri < blocks_[bi]->runs.size() && off >= blocks_[bi]->runs[ri].len) {
      off -= blocks_[bi]->runs[ri].len;
      ++ri;
    }
    for (std::int64_t i = dest;;) {
      if (!scanning) dest = i;
      if (i >= total || i >= right) break;
      while (ri >= blocks_[bi]->runs.size()) {
        ++bi;
        ri = 0;
      }
      const Run& other = blocks_[bi]->runs[ri];
      if (off > 0 && i - 1 > left) {
        // Atoms inside a run have the previous atom as left origin, which lies past `left`:
        // all of them are skipped without changing the scanning state.
        auto step = std::min<std::int64_t>(other.len - off, right - i);
        i += step;
        off += static_cast<std::uint64_t>(step);
        if (off == other.len) {
          off = 0;
          ++ri;
        }
        continue;
      }
      std::int64_t oleft = off > 0 ? i - 1 : global_or(other.left, -1);
      std::int64_t oright = global_or(other.right, total);
      if (oleft < left) break;
      if (oleft == left) {
        if (oright < right) {
          scanning = true;
        } else if (oright == right) {
          if (run.id.peer < other.id.peer) break;
          scanning = false;
        } else {
          scanning = false;
        }
      }
      ++i;
      if (++off == other.len) {
        off = 0;
        ++ri;
      }
    }
  }
  insert_at(static_cast<std::uint64_t>(dest), std::move(run));
}

void Sequence::set_visible(AtomSpan span, bool visible) {
  Counter c = span.id.counter;
  const Counter end = span.id.counter + static_cast<Counter>(span.len);
  while (c < end) {
    auto loc = locate(Id{span.id.peer, c});
    if (!loc) {
      // Not held here (only crafted input names such atoms): go on at the next run start.
      auto next = next_run_start(Id{span.id.peer, c});
      if (!next) break;
      c = *next;
      continue;
    }
    Block& b = *loc->block;
    std::size_t ri = loc->run;
    if (b.runs[ri].visible == visible) {
      c = b.runs[ri].id.counter + static_cast<Counter>(b.runs[ri].len);
      continue;
    }
    if (loc->offset > 0) {
      split_run(b, ri, loc->offset);
      ++ri;
    }
    auto want = static_cast<std::uint32_t>(end - c);
    if (b.runs[ri].len > want) split_run(b, ri, want);
    Run& r = b.runs[ri];
    r.visible = visible;
    const std::size_t bi = position_of(&b);
    changed(bi, 0, visible ? static_cast<std::int64_t>(r.len) : -static_cast<std::int64_t>(r.len));
    if (visible) {
      b.visible += r.len;
      b.visible_utf8 += r.utf8;
      visible_ += r.len;
      visible_utf8_ += r.utf8;
    } else {
      b.visible -= r.len;
      b.visible_utf8 -= r.utf8;
      visible_ -= r.len;
      visible_utf8_ -= r.utf8;
    }
    c = r.id.counter + static_cast<Counter>(r.len);
    maybe_split_block(bi);
  }
}

std::vector<AtomSpan> Sequence::hide_visible(std::uint64_t pos, std::uint64_t n) {
  std::vector<AtomSpan> out;
  std::size_t bi = block_for_visible(pos);
  pos -= hint_.visible_before;
  // Every block changed lies at or after the hint, so its prefix sums stay right.
  for (; bi < blocks_.size() && n > 0; ++bi) {
    Block& b = *blocks_[bi];
    if (pos >= b.visible) {
      pos -= b.visible;
      continue;
    }
    for (std::size_t ri = 0; ri < b.runs.size() && n > 0; ++ri) {
      if (!b.runs[ri].visible) continue;
      if (pos >= b.runs[ri].len) {
        pos -= b.runs[ri].len;
        continue;
      }
      if (pos > 0) {
        split_run(b, ri, static_cast<std::uint32_t>(pos));
        ++ri;
        pos = 0;
      }
      if (b.runs[ri].len > n) split_run(b, ri, static_cast<std::uint32_t>(n));
      Run& r = b.runs[ri];
      r.visible = false;
      b.visible -= r.len;
      b.visible_utf8 -= r.utf8;
      visible_ -= r.len;
      visible_utf8_ -= r.utf8;
      n -= r.len;
      out.push_back(AtomSpan{r.id, r.len});
    }
    // The second half of a split block holds only atoms already passed.
    if (maybe_split_block(bi)) ++bi;
  }
  return out;
}

std::vector<AtomSpan> Sequence::visible_spans(std::uint64_t pos, std::uint64_t n) const {
  std::vector<AtomSpan> out;
  const std::size_t first = block_for_visible(pos);
  pos -= hint_.visible_before;
  for (std::size_t bi = first; bi < blocks_.size() && n > 0; ++bi) {
    const Block& b = *blocks_[bi];
    if (pos >= b.visible) {
      pos -= b.visible;
      continue;
    }
    for (auto& r : b.runs) {
      if (n == 0) break;
      if (!r.visible) continue;
      if (pos >= r.len) {
        pos -= r.len;
        continue;
      }
      auto take = static_cast<std::uint32_t>(std::min<std::uint64_t>(r.len - pos, n));
      out.push_back(AtomSpan{Id{r.id.peer, r.id.counter + static_cast<Counter>(pos)}, take});
      n -= take;
      pos = 0;
    }
  }
  return out;
}

std::optional<Id> Sequence::visible_at(std::uint64_t pos) const {
  auto spans = visible_spans(pos, 1);
  if (spans.empty()) return std::nullopt;
  return spans.front().id;
}

std::optional<std::uint64_t> Sequence::visible_index_of(Id id) const {
  auto loc = locate(id);
  if (!loc) return std::nullopt;
  position_of(loc->block);
  std::uint64_t v = hint_.visible_before;
  const Block& b = *loc->block;
  for (std::size_t r = 0; r < loc->run; ++r)
    if (b.runs[r].visible) v += b.runs[r].len;
  if (b.runs[loc->run].visible) v += loc->offset;
  return v;
}

std::optional<std::uint32_t> Sequence::arena_offset(Id first, std::string_view text) const {
  if (kind_ != SequenceKind::text) return std::nullopt;
  auto loc = locate(first);
  if (!loc) return std::nullopt;
  const Run& r = loc->block->runs[loc->run];
  const std::string_view run_text = std::string_view(arena_).substr(r.text_at, r.utf8);
  const std::size_t into = r.utf8 == r.len ? loc->offset : utf8::advance(run_text, 0, loc->offset);
  const std::size_t at = r.text_at + into;
  if (at + text.size() > arena_.size() || arena_.compare(at, text.size(), text) != 0)
    return std::nullopt;
  return static_cast<std::uint32_t>(at);
}

const Payload* Sequence::value_of(Id id) const {
  if (kind_ != SequenceKind::values) return nullptr;
  auto loc = locate(id);
  if (!loc) return nullptr;
  return &values_[loc->block->runs[loc->run].text_at + loc->offset];
}

std::string Sequence::text() const {
  std::string out;
  out.reserve(visible_utf8_);
  for (auto& b : blocks_)
    for (auto& r : b->runs)
      if (r.visible) out.append(arena_, r.text_at, r.utf8);
  return out;
}

}  // namespace rovedizi::crdt::detail

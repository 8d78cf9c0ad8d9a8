/*
 * Measures, cuts and joins ops, treating each as a run of atoms with consecutive counters.
 * slice_change walks a change's ops, skips those outside the range and trims copies of those that
 * straddle its ends, front first; merge_op goes the other way and grows one op by its successor.
 * Both find where an op ends through op_len. No state is shared, and the cutting functions rely on
 * counts within their stated range.
 */
#include "crdt/change.h"

#include <algorithm>

#include "crdt/utf8.h"

namespace rovedizi::crdt::detail {

std::uint32_t op_len(const OpContent& content) {
  struct Visitor {
    std::uint32_t operator()(const InsertText& o) const { return o.len; }
    std::uint32_t operator()(const InsertValues& o) const {
      return static_cast<std::uint32_t>(o.values.size());
    }
    std::uint32_t operator()(const Delete& o) const {
      // Widening first lets the lowest int32 be negated: -2147483648 gives 2147483648, which fits
      // uint32.
      return o.len < 0 ? static_cast<std::uint32_t>(-static_cast<std::int64_t>(o.len))
                       : static_cast<std::uint32_t>(o.len);
    }
    std::uint32_t operator()(const MapSet&) const { return 1; }
    std::uint32_t operator()(const Move&) const { return 1; }
  };
  return std::visit(Visitor{}, content);
}

namespace {

// Where the first `n` scalars of an inserted text end (one byte each when it is all ASCII).
std::size_t text_bytes(const InsertText& t, std::uint32_t n) {
  return t.text.size() == t.len ? n : utf8::advance(t.text, 0, n);
}

}  // namespace

void op_drop_front(Op& op, std::uint32_t n, PeerId peer) {
  // Taken before the counter moves: with counter 10 and n 3 this is atom 12, and the op then
  // starts at 13. What remains of an insert takes that atom as its left neighbour and keeps its
  // right one.
  const Id last_dropped{peer, op.counter + static_cast<Counter>(n) - 1};
  op.counter += static_cast<Counter>(n);
  if (auto* t = std::get_if<InsertText>(&op.content)) {
    // The bytes go before len shrinks, because text_bytes compares the two to detect ASCII.
    t->text.erase(0, text_bytes(*t, n));
    t->len -= n;
    t->left = last_dropped;
  } else if (auto* v = std::get_if<InsertValues>(&op.content)) {
    v->values.erase(v->values.begin(), v->values.begin() + n);
    v->left = last_dropped;
  } else if (auto* d = std::get_if<Delete>(&op.content)) {
    // Targets 5, 6, 7, 8 less one give target 6, len 3; targets 8, 7, 6, 5 less one give target 7,
    // len -3.
    if (d->len > 0) {
      d->target.counter += static_cast<Counter>(n);
      d->len -= static_cast<std::int32_t>(n);
    } else {
      d->target.counter -= static_cast<Counter>(n);
      d->len += static_cast<std::int32_t>(n);
    }
  }
}

void op_keep_front(Op& op, std::uint32_t n) {
  if (auto* t = std::get_if<InsertText>(&op.content)) {
    t->text.resize(text_bytes(*t, n));
    t->len = n;
  } else if (auto* v = std::get_if<InsertValues>(&op.content)) {
    v->values.resize(n);
  } else if (auto* d = std::get_if<Delete>(&op.content)) {
    d->len = d->len > 0 ? static_cast<std::int32_t>(n) : -static_cast<std::int32_t>(n);
  }
}

Change slice_change(const Change& change, Counter from, Counter to) {
  from = std::max(from, change.counter);
  to = std::min(to, change.end());
  Change out;
  out.peer = change.peer;
  out.counter = from;
  out.lamport = change.lamport + static_cast<Lamport>(from - change.counter);
  if (from == change.counter) out.deps = change.deps;
  for (const Op& op : change.ops) {
    Counter op_end = op.counter + static_cast<Counter>(op_len(op.content));
    if (op_end <= from || op.counter >= to) continue;
    Op part = op;
    if (part.counter < from)
      op_drop_front(part, static_cast<std::uint32_t>(from - part.counter), change.peer);
    // Dropping the front leaves op_end as it was. Slicing [13, 17) from an op on 12 to 17 drops
    // one atom, then keeps 17 - 13 = 4.
    if (op_end > to) op_keep_front(part, static_cast<std::uint32_t>(to - part.counter));
    out.ops.push_back(std::move(part));
  }
  out.len = static_cast<std::uint32_t>(to - from);
  return out;
}

bool merge_op(Op& into, const Op& op, PeerId peer) {
  if (into.container != op.container) return false;
  const Counter into_end = into.counter + static_cast<Counter>(op_len(into.content));
  if (into_end != op.counter) return false;
  if (auto* a = std::get_if<InsertText>(&into.content)) {
    auto* b = std::get_if<InsertText>(&op.content);
    if (!b || b->left != Id{peer, into_end - 1} || a->right != b->right) return false;
    a->text += b->text;
    a->len += b->len;
    return true;
  }
  if (auto* a = std::get_if<InsertValues>(&into.content)) {
    auto* b = std::get_if<InsertValues>(&op.content);
    if (!b || b->left != Id{peer, into_end - 1} || a->right != b->right) return false;
    a->values.insert(a->values.end(), b->values.begin(), b->values.end());
    return true;
  }
  if (auto* a = std::get_if<Delete>(&into.content)) {
    auto* b = std::get_if<Delete>(&op.content);
    if (!b || b->len <= 0 || a->target.peer != b->target.peer) return false;
    const std::int64_t alen = op_len(into.content);
    if (a->len > 0 && a->target.counter + alen == b->target.counter) {
      a->len += b->len;
      return true;
    }
    // Deleting backwards (backspace): the new span ends where the old one's lowest atom is.
    const std::int64_t lowest = a->len > 0 ? a->target.counter : a->target.counter - alen + 1;
    // A forward span longer than one cannot turn round, as its atoms already stand for rising
    // targets; a span of one has no direction yet. Target 9 followed by target 8 gives lowest 9
    // and 8 + 1 == 9, so len becomes -2.
    if ((a->len < 0 || a->len == 1) && b->target.counter + b->len == lowest) {
      a->len = -static_cast<std::int32_t>(alen + b->len);
      return true;
    }
    return false;
  }
  return false;
}

}  // namespace rovedizi::crdt::detail

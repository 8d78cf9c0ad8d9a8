#include "crdt/op_log.h"

#include <algorithm>
#include <string_view>

#include "crdt/codec.h"
#include "crdt/value_codec.h"
#include "util/heap_arena.h"

namespace rovedizi::crdt::detail {

namespace {

// A chunk's bytes, its terminating zero included, fill the largest block a heap arena serves,
// so a log written while its document's arena is current keeps its chunks in that arena's pages.
constexpr std::size_t kChunk = util::kArenaLargestBlock - 1;

// The log's own tag beside the blob's: a text op whose bytes its text's arena holds.
constexpr std::uint8_t kArenaText = 6;

struct OpWriter {
  codec::Writer& w;
  PeerTable& peers;
  const TextArenas& texts;
  PeerId author;

  void id(Id i) {
    w.uvarint(peers.index(i.peer));
    w.uvarint(static_cast<std::uint32_t>(i.counter));
  }
  void origin(const std::optional<Id>& o) {
    w.byte(o ? 1 : 0);
    if (o) id(*o);
  }
  void op(const Op& op) {
    w.uvarint(op.container);
    if (auto* t = std::get_if<InsertText>(&op.content)) {
      const auto at = texts.find(op.container, Id{author, op.counter}, t->text);
      w.byte(at ? kArenaText : std::uint8_t{kInsertText});
      origin(t->left);
      origin(t->right);
      w.uvarint(t->len);
      if (at) {
        w.uvarint(*at);
        w.uvarint(t->text.size());
      } else {
        w.string(t->text);
      }
    } else if (auto* v = std::get_if<InsertValues>(&op.content)) {
      w.byte(kInsertValues);
      origin(v->left);
      origin(v->right);
      w.uvarint(v->values.size());
      for (auto& p : v->values) write_payload(w, p);
    } else if (auto* d = std::get_if<Delete>(&op.content)) {
      w.byte(kDelete);
      id(d->target);
      w.svarint(d->len);
    } else if (auto* m = std::get_if<MapSet>(&op.content)) {
      w.byte(kMapSet);
      w.string(m->key);
      write_map_entry_value(w, m->value);
    } else if (auto* mv = std::get_if<Move>(&op.content)) {
      w.byte(kMove);
      id(mv->element);
      origin(mv->left);
      origin(mv->right);
    }
  }
};

// The bytes were written by OpWriter, so every read succeeds.
struct OpReader {
  codec::Reader& r;
  const PeerTable& peers;
  const TextArenas& texts;
  std::uint32_t container = 0;

  std::uint64_t num() { return *r.uvarint(); }
  Id id() {
    const PeerId p = peers.ids[static_cast<std::size_t>(num())];
    return Id{p, static_cast<Counter>(num())};
  }
  std::optional<Id> origin() {
    if (*r.byte() == 0) return std::nullopt;
    return id();
  }
  OpContent content() {
    const std::uint8_t kind = *r.byte();
    switch (kind) {
      case kInsertText:
      case kArenaText: {
        InsertText t;
        t.left = origin();
        t.right = origin();
        t.len = static_cast<std::uint32_t>(num());
        if (kind == kArenaText) {
          const auto at = static_cast<std::uint32_t>(num());
          t.text = std::string(texts.read(container, at, static_cast<std::uint32_t>(num())));
        } else {
          t.text = std::string(*r.string());
        }
        return t;
      }
      case kInsertValues: {
        InsertValues v;
        v.left = origin();
        v.right = origin();
        const auto n = static_cast<std::size_t>(num());
        v.values.reserve(n);
        for (std::size_t i = 0; i < n; ++i) v.values.push_back(*read_payload(r));
        return v;
      }
      case kDelete: {
        Delete d;
        d.target = id();
        d.len = static_cast<std::int32_t>(*r.svarint());
        return d;
      }
      case kMapSet: {
        MapSet m;
        m.key = std::string(*r.string());
        switch (*r.byte()) {
          case 0:
            m.value = Payload(*read_value(r));
            break;
          case 1:
            m.value = Payload(static_cast<ContainerType>(*r.byte()));
            break;
          default:
            break;
        }
        return m;
      }
      default: {
        Move mv;
        mv.element = id();
        mv.left = origin();
        mv.right = origin();
        return mv;
      }
    }
  }
};

// Steps over one op's bytes without building it; returns its atom count.
struct OpSkipper {
  codec::Reader& r;

  std::uint64_t num() { return *r.uvarint(); }
  void id() {
    num();
    num();
  }
  void origin() {
    if (*r.byte() != 0) id();
  }
  std::uint32_t op() {
    num();  // container
    const std::uint8_t kind = *r.byte();
    switch (kind) {
      case kInsertText:
      case kArenaText: {
        origin();
        origin();
        const auto len = static_cast<std::uint32_t>(num());
        if (kind == kArenaText) {
          id();
        } else {
          r.string();
        }
        return len;
      }
      case kInsertValues: {
        origin();
        origin();
        const auto n = static_cast<std::uint32_t>(num());
        for (std::uint32_t i = 0; i < n; ++i) skip_payload(r);
        return n;
      }
      case kDelete: {
        id();
        const std::int64_t len = *r.svarint();
        return static_cast<std::uint32_t>(len < 0 ? -len : len);
      }
      case kMapSet:
        r.string();
        switch (*r.byte()) {
          case 0:
            skip_payload(r);
            break;
          case 1:
            r.byte();
            break;
          default:
            break;
        }
        return 1;
      default:
        id();
        origin();
        origin();
        return 1;
    }
  }
};

}  // namespace

std::uint32_t PeerTable::index(PeerId peer) {
  auto [it, fresh] = slots.try_emplace(peer, static_cast<std::uint32_t>(ids.size()));
  if (fresh) ids.push_back(peer);
  return it->second;
}

void PackedOps::append(const Op& op, PeerId peer, PeerTable& peers, const TextArenas& texts) {
  // One scratch buffer per thread: writing an op allocates nothing once it has grown.
  thread_local codec::Writer scratch;
  // Reserved past the largest block an arena serves: the buffer outlives every document, so it
  // must not sit in the arena of the one that first wrote through it.
  if (scratch.out().capacity() <= util::kArenaLargestBlock)
    scratch.out().reserve(2 * util::kArenaLargestBlock);
  scratch.out().clear();
  OpWriter{scratch, peers, texts, peer}.op(op);
  const std::string& bytes = scratch.out();
  if (chunks_.empty() ||
      (!chunks_.back().empty() && chunks_.back().size() + bytes.size() > kChunk)) {
    // A first chunk grows as ops arrive (most changes stay small) and keeps no spare capacity
    // once full; the chunks after it are made at their full size.
    if (!chunks_.empty()) {
      if (chunks_.size() == 1) chunks_.back().shrink_to_fit();
      chunks_.emplace_back().reserve(std::max(kChunk, bytes.size()));
    } else {
      chunks_.emplace_back();
    }
  }
  std::string& last = chunks_.back();
  const std::size_t needed = last.size() + bytes.size();
  if (needed > last.capacity() && needed <= kChunk) {
    // The string's own growth doubles its capacity, which would take the first chunk past
    // kChunk: it grows to at most kChunk here.
    std::string grown;
    grown.reserve(std::min(std::max(needed, 2 * last.capacity()), kChunk));
    grown.append(last);
    last.swap(grown);
  }
  last += bytes;
  ++count_;
}

Op PackedOps::read(const PeerTable& peers, const TextArenas& texts, Cursor& at) const {
  if (at.offset == chunks_[at.chunk].size()) {
    ++at.chunk;
    at.offset = 0;
  }
  const std::string_view chunk = std::string_view(chunks_[at.chunk]).substr(at.offset);
  codec::Reader r(chunk);
  OpReader reader{r, peers, texts};
  Op op;
  op.container = static_cast<std::uint32_t>(reader.num());
  reader.container = op.container;
  op.counter = at.counter;
  op.content = reader.content();
  at.offset += static_cast<std::uint32_t>(chunk.size() - r.remaining());
  at.counter += static_cast<Counter>(op_len(op.content));
  return op;
}

Counter PackedOps::skip(Cursor& at) const {
  if (at.offset == chunks_[at.chunk].size()) {
    ++at.chunk;
    at.offset = 0;
  }
  const std::string_view chunk = std::string_view(chunks_[at.chunk]).substr(at.offset);
  codec::Reader r(chunk);
  const std::uint32_t len = OpSkipper{r}.op();
  at.offset += static_cast<std::uint32_t>(chunk.size() - r.remaining());
  at.counter += static_cast<Counter>(len);
  return at.counter;
}

void LoggedChange::add(Op op, PeerTable& peers, const TextArenas& texts, bool merge) {
  if (last && merge && merge_op(*last, op, peer)) return;
  if (last) packed.append(*last, peer, peers, texts);
  last = std::move(op);
}

Change LoggedChange::unpack(const PeerTable& peers, const TextArenas& texts) const {
  Change out;
  static_cast<ChangeHeader&>(out) = *this;
  out.ops.reserve(op_count());
  PackedOps::Cursor at = begin();
  for (std::uint32_t i = 0; i < packed.size(); ++i)
    out.ops.push_back(packed.read(peers, texts, at));
  if (last) out.ops.push_back(*last);
  return out;
}

Change LoggedChange::slice(Counter from, Counter to, const PeerTable& peers,
                           const TextArenas& texts) const {
  Change overlapping;
  static_cast<ChangeHeader&>(overlapping) = *this;
  PackedOps::Cursor at = begin();
  for (std::uint32_t i = 0; i < packed.size() && at.counter < to; ++i) {
    PackedOps::Cursor next = at;
    if (packed.skip(next) > from) {
      overlapping.ops.push_back(packed.read(peers, texts, at));
    } else {
      at = next;
    }
  }
  if (last) overlapping.ops.push_back(*last);
  return slice_change(overlapping, from, to);
}

}  // namespace rovedizi::crdt::detail

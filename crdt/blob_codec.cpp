/*
 * Turns a document's changes into a sealed binary blob and reads such a blob back. On the way out
 * BodyWriter encodes the log first, numbering peers and containers as it meets them, then puts the
 * finished tables in front; seal_blob compresses that body where it pays and adds version vectors,
 * checksum and header. BodyBuilder, PieceDeflater and seal_pieces reach the same layout from parts
 * that were encoded and deflated separately. decode_blob undoes the steps in reverse, has
 * BodyReader check each reference and range, and finally compares the stored version vectors with
 * ones recomputed from the changes.
 */
#include "crdt/blob_codec.h"

#include <zlib.h>

#include <algorithm>
#include <limits>
#include <unordered_map>
#include <utility>

#include "crdt/codec.h"
#include "crdt/utf8.h"
#include "crdt/value_codec.h"

namespace rovedizi::crdt {

namespace {

constexpr std::string_view kMagic = "RVCD";
constexpr std::uint8_t kFormat = 1;
constexpr std::uint8_t kFlagCompressed = 1;
// A chat's whole snapshot is sealed at every save, so a long chat's saves were mostly deflate:
// the fastest level takes much less time for a somewhat larger body, and any reader inflates
// every level alike.
constexpr int kDeflateLevel = Z_BEST_SPEED;
// What a compressed body may inflate to: at most kMaxInflateRatio times its stored bytes and
// never past kMaxInflatedBody, so that a few kilobytes from a peer cannot ask for hundreds of
// megabytes. The encoder stores a body raw when its packed form would break either bound.
constexpr std::size_t kMaxInflatedBody = std::size_t{64} << 20;
constexpr std::size_t kMaxInflateRatio = 64;
// The sum is 11, the offset at which the checksummed part of a blob starts.
constexpr std::size_t kHeaderSize = 4 + 1 + 1 + 1 + 4;

using detail::kCompressAbove;
using detail::kDelete;
using detail::kInsertText;
using detail::kInsertValues;
using detail::kMapSet;
using detail::kMove;

CrdtError malformed(std::string detail) {
  return CrdtError{CrdtErrorCode::malformed, std::move(detail)};
}

// Here packed is the length of the zlib stream without the size prefix, and both sealing paths and
// the decoder must count it that way or they would disagree at the limit. A stream of 1,000 bytes
// may inflate to 64,000; one of 2 MiB would reach 128 MiB by ratio, so the 64 MiB cap decides.
bool inflates_within_bounds(std::uint64_t inflated, std::uint64_t packed) {
  return inflated <= kMaxInflatedBody && inflated <= packed * kMaxInflateRatio;
}

// Body indexes are handed out in order of first use and entries are only appended, so an index
// already written to the log stays valid while the tables grow. The container_of callback is held
// by reference and must outlive the writer.
class BodyWriter {
 public:
  explicit BodyWriter(const std::function<ContainerId(std::uint32_t)>& container_of)
      : container_of_(container_of) {}

  // The candidate index is the current table size, which is used only if the peer is new: peers 9,
  // 4, 9 get 0, 1, 0.
  std::uint64_t peer(PeerId p) {
    auto [it, fresh] = peers_.try_emplace(p, peer_list_.size());
    if (fresh) peer_list_.push_back(p);
    return it->second;
  }
  std::uint64_t container(std::uint32_t index) {
    // A document's container indexes are dense: most find their slot in a plain vector.
    if (index < kDenseContainers) {
      // Growth at least doubles, so rising indexes do not cause a resize each time: with 8 slots,
      // index 8 grows the vector to 16 and index 20 to 21. New slots are zero, which reads as not
      // registered.
      if (index >= dense_.size())
        dense_.resize(std::max<std::size_t>(index + 1, dense_.size() * 2));
      std::uint32_t& slot = dense_[index];
      // The slot stores the list size after the push, one more than the body index, so that 0 can
      // mean free. If document index 7 comes first, its slot holds 1 and the method returns 0.
      if (slot == 0) {
        container_list_.push_back(index);
        slot = static_cast<std::uint32_t>(container_list_.size());
      }
      return slot - 1;
    }
    // The map draws its numbers from the same container_list_ as the dense slots, so both groups
    // share one sequence of body indexes.
    auto [it, fresh] = containers_.try_emplace(index, container_list_.size());
    if (fresh) container_list_.push_back(index);
    return it->second;
  }

  void id(codec::Writer& w, Id id) {
    w.uvarint(peer(id.peer));
    w.uvarint(static_cast<std::uint32_t>(id.counter));
  }
  void origin(codec::Writer& w, const std::optional<Id>& o) {
    if (!o) {
      w.byte(0);
      return;
    }
    w.byte(1);
    id(w, *o);
  }
  // The field order here must match BodyReader::read_op. The op's own counter is not written; the
  // reader rebuilds it from the change's first counter and the lengths of the ops before it, so
  // ops must be written in counter order without gaps.
  void op(codec::Writer& w, const detail::Op& op) {
    w.uvarint(container(op.container));
    if (auto* t = std::get_if<detail::InsertText>(&op.content)) {
      w.byte(kInsertText);
      origin(w, t->left);
      origin(w, t->right);
      w.string(t->text);
    } else if (auto* v = std::get_if<detail::InsertValues>(&op.content)) {
      w.byte(kInsertValues);
      origin(w, v->left);
      origin(w, v->right);
      w.uvarint(v->values.size());
      for (auto& p : v->values) detail::write_payload(w, p);
    } else if (auto* d = std::get_if<detail::Delete>(&op.content)) {
      w.byte(kDelete);
      id(w, d->target);
      w.svarint(d->len);
    } else if (auto* m = std::get_if<detail::MapSet>(&op.content)) {
      w.byte(kMapSet);
      w.string(m->key);
      detail::write_map_entry_value(w, m->value);
    } else if (auto* mv = std::get_if<detail::Move>(&op.content)) {
      w.byte(kMove);
      id(w, mv->element);
      origin(w, mv->left);
      origin(w, mv->right);
    }
  }

  std::string finish(const std::vector<const detail::Change*>& changes) {
    begin(changes.size());
    for (const detail::Change* c : changes) {
      change(*c, c->ops.size());
      for (auto& o : c->ops) op(o);
    }
    return finish_tables();
  }

  // The same body in pieces: begin, then each change's header followed by its ops, then the
  // tables. The log registers containers and peers, the container table more peers: they are
  // written in that order, then laid out as peers, containers, change count, log.
  void begin(std::size_t changes) { changes_ = changes; }
  // The op count goes out before the ops themselves, so the caller must follow with exactly that
  // many op calls before the next change.
  void change(const detail::ChangeHeader& c, std::size_t ops) {
    log_.uvarint(peer(c.peer));
    log_.uvarint(static_cast<std::uint32_t>(c.counter));
    log_.uvarint(c.lamport);
    log_.uvarint(c.deps.size());
    for (Id d : c.deps) id(log_, d);
    log_.uvarint(ops);
  }
  void op(const detail::Op& o) { op(log_, o); }
  std::size_t written() const { return log_.size(); }
  // This empties the log but leaves the peer and container tables alone, so the next piece goes on
  // with the same indexes. After it, written() counts from zero again.
  std::string take_log() { return std::exchange(log_.out(), {}); }
  const std::vector<PeerId>& peer_list() const { return peer_list_; }
  const std::vector<std::uint32_t>& container_list() const { return container_list_; }
  // Entries get indexes in the order given, after those already present; one that is already
  // registered keeps its index. On a fresh writer this reproduces the numbering of the writer the
  // lists came from.
  void adopt(std::span<const PeerId> peers, std::span<const std::uint32_t> containers) {
    for (PeerId p : peers) peer(p);
    for (std::uint32_t c : containers) container(c);
  }
  std::string finish_tables(bool with_log = true) {
    // The entries must be built before lead() is called: a child container's id can register a
    // peer the log did not mention, and lead() writes the peer count and list.
    const std::string entries = table(0, container_list_.size());
    codec::Writer out;
    out.bytes(lead());
    out.bytes(entries);
    out.uvarint(changes_);
    // Without the log the result ends right after the change count, which is where the log's bytes
    // belong.
    if (with_log) out.bytes(log_.out());
    return std::move(out.out());
  }
  // The container table's entries [from, to) (of the containers registered), registering the
  // peers they name.
  std::string table(std::size_t from, std::size_t to) {
    codec::Writer table;
    for (std::size_t i = from; i < to; ++i) {
      const ContainerId cid = container_of_(container_list_[i]);
      table.byte(static_cast<std::uint8_t>(cid.type));
      table.byte(cid.root ? 1 : 0);
      if (cid.root) {
        table.string(cid.name);
      } else {
        id(table, cid.id);
      }
    }
    return std::move(table.out());
  }
  // What comes before the table's entries: the peer table and the container count.
  std::string lead() const {
    codec::Writer out;
    out.uvarint(peer_list_.size());
    for (PeerId p : peer_list_) out.uvarint(p);
    out.uvarint(container_list_.size());
    return std::move(out.out());
  }
  std::string change_count() const {
    codec::Writer out;
    out.uvarint(changes_);
    return std::move(out.out());
  }

 private:
  const std::function<ContainerId(std::uint32_t)>& container_of_;
  codec::Writer log_;
  std::size_t changes_ = 0;
  std::unordered_map<PeerId, std::uint64_t> peers_;
  std::vector<PeerId> peer_list_;
  // Indexes from 4,194,304 up go to the map, so a single huge index cannot make dense_ grow to
  // match it.
  static constexpr std::uint32_t kDenseContainers = std::uint32_t{1} << 22;
  std::vector<std::uint32_t> dense_;  // body index + 1 by document index; 0 when not registered
  std::unordered_map<std::uint32_t, std::uint64_t> containers_;  // the others
  // Position is the body index and the value is the document index.
  std::vector<std::uint32_t> container_list_;
};

// The rest field is a view into the caller's bytes, so a Header must not outlive them.
struct Header {
  BlobKind kind;
  std::uint8_t flags;
  std::uint32_t checksum;
  std::string_view rest;  // after the checksum field
};

std::expected<Header, CrdtError> read_header(std::string_view bytes) {
  // The size test comes first and makes the fixed offsets below valid, including the four checksum
  // bytes, so that the unchecked dereference of u32le has its input.
  if (bytes.size() < kHeaderSize || bytes.substr(0, 4) != kMagic)
    return std::unexpected(malformed("not a document blob"));
  auto format = static_cast<std::uint8_t>(bytes[4]);
  // The format is tested before kind and flags, so a blob of another format is reported as
  // unsupported_version and not as malformed.
  if (format != kFormat)
    return std::unexpected(
        CrdtError{CrdtErrorCode::unsupported_version, "format " + std::to_string(format)});
  auto kind = static_cast<std::uint8_t>(bytes[5]);
  if (kind > 1) return std::unexpected(malformed("unknown blob kind"));
  Header h;
  h.kind = static_cast<BlobKind>(kind);
  h.flags = static_cast<std::uint8_t>(bytes[6]);
  // Bits other than the compression bit are refused: flags of 1 pass, 2 and 3 do not.
  if (h.flags & ~kFlagCompressed) return std::unexpected(malformed("unknown blob flags"));
  codec::Reader r(bytes.substr(7, 4));
  h.checksum = *r.u32le();
  h.rest = bytes.substr(kHeaderSize);
  return h;
}

// The vector is stored as a length-prefixed string. A bad length is reported here, while an error
// from decoding the content is passed on unchanged.
std::expected<VersionVector, CrdtError> read_version(codec::Reader& r) {
  auto len = r.string();
  if (!len) return std::unexpected(malformed("version vector"));
  return VersionVector::decode(*len);
}

// Reads a body once, front to back. Both tables come before the changes, so each peer or container
// index can be checked against a complete table when it is met.
class BodyReader {
 public:
  explicit BodyReader(std::string_view body) : r_(body) {}

  std::expected<detail::DecodedBlob, CrdtError> read() {
    detail::DecodedBlob out;
    auto np = r_.count();
    if (!np) return fail("peer table");
    peers_.reserve(detail::bounded_reserve(*np));
    for (std::size_t i = 0; i < *np; ++i) {
      auto p = r_.uvarint();
      if (!p) return fail("peer id");
      peers_.push_back(*p);
    }
    auto nc = r_.count(2);
    if (!nc) return fail("container table");
    for (std::size_t i = 0; i < *nc; ++i) {
      auto type = r_.byte();
      auto root = r_.byte();
      if (!type || *type > 3 || !root || *root > 1) return fail("container entry");
      if (*root) {
        auto name = r_.string();
        if (!name) return fail("container name");
        out.containers.push_back(
            ContainerId::make_root(std::string(*name), static_cast<ContainerType>(*type)));
      } else {
        // A child container names its creator by peer index, which can be resolved because the
        // peer table has been read by now.
        auto i2 = id();
        if (!i2) return fail("container id");
        out.containers.push_back(ContainerId::make_child(*i2, static_cast<ContainerType>(*type)));
      }
    }
    // This points at a local of read() and is used by read_op during the loop below; it must not
    // be used once read() has returned.
    containers_ = &out.containers;
    auto nchanges = r_.count(5);
    if (!nchanges) return fail("change count");
    out.changes.reserve(detail::bounded_reserve(*nchanges));
    for (std::size_t i = 0; i < *nchanges; ++i) {
      auto c = change();
      if (!c) return std::unexpected(c.error());
      out.changes.push_back(std::move(*c));
    }
    // Bytes left over after the last change make the whole body malformed.
    if (!r_.done()) return fail("trailing body bytes");
    return out;
  }

 private:
  std::unexpected<CrdtError> fail(const char* what) { return std::unexpected(malformed(what)); }

  std::optional<PeerId> peer() {
    auto i = r_.uvarint();
    if (!i || *i >= peers_.size()) return std::nullopt;
    return peers_[*i];
  }
  std::optional<Counter> counter() {
    auto c = r_.uvarint();
    // Atom counters stay below the limit: a change must end at or before it.
    if (!c || *c >= static_cast<std::uint64_t>(std::numeric_limits<Counter>::max()))
      return std::nullopt;
    return static_cast<Counter>(*c);
  }
  std::optional<Id> id() {
    auto p = peer();
    if (!p) return std::nullopt;
    auto c = counter();
    if (!c) return std::nullopt;
    return Id{*p, *c};
  }
  // Returns false on malformed input; `out` is the origin read.
  bool origin(std::optional<Id>& out) {
    auto flag = r_.byte();
    if (!flag || *flag > 1) return false;
    if (*flag == 0) {
      out.reset();
      return true;
    }
    auto i = id();
    if (!i) return false;
    out = *i;
    return true;
  }

  // Rebuilds what the body does not store: the counter of each op and the change's total length.
  std::expected<detail::Change, CrdtError> change() {
    detail::Change c;
    auto p = peer();
    auto ctr = counter();
    auto lamport = r_.uvarint();
    if (!p || !ctr || !lamport || *lamport > std::numeric_limits<Lamport>::max())
      return fail("change header");
    c.peer = *p;
    c.counter = *ctr;
    c.lamport = static_cast<Lamport>(*lamport);
    auto ndeps = r_.count(2);
    if (!ndeps) return fail("change deps");
    for (std::size_t i = 0; i < *ndeps; ++i) {
      auto d = id();
      if (!d) return fail("change dep");
      c.deps.push_back(*d);
    }
    auto nops = r_.count(2);
    // A change without ops would cover no counters, so it is refused.
    if (!nops || *nops == 0) return fail("change ops");
    std::int64_t atoms = 0;
    for (std::size_t i = 0; i < *nops; ++i) {
      auto op = read_op();
      if (!op) return std::unexpected(op.error());
      // Op counters follow on from the change's first counter. With counter 10, a three-character
      // text insert followed by a map write get 10 and 13; the change then has length 4. The cast
      // fits because the sum was checked after the previous op.
      op->counter = static_cast<Counter>(c.counter + atoms);
      atoms += detail::op_len(op->content);
      // The sums are checked after each op, before the next one uses them. A change may end
      // exactly at the maximum counter but not beyond it.
      if (c.counter + atoms > std::numeric_limits<Counter>::max() ||
          c.lamport + atoms > std::numeric_limits<Lamport>::max())
        return fail("change counter overflow");
      c.ops.push_back(std::move(*op));
    }
    c.len = static_cast<std::uint32_t>(atoms);
    return c;
  }

  // Checks that the op kind suits the type of the container it names, so an op that is returned
  // can be applied by kind without testing that pairing again.
  std::expected<detail::Op, CrdtError> read_op() {
    detail::Op op;
    auto ci = r_.uvarint();
    if (!ci || *ci >= containers_->size()) return fail("op container");
    op.container = static_cast<std::uint32_t>(*ci);
    const ContainerType type = (*containers_)[*ci].type;
    auto kind = r_.byte();
    if (!kind) return fail("op kind");
    const bool sequence = type != ContainerType::map;
    switch (*kind) {
      case kInsertText: {
        detail::InsertText t;
        if (type != ContainerType::text) return fail("text insert outside a text");
        if (!origin(t.left) || !origin(t.right)) return fail("insert origin");
        auto s = r_.string();
        if (!s || s->empty()) return fail("insert text");
        // One call both checks the UTF-8 and gives the length. That length is not stored in the
        // blob, so the op's span of counters depends on it.
        auto len = utf8::count_strict(*s);
        if (!len) return fail("insert text");
        t.text = std::string(*s);
        t.len = *len;
        op.content = std::move(t);
        break;
      }
      case kInsertValues: {
        detail::InsertValues v;
        if (type != ContainerType::list && type != ContainerType::movable_list)
          return fail("value insert outside a list");
        if (!origin(v.left) || !origin(v.right)) return fail("insert origin");
        auto n = r_.count();
        // An empty value list is refused for the same reason as an empty text: the op would cover
        // no counter.
        if (!n || *n == 0) return fail("insert values");
        v.values.reserve(detail::bounded_reserve(*n));
        for (std::size_t i = 0; i < *n; ++i) {
          auto p = detail::read_payload(r_);
          if (!p) return fail("insert value");
          v.values.push_back(std::move(*p));
        }
        op.content = std::move(v);
        break;
      }
      case kDelete: {
        detail::Delete d;
        if (!sequence) return fail("delete outside a sequence");
        auto t = id();
        auto len = r_.svarint();
        // The accepted range is symmetric, from -(2^31 - 1) to 2^31 - 1 without zero, so the sign
        // of the stored 32-bit length can be flipped without overflow.
        if (!t || !len || *len == 0 || *len > std::numeric_limits<std::int32_t>::max() ||
            *len < -static_cast<std::int64_t>(std::numeric_limits<std::int32_t>::max()))
          return fail("delete span");
        // Computes the half-open range of target counters in 64 bits. Target 10 with length 3
        // gives 10 to 13, covering 10, 11, 12; length -3 gives 8 to 11, covering 10, 9, 8. Target
        // 1 with length -3 would start at -1 and is refused.
        std::int64_t lo = *len > 0 ? t->counter : t->counter + *len + 1;
        std::int64_t hi = *len > 0 ? t->counter + *len : t->counter + 1;
        if (lo < 0 || hi > std::numeric_limits<Counter>::max()) return fail("delete span");
        d.target = *t;
        d.len = static_cast<std::int32_t>(*len);
        op.content = d;
        break;
      }
      case kMapSet: {
        detail::MapSet m;
        if (type != ContainerType::map) return fail("map write outside a map");
        auto key = r_.string();
        auto flag = r_.byte();
        if (!key || !flag) return fail("map write");
        m.key = std::string(*key);
        // Flag 2, a removal, has no payload: nothing more is read and m.value stays as it was
        // constructed.
        if (*flag == 0) {
          auto v = detail::read_value(r_);
          if (!v) return fail("map value");
          m.value = detail::Payload(std::move(*v));
        } else if (*flag == 1) {
          auto t = r_.byte();
          if (!t || *t > 3) return fail("map child type");
          m.value = detail::Payload(static_cast<ContainerType>(*t));
        } else if (*flag != 2) {
          return fail("map write flag");
        }
        op.content = std::move(m);
        break;
      }
      case kMove: {
        detail::Move mv;
        if (type != ContainerType::movable_list) return fail("move outside a movable list");
        auto e = id();
        if (!e || !origin(mv.left) || !origin(mv.right)) return fail("move");
        mv.element = *e;
        op.content = mv;
        break;
      }
      default:
        return fail("unknown op kind");
    }
    return op;
  }

  codec::Reader r_;
  std::vector<PeerId> peers_;
  const std::vector<ContainerId>* containers_ = nullptr;
};

// Works on full changes and on bare headers alike, since it needs just peer, counter and end().
// The changes may come in mixed order: if a peer's changes start at 20 and then 10, its start is
// 10. The decoder runs it too, so a change to its result makes existing blobs fail the comparison
// in decode_blob.
template <class C>
void meta_of(const std::vector<const C*>& changes, BlobKind kind, VersionVector& start,
             VersionVector& end) {
  std::unordered_map<PeerId, Counter> first;
  for (const C* c : changes) {
    auto [it, fresh] = first.try_emplace(c->peer, c->counter);
    if (!fresh && c->counter < it->second) it->second = c->counter;
    end.extend(c->peer, c->end());
  }
  // For a snapshot the start vector is left empty, as the format requires.
  if (kind == BlobKind::update)
    for (auto [peer, ctr] : first) {
      // A start of 0 is kept as an absent entry (the byte form has no zero entries).
      start.set(peer, ctr);
    }
}

}  // namespace

namespace detail {

std::string encode_blob(BlobKind kind, const std::vector<const Change*>& changes,
                        const std::function<ContainerId(std::uint32_t)>& container_of) {
  return seal_blob(write_blob_body(kind, changes, container_of));
}

BlobBody write_blob_body(BlobKind kind, const std::vector<const Change*>& changes,
                         const std::function<ContainerId(std::uint32_t)>& container_of) {
  BlobBody out;
  out.kind = kind;
  BodyWriter bw(container_of);
  out.body = bw.finish(changes);
  meta_of(changes, kind, out.start, out.end);
  return out;
}

// Fills in kind and version vectors and leaves the body empty, for use with seal_pieces, where the
// pieces carry the body. Headers are enough because no op is looked at.
BlobBody blob_frame(BlobKind kind, const std::vector<const ChangeHeader*>& changes) {
  BlobBody out;
  out.kind = kind;
  meta_of(changes, kind, out.start, out.end);
  return out;
}

std::string seal_blob(BlobBody blob) {
  std::string body = std::move(blob.body);
  std::uint8_t flags = 0;
  if (body.size() > kCompressAbove) {
    uLongf bound = compressBound(static_cast<uLong>(body.size()));
    std::string packed(bound, '\0');
    // Compression is kept only if it succeeds, makes the body smaller and stays within the inflate
    // bounds; otherwise the raw body is used, so a zlib failure is not an error. A body of
    // 1,000,000 bytes packed to 20,000 is kept (ratio 50), but packed to 10,000 (ratio 100) it is
    // stored raw, because the decoder would refuse it.
    if (compress2(reinterpret_cast<Bytef*>(packed.data()), &bound,
                  reinterpret_cast<const Bytef*>(body.data()), static_cast<uLong>(body.size()),
                  kDeflateLevel) == Z_OK &&
        bound < body.size() && inflates_within_bounds(body.size(), bound)) {
      packed.resize(bound);
      codec::Writer w;
      // The inflated size is written before body is replaced, since the decoder needs it to size
      // its buffer.
      w.uvarint(body.size());
      w.bytes(packed);
      body = std::move(w.out());
      flags |= kFlagCompressed;
    }
  }
  // Everything the checksum covers is assembled first, as the checksum itself stands ahead of it
  // in the blob.
  codec::Writer rest;
  rest.string(blob.start.encode());
  rest.string(blob.end.encode());
  rest.string(body);
  codec::Writer out;
  out.bytes(kMagic);
  out.byte(kFormat);
  out.byte(static_cast<std::uint8_t>(blob.kind));
  out.byte(flags);
  out.u32le(codec::crc32(rest.out()));
  out.bytes(rest.out());
  return std::move(out.out());
}

// The order of the members matters: writer keeps a reference to container_of, so the function must
// be constructed first and destroyed last. Holding Impl by pointer also keeps that reference valid
// if the pointer changes hands.
struct BodyBuilder::Impl {
  explicit Impl(std::function<ContainerId(std::uint32_t)> of)
      : container_of(std::move(of)), writer(container_of) {}
  std::function<ContainerId(std::uint32_t)> container_of;
  BodyWriter writer;
};

// The number of changes is fixed here and written as given, so it must equal the number of
// change() calls whose log ends up in the body.
BodyBuilder::BodyBuilder(std::size_t changes,
                         std::function<ContainerId(std::uint32_t)> container_of)
    : impl_(std::make_unique<Impl>(std::move(container_of))) {
  impl_->writer.begin(changes);
}

BodyBuilder::~BodyBuilder() = default;

void BodyBuilder::change(const ChangeHeader& c, std::size_t ops) {
  impl_->writer.change(c, ops);
}

void BodyBuilder::op(const Op& op) {
  impl_->writer.op(op);
}

std::size_t BodyBuilder::written() const {
  return impl_->writer.written();
}

// Pieces joined in the order they were taken form the log. A later finish() contains just the part
// not yet taken.
std::string BodyBuilder::take_log() {
  return impl_->writer.take_log();
}

const std::vector<PeerId>& BodyBuilder::peers() const {
  return impl_->writer.peer_list();
}

const std::vector<std::uint32_t>& BodyBuilder::containers() const {
  return impl_->writer.container_list();
}

// Call this before writing changes when earlier log bytes are to be reused: their indexes fit only
// if the tables start with the same entries in the same order.
void BodyBuilder::adopt(std::span<const PeerId> peers, std::span<const std::uint32_t> containers) {
  impl_->writer.adopt(peers, containers);
}

std::string BodyBuilder::finish() {
  return impl_->writer.finish_tables();
}

// Call this after the last op, when no more containers will be registered. Its result followed by
// the log pieces equals the body that finish() gives when nothing was taken.
std::string BodyBuilder::head() {
  return impl_->writer.finish_tables(false);
}

// Since this can register peers, the ranges must be produced before lead() is called. The body is
// then lead, table entries, change count and log, in that order.
std::string BodyBuilder::table(std::size_t from, std::size_t to) {
  return impl_->writer.table(from, to);
}

std::string BodyBuilder::lead() const {
  return impl_->writer.lead();
}

std::string BodyBuilder::change_count() const {
  return impl_->writer.change_count();
}

void BodyBuilder::adopt_peers(std::span<const PeerId> peers) {
  impl_->writer.adopt(peers, {});
}

// The ready flag keeps deflateEnd away from a stream whose initialisation failed.
struct PieceDeflater::Impl {
  z_stream z{};
  bool ready = false;
  ~Impl() {
    if (ready) deflateEnd(&z);
  }
};

// Stored level still produces valid deflate blocks, so such pieces can be joined with compressed
// ones, though they come out slightly longer than their input. A failed initialisation is not
// reported here; deflate() then returns nullopt.
PieceDeflater::PieceDeflater(Level level) : impl_(std::make_unique<Impl>()) {
  // Raw deflate (negative window bits): the pieces share one zlib header and trailer.
  const int z_level = level == Level::stored ? Z_NO_COMPRESSION : kDeflateLevel;
  impl_->ready =
      deflateInit2(&impl_->z, z_level, Z_DEFLATED, -MAX_WBITS, 8, Z_DEFAULT_STRATEGY) == Z_OK;
}

PieceDeflater::~PieceDeflater() = default;

std::optional<DeflatedPiece> PieceDeflater::deflate(std::string_view raw, End end) {
  z_stream& z = impl_->z;
  // The reset clears the compression history, so a piece does not refer back to data in an earlier
  // one. That is what allows pieces to be made separately and joined later.
  if (!impl_->ready || deflateReset(&z) != Z_OK) return std::nullopt;
  DeflatedPiece out;
  out.raw_len = raw.size();
  // Two sums are kept for different purposes: this Adler-32 covers the raw bytes and goes into the
  // zlib trailer, while the CRC-32 below covers the deflated bytes and goes into the blob's
  // checksum.
  out.adler = static_cast<std::uint32_t>(adler32(adler32(0L, Z_NULL, 0),
                                                 reinterpret_cast<const Bytef*>(raw.data()),
                                                 static_cast<uInt>(raw.size())));
  // A sync flush adds an empty stored block (at most 5 bytes and the pending bits).
  out.bytes.resize(deflateBound(&z, static_cast<uLong>(raw.size())) + 16);
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(raw.data()));
  z.avail_in = static_cast<uInt>(raw.size());
  z.next_out = reinterpret_cast<Bytef*>(out.bytes.data());
  z.avail_out = static_cast<uInt>(out.bytes.size());
  // A sync flush ends the piece on a byte boundary without marking the final block, so another
  // piece can follow. Finishing sets that mark, so exactly the last piece of a stream must be made
  // with End::last.
  const int flush = end == End::last ? Z_FINISH : Z_SYNC_FLUSH;
  const int rc = ::deflate(&z, flush);
  // A sync flush that filled the buffer may have output still pending: such a piece is refused.
  if (z.avail_in != 0 || (end == End::last ? rc != Z_STREAM_END : rc != Z_OK || z.avail_out == 0))
    return std::nullopt;
  out.bytes.resize(out.bytes.size() - z.avail_out);
  out.crc = codec::crc32(out.bytes);
  return out;
}

// The pieces must be in body order and together inflate to the complete body, tables included. The
// result is nullopt when compression is not worthwhile or breaks a bound, and the caller then has
// to seal the body another way.
std::optional<std::string> seal_pieces(const BlobBody& frame,
                                       std::span<const DeflatedPiece* const> pieces) {
  std::size_t inflated = 0, deflated = 0;
  uLong adler = adler32(0L, Z_NULL, 0);
  for (const DeflatedPiece* p : pieces) {
    inflated += p->raw_len;
    deflated += p->bytes.size();
    // Combining needs the raw length of the piece being appended, and the order of the pieces
    // affects the result. The raw data is not read again.
    adler = adler32_combine(adler, p->adler, static_cast<z_off_t>(p->raw_len));
  }
  // The zlib stream: header (deflate, 32 KiB window, fastest level), pieces, Adler-32.
  const std::size_t stream = 2 + deflated + 4;
  if (inflated <= kCompressAbove || stream >= inflated || !inflates_within_bounds(inflated, stream))
    return std::nullopt;
  codec::Writer lead;
  lead.string(frame.start.encode());
  lead.string(frame.end.encode());
  codec::Writer size;
  size.uvarint(inflated);
  // The stored body length includes the size prefix. For 100,000 inflated bytes the prefix takes 3
  // bytes, so a stream of 40,000 gives 40,003.
  lead.uvarint(size.size() + stream);
  lead.bytes(size.out());
  lead.byte(0x78);
  lead.byte(0x01);
  codec::Writer trailer;
  // The zlib trailer is big-endian, unlike the blob's own checksum, so the bytes are written from
  // the highest down.
  for (int shift = 24; shift >= 0; shift -= 8)
    trailer.byte(static_cast<std::uint8_t>(adler >> shift));
  // The parts are combined in the same order in which they are written below, which gives the CRC
  // of everything after the checksum field without going over the pieces' bytes again.
  uLong crc = codec::crc32(lead.out());
  for (const DeflatedPiece* p : pieces)
    crc = crc32_combine(crc, p->crc, static_cast<z_off_t>(p->bytes.size()));
  crc = crc32_combine(crc, codec::crc32(trailer.out()), 4);
  codec::Writer out;
  out.out().reserve(kHeaderSize + lead.size() + deflated + 4);
  out.bytes(kMagic);
  out.byte(kFormat);
  out.byte(static_cast<std::uint8_t>(frame.kind));
  out.byte(kFlagCompressed);
  out.u32le(static_cast<std::uint32_t>(crc));
  out.bytes(lead.out());
  for (const DeflatedPiece* p : pieces) out.bytes(p->bytes);
  out.bytes(trailer.out());
  return std::move(out.out());
}

// The checks run from cheap and general to detailed: header, checksum, framing, inflated size,
// body content, and last the agreement of version vectors and changes. A failure at one step ends
// the decoding with that step's error.
std::expected<DecodedBlob, CrdtError> decode_blob(std::string_view bytes) {
  auto header = read_header(bytes);
  if (!header) return std::unexpected(header.error());
  if (codec::crc32(header->rest) != header->checksum)
    return std::unexpected(CrdtError{CrdtErrorCode::checksum_mismatch, {}});
  codec::Reader r(header->rest);
  auto start = read_version(r);
  if (!start) return std::unexpected(start.error());
  auto end = read_version(r);
  if (!end) return std::unexpected(end.error());
  auto stored = r.string();
  if (!stored || !r.done()) return std::unexpected(malformed("body"));
  // Declared outside the branch because body may become a view of it and BodyReader reads through
  // that view.
  std::string inflated;
  std::string_view body = *stored;
  if (header->flags & kFlagCompressed) {
    codec::Reader br(body);
    auto size = br.uvarint();
    if (!size) return std::unexpected(malformed("compressed body size"));
    // This check must come before the resize, since the size is just a claim in the input. With
    // 100 bytes remaining, a size of 6,400 passes and 6,401 is refused.
    if (!inflates_within_bounds(*size, br.remaining()))
      return std::unexpected(
          CrdtError{CrdtErrorCode::too_large,
                    std::to_string(br.remaining()) + " bytes declaring " + std::to_string(*size)});
    inflated.resize(static_cast<std::size_t>(*size));
    auto packed = *br.bytes(br.remaining());
    uLongf got = static_cast<uLongf>(inflated.size());
    // On entry got is the buffer size, on return the bytes produced. A stream longer than declared
    // makes uncompress fail, and a shorter one is caught by the comparison.
    if (uncompress(reinterpret_cast<Bytef*>(inflated.data()), &got,
                   reinterpret_cast<const Bytef*>(packed.data()),
                   static_cast<uLong>(packed.size())) != Z_OK ||
        got != inflated.size())
      return std::unexpected(malformed("compressed body"));
    body = inflated;
  }
  auto decoded = BodyReader(body).read();
  if (!decoded) return std::unexpected(decoded.error());
  decoded->meta.kind = header->kind;
  decoded->meta.start = std::move(*start);
  decoded->meta.end = std::move(*end);
  std::vector<const Change*> ptrs;
  ptrs.reserve(decoded->changes.size());
  for (auto& c : decoded->changes) ptrs.push_back(&c);
  // The vectors are recomputed exactly as the encoder made them and must be equal, so a snapshot
  // with a non-empty start is refused as well.
  VersionVector s, e;
  meta_of(ptrs, header->kind, s, e);
  if (s != decoded->meta.start || e != decoded->meta.end)
    return std::unexpected(malformed("version vectors do not match the changes"));
  return decoded;
}

}  // namespace detail

// Stops after the two version vectors, so a compressed body is not inflated. The vectors are
// returned as stored; comparing them with the changes is left to decode_blob. Skipping the
// checksum saves a pass over the whole blob and suits bytes that were verified before.
std::expected<BlobMeta, CrdtError> decode_blob_meta(std::string_view bytes, ChecksumCheck check) {
  auto header = read_header(bytes);
  if (!header) return std::unexpected(header.error());
  if (check == ChecksumCheck::verify && codec::crc32(header->rest) != header->checksum)
    return std::unexpected(CrdtError{CrdtErrorCode::checksum_mismatch, {}});
  codec::Reader r(header->rest);
  BlobMeta meta;
  meta.kind = header->kind;
  auto start = read_version(r);
  if (!start) return std::unexpected(start.error());
  auto end = read_version(r);
  if (!end) return std::unexpected(end.error());
  meta.start = std::move(*start);
  meta.end = std::move(*end);
  return meta;
}

}  // namespace rovedizi::crdt

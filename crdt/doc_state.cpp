/*
 * Holds the state of a replicated document and applies local and imported edits to it. Local edits
 * change the containers at once and collect ops in an open transaction, which commit() encodes,
 * logs and turns into an event. An import takes two steps: plan_import decides, without changing
 * the state, what applies, waits or is refused, and import then carries the plan out through
 * apply_op and record_change. Both paths note touched containers and the earliest list edit, which
 * make_event reports and clears. Competing writes are settled by lamport, then peer.
 */
#include "crdt/doc_state.h"

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>
#include <boost/json/string.hpp>

#include <algorithm>

#include "crdt/blob_codec.h"
#include "crdt/utf8.h"

namespace rovedizi::crdt::detail {

namespace {

// Deepest nesting that deep_value renders; the walks up the parent links allow eight times as many
// steps, 4096.
constexpr int kMaxDepth = 512;

// A negative length is a backward delete whose target is its last atom: target counter 9 with len
// -3 becomes three atoms from counter 7. Negating in 64 bits keeps the smallest 32-bit length from
// overflowing.
std::vector<AtomSpan> forward_spans(const Delete& d) {
  if (d.len > 0) return {AtomSpan{d.target, static_cast<std::uint32_t>(d.len)}};
  auto n = static_cast<std::uint32_t>(-static_cast<std::int64_t>(d.len));
  return {AtomSpan{Id{d.target.peer, d.target.counter - static_cast<Counter>(n) + 1}, n}};
}

// The higher lamport wins, and the higher peer on a tie, so replicas agree whatever order the
// writes arrive in. An equal stamp does not win: (5, peer 2) beats (5, peer 1) but not itself.
bool stamp_wins(Lamport l, PeerId p, Lamport cur_l, PeerId cur_p) {
  return l > cur_l || (l == cur_l && p > cur_p);
}

// Peer, first counter and length identify a waiting change, so a second delivery of it is
// recognised and not queued again.
PendingKey key_of(const Change& c) {
  return {c.peer, c.counter, c.len};
}

// The first dependency `change` misses against `held`, as (peer, end counter needed).
std::optional<Id> unmet(const Change& change, const VersionVector& held) {
  // A gap in the peer's own counters is a missing dependency too: with 3 atoms held, a change
  // starting at 5 waits until the peer's end reaches 5.
  if (held.get(change.peer) < change.counter) return Id{change.peer, change.counter};
  // An atom is held once its peer's end counter has passed it, hence the + 1.
  for (Id d : change.deps)
    if (!held.includes(d)) return Id{d.peer, d.counter + 1};
  return std::nullopt;
}

// Keeps one span per peer, widened to cover both, so gaps disappear: 0 to 2 and 5 to 6 become 0 to
// 6.
void note_span(VersionRange& range, PeerId p, Counter start, Counter end) {
  auto [it, fresh] = range.try_emplace(p, CounterSpan{start, end});
  if (!fresh) {
    it->second.start = std::min(it->second.start, start);
    it->second.end = std::max(it->second.end, end);
  }
}

}  // namespace

namespace {

// Carries no root name, so it suits child ids only. The type is part of the key because one atom
// named with two types means two containers.
ChildKey child_key(const ContainerId& id) {
  return ChildKey{id.id.peer, id.id.counter, id.type};
}

}  // namespace

// Finds where an op's text already lies in its container's arena. Notes are consumed in order, so
// ops have to be looked up in the order they were stored; without a matching note the sequence is
// searched by atom.
std::optional<std::uint32_t> DocTexts::find(std::uint32_t container, Id first,
                                            std::string_view text) const {
  const ContainerState& c = containers_[container];
  if (c.type != ContainerType::text) return std::nullopt;
  // Stores before this op's first atom were merged into ops packed before it.
  while (next_ < noted_.size() && noted_[next_].first.peer == first.peer &&
         noted_[next_].first.counter < first.counter)
    ++next_;
  if (next_ < noted_.size() && noted_[next_].first == first &&
      noted_[next_].container == container) {
    // The note is spent even if its bytes turn out to differ; the search by atom then takes over.
    const std::uint32_t at = noted_[next_++].at;
    // Any place holding the same bytes will do; a merged op's stores may not be adjacent.
    if (c.seq->arena(at, static_cast<std::uint32_t>(text.size())) == text) return at;
  }
  return c.seq->arena_offset(first, text);
}

// Past the cap the note is dropped, which costs only the shortcut, since find() can still search
// by atom.
void DocTexts::stored(std::uint32_t container, Id first, std::uint32_t at) {
  if (noted_.size() < kMaxNoted) noted_.push_back(Stored{first, container, at});
}

// Ends a round of notes. The list and the read position must restart together, or find() would
// skip the notes of the next change.
void DocTexts::packed() {
  noted_.clear();
  if (noted_.capacity() > 64) noted_.shrink_to_fit();
  next_ = 0;
}

std::string_view DocTexts::read(std::uint32_t container, std::uint32_t at,
                                std::uint32_t len) const {
  return containers_[container].seq->arena(at, len);
}

// Returns the container's index, creating the container on first sight, so one id keeps one index.
std::uint32_t DocState::container_index(const ContainerId& id) {
  if (const ContainerState* held = find(id)) return held->index;
  // A reader may make the container too (a handle's first look at a root).
  util::ArenaScope scope(arena.get());
  const auto index = static_cast<std::uint32_t>(containers.size());
  // The store must keep references valid when it grows: link_child and apply_op go on using a
  // container reference after a call that may append here.
  ContainerState& c = containers.emplace_back();
  c.type = id.type;
  c.root = id.root;
  if (id.root) {
    c.root_name = static_cast<std::uint32_t>(root_names.size());
    root_names.push_back(id.name);
  } else {
    c.atom = id.id;
  }
  c.index = index;
  if (id.type != ContainerType::map)
    c.seq = std::make_unique<Sequence>(id.type == ContainerType::text   ? SequenceKind::text
                                       : id.type == ContainerType::list ? SequenceKind::values
                                                                        : SequenceKind::slots);
  if (id.root) {
    root_index.emplace(id, index);
  } else {
    // The index asks for the keys of its entries through the callback, which reads the container,
    // so atom and type must be filled in before this.
    child_index.insert(child_key(id), index, [this](std::uint32_t i) { return child_key_of(i); });
  }
  return index;
}

ChildKey DocState::child_key_of(std::uint32_t index) const {
  const ContainerState& c = containers[index];
  return ChildKey{c.atom.peer, c.atom.counter, c.type};
}

// A slot stores an index into peer_table instead of the peer id; this rebuilds the atom that wrote
// it.
Id DocState::slot_atom(const MapSlot& slot) const {
  return Id{peer_table.ids[slot.peer], slot.counter};
}

ContainerId DocState::id_of(const ContainerState& c) const {
  return c.root ? ContainerId::make_root(root_names[c.root_name], c.type)
                : ContainerId::make_child(c.atom, c.type);
}

const ContainerState* DocState::find(const ContainerId& id) const {
  if (id.root) {
    auto it = root_index.find(id);
    return it == root_index.end() ? nullptr : &containers[it->second];
  }
  auto held = child_index.find(child_key(id), [this](std::uint32_t i) { return child_key_of(i); });
  return held ? &containers[*held] : nullptr;
}

// While a transaction is open its end is the next free counter, because vv moves only when the
// change is recorded.
Counter DocState::next_local_counter() const {
  return txn ? txn->end() : vv.get(peer);
}

// Lamports in a transaction rise with its counters: one opened at counter 4 with lamport 10 gives
// counter 6 lamport 12.
Lamport DocState::lamport_at(Counter counter) const {
  if (!txn) return next_lamport;
  return txn->lamport + static_cast<Lamport>(counter - txn->counter);
}

// touched keeps the order of first touch, which becomes the order of the event's diffs, while
// touched_set filters repeats.
void DocState::touch(std::uint32_t index) {
  if (!touched.empty() && touched.back() == index) return;  // the same container again
  if (touched_set.insert(index).second) touched.push_back(index);
}

namespace {

bool is_list(const ContainerState& c) {
  return c.type == ContainerType::list || c.type == ContainerType::movable_list;
}

// The ops that say where in a list they act: any other op on a list counts as an edit anywhere.
bool places_itself(const OpContent& content) {
  return std::holds_alternative<InsertValues>(content) || std::holds_alternative<Delete>(content) ||
         std::holds_alternative<Move>(content);
}

}  // namespace

// Keeps the smallest index edited since the last event, which make_event reports as kept_prefix.
// Edits at 7 and then at 3 leave 3, so elements 0 to 2 count as unchanged.
void DocState::note_list_edit(const ContainerState& c, std::uint64_t at) {
  if (!is_list(c)) return;
  auto [it, fresh] = list_edit_from.try_emplace(c.index, at);
  if (!fresh) it->second = std::min(it->second, at);
}

// Turns atoms into positions as they stand at the call, so callers run it before hiding atoms and
// after inserting them. An atom without an index counts as 0, which can only shorten the prefix
// reported as kept.
void DocState::note_list_atoms(const ContainerState& c, Id first, std::uint32_t len) {
  if (!is_list(c)) return;
  // A wide span (its atoms may lie anywhere) is taken as an edit from the start.
  constexpr std::uint32_t kLookedUp = 64;
  std::uint64_t at = 0;
  if (len <= kLookedUp) {
    at = ~std::uint64_t{0};
    for (std::uint32_t k = 0; k < len; ++k) {
      const auto index =
          c.seq->visible_index_of(Id{first.peer, first.counter + static_cast<Counter>(k)});
      at = std::min<std::uint64_t>(at, index.value_or(0));
    }
  }
  note_list_edit(c, at);
}

// Adds a local op to the open transaction, opening one if needed. Callers take the op's counter
// from next_local_counter() before this call, since the counter moves on when len grows here.
Op& DocState::push_op(Op op) {
  if (!txn) {
    Change c;
    c.peer = peer;
    c.counter = vv.get(peer);
    c.lamport = next_lamport;
    // The peer's own head is left out: the starting counter already implies it, and unmet() checks
    // that counter.
    for (Id d : frontier)
      if (d.peer != peer) c.deps.push_back(d);
    txn = std::move(c);
  }
  containers[op.container].written = true;
  touch(op.container);
  if (!places_itself(op.content)) note_list_edit(containers[op.container], 0);
  // Grows whether or not the op merges into the one before it, so the next counter is right in
  // both cases.
  txn->len += op_len(op.content);
  if (!txn->ops.empty() && merge_op(txn->ops.back(), op, peer)) return txn->ops.back();
  txn->ops.push_back(std::move(op));
  return txn->ops.back();
}

static std::uint32_t index_of(const DocState&, const ContainerState& c) {
  return c.index;
}

// One code point is one atom, so len counts code points and not UTF-8 bytes: "ü" takes one counter
// for its two bytes.
void DocState::text_insert(ContainerState& c, std::uint64_t pos, std::u32string_view text) {
  const Counter counter = next_local_counter();
  auto point = c.seq->insert_point(pos);
  InsertText op{point.left, point.right, utf8::encode(text),
                static_cast<std::uint32_t>(text.size())};
  Run run;
  run.id = Id{peer, counter};
  run.left = point.left;
  run.right = point.right;
  run.len = op.len;
  // Read before the insert, because the arena's present end is where the new text will start.
  const auto at = c.seq->arena_size();
  c.seq->insert_local(point.global, std::move(run), op.text);
  log_texts.stored(c.index, Id{peer, counter}, at);
  push_op(Op{index_of(*this, c), counter, std::move(op)});
}

void DocState::seq_delete(ContainerState& c, std::uint64_t pos, std::uint64_t count) {
  const std::uint32_t index = index_of(*this, c);
  note_list_edit(c, pos);
  if (c.type != ContainerType::movable_list) {
    // Neighbours in the list may come from different peers or runs, so one delete can yield
    // several spans, and each becomes an op with its own counter.
    for (auto& span : c.seq->hide_visible(pos, count))
      push_op(
          Op{index, next_local_counter(), Delete{span.id, static_cast<std::int32_t>(span.len)}});
    return;
  }
  // The visible atoms of a movable list are slots, while the op names the element, so the delete
  // still applies if another replica moves the item meanwhile. The spans are collected first
  // because hiding slots shifts the positions.
  auto spans = c.seq->visible_spans(pos, count);
  for (auto& span : spans) {
    for (std::uint32_t k = 0; k < span.len; ++k) {
      Id slot{span.id.peer, span.id.counter + static_cast<Counter>(k)};
      // Only moves add entries to slot_element; a slot without one is where the element was
      // inserted, and its id is the element's own.
      auto se = c.slot_element.find(slot);
      Id element = se == c.slot_element.end() ? slot : se->second;
      auto it = c.elements.find(element);
      if (it != c.elements.end()) it->second.deleted = true;
      c.seq->set_visible(AtomSpan{slot, 1}, false);
      push_op(Op{index, next_local_counter(), Delete{element, 1}});
    }
  }
}

Id DocState::list_insert(ContainerState& c, std::uint64_t pos, Payload value) {
  const Counter counter = next_local_counter();
  const Id atom{peer, counter};
  note_list_edit(c, pos);
  auto point = c.seq->insert_point(pos);
  Run run;
  run.id = atom;
  run.left = point.left;
  run.right = point.right;
  run.len = 1;
  // Lends the value; it moves into the op only at the end, because the element table and the child
  // link below still read it.
  c.seq->insert_local(point.global, std::move(run), {}, std::span(&value, 1));
  if (c.type == ContainerType::movable_list)
    c.elements[atom] =
        MovableElement{.value = value, .slot = atom, .peer = peer, .lamport = lamport_at(counter)};
  // The child's id is this atom plus the type, so the payload needs to hold the type only.
  if (auto* t = std::get_if<ContainerType>(&value)) link_child(c, atom, *t, nullptr);
  InsertValues op{point.left, point.right, {}};
  op.values.push_back(std::move(value));
  push_op(Op{index_of(*this, c), counter, std::move(op)});
  return atom;
}

// Needs no stamp check as in apply_op, because next_lamport lies past every recorded change. An
// empty value removes the key but leaves the slot with its stamp, so an older write that arrives
// later cannot bring the key back.
void DocState::map_set(ContainerState& c, std::string key, std::optional<Payload> value) {
  const Counter counter = next_local_counter();
  if (value)
    if (auto* t = std::get_if<ContainerType>(&*value)) link_child(c, Id{peer, counter}, *t, &key);
  MapSlot& slot = c.map.slot(key, map_keys);
  slot.set(value);
  slot.lamport = lamport_at(counter);
  slot.counter = counter;
  slot.peer = peer_table.index(peer);
  push_op(Op{index_of(*this, c), counter, MapSet{std::move(key), std::move(value)}});
}

// Gives the element a new slot and hides the old one; the element's id stays. `to` is counted with
// the element already taken out: moving 0 to 1 in [a, b, c] hides a and inserts after b, giving
// [b, a, c]. If `from` names no visible slot, no op is written.
void DocState::list_move(ContainerState& c, std::uint64_t from, std::uint64_t to) {
  auto old_slot = c.seq->visible_at(from);
  if (!old_slot) return;
  // Everything before the nearer of the two ends keeps its place.
  note_list_edit(c, std::min(from, to));
  auto se = c.slot_element.find(*old_slot);
  const Id element = se == c.slot_element.end() ? *old_slot : se->second;
  c.seq->set_visible(AtomSpan{*old_slot, 1}, false);
  const Counter counter = next_local_counter();
  const Id slot{peer, counter};
  auto point = c.seq->insert_point(to);
  Run run;
  run.id = slot;
  run.left = point.left;
  run.right = point.right;
  run.len = 1;
  c.seq->insert_local(point.global, std::move(run));
  c.slot_element[slot] = element;
  auto& e = c.elements[element];
  e.slot = slot;
  e.lamport = lamport_at(counter);
  e.peer = peer;
  push_op(Op{index_of(*this, c), counter, Move{element, point.left, point.right}});
}

// Records where a child container was created. `key` is given for map parents only; in lists
// parent_atom is enough to find the child again.
void DocState::link_child(ContainerState& parent, Id atom, ContainerType type,
                          const std::string* key) {
  const std::uint32_t child_index = container_index(ContainerId::make_child(atom, type));
  ContainerState& child = containers[child_index];
  // The link is set once and not cleared when the child is removed; attached() works out whether
  // the parent still shows it.
  if (child.parent || child.root) return;
  // Refuse links that would make a container its own ancestor (only crafted bytes try).
  const ContainerState* up = &parent;
  for (int depth = 0; up && depth < kMaxDepth * 8; ++depth) {
    // The walk starts at the parent itself, so a container that names itself as its child is
    // caught on the first step.
    if (up == &child) return;
    up = up->parent ? &containers[*up->parent] : nullptr;
  }
  child.parent = index_of(*this, parent);
  child.parent_atom = atom;
  if (key) child.parent_key = map_keys.intern(*key);
}

// Applies one op of an imported change. It does not touch the log or the version: the caller runs
// record_change after the change's last op, and that call uses the text notes taken here.
void DocState::apply_op(const Op& op, PeerId op_peer, Lamport lamport) {
  ContainerState& c = containers[op.container];
  c.written = true;
  touch(op.container);
  if (!places_itself(op.content)) note_list_edit(c, 0);
  if (auto* t = std::get_if<InsertText>(&op.content)) {
    Run run;
    run.id = Id{op_peer, op.counter};
    run.left = t->left;
    run.right = t->right;
    run.len = t->len;
    const auto at = c.seq->arena_size();
    c.seq->integrate(std::move(run), t->text);
    log_texts.stored(op.container, Id{op_peer, op.counter}, at);
  } else if (auto* v = std::get_if<InsertValues>(&op.content)) {
    Run run;
    run.id = Id{op_peer, op.counter};
    run.left = v->left;
    run.right = v->right;
    run.len = static_cast<std::uint32_t>(v->values.size());
    c.seq->integrate(std::move(run), {}, v->values);
    // The run's atoms stand together, its first before the others.
    note_list_atoms(c, Id{op_peer, op.counter}, 1);
    // Atom i has counter and lamport i above the op's: three values at counter 10, lamport 20
    // become atoms 10, 11 and 12 with lamports 20, 21 and 22.
    for (std::size_t i = 0; i < v->values.size(); ++i) {
      const Id atom{op_peer, op.counter + static_cast<Counter>(i)};
      const Payload& p = v->values[i];
      if (c.type == ContainerType::movable_list)
        c.elements[atom] = MovableElement{.value = p,
                                          .slot = atom,
                                          .peer = op_peer,
                                          .lamport = lamport + static_cast<Lamport>(i)};
      if (auto* ct = std::get_if<ContainerType>(&p)) link_child(c, atom, *ct, nullptr);
    }
  } else if (auto* d = std::get_if<Delete>(&op.content)) {
    for (auto& span : forward_spans(*d)) {
      if (c.type != ContainerType::movable_list) {
        // The positions have to be read while the atoms are still visible.
        note_list_atoms(c, span.id, span.len);
        c.seq->set_visible(span, false);
        continue;
      }
      // Hides the slot the element is in now, which a move may have changed since its insertion.
      // The deleted flag remains, so a move that arrives later does not show the element again.
      auto remove = [&](MovableElement& e) {
        e.deleted = true;
        note_list_atoms(c, e.slot, 1);
        c.seq->set_visible(AtomSpan{e.slot, 1}, false);
      };
      // Takes the shorter walk, as a span from a blob may claim billions of atoms. With 3 elements
      // held, a span of 1000 costs 3 steps, and ids that name no element are ignored.
      if (span.len <= c.elements.size()) {
        for (std::uint32_t k = 0; k < span.len; ++k) {
          auto it = c.elements.find(Id{span.id.peer, span.id.counter + static_cast<Counter>(k)});
          if (it != c.elements.end()) remove(it->second);
        }
      } else {
        // A span wider than the list: walk the elements instead of the span.
        for (auto& [id, e] : c.elements)
          if (id.peer == span.id.peer && id.counter >= span.id.counter &&
              id.counter - span.id.counter < static_cast<Counter>(span.len))
            remove(e);
      }
    }
  } else if (auto* m = std::get_if<MapSet>(&op.content)) {
    // The child is linked even if the write loses below; attached() then finds another atom in the
    // slot and treats the child as cut off.
    if (m->value)
      if (auto* ct = std::get_if<ContainerType>(&*m->value))
        link_child(c, Id{op_peer, op.counter}, *ct, &m->key);
    const MapSlot* held = c.map.find(m->key, map_keys);
    if (!held || stamp_wins(lamport, op_peer, held->lamport, peer_table.ids[held->peer])) {
      MapSlot& slot = c.map.slot(m->key, map_keys);
      slot.set(m->value);
      slot.lamport = lamport;
      slot.counter = op.counter;
      slot.peer = peer_table.index(op_peer);
    }
  } else if (auto* mv = std::get_if<Move>(&op.content)) {
    const Id slot{op_peer, op.counter};
    Run run;
    run.id = slot;
    run.left = mv->left;
    run.right = mv->right;
    run.len = 1;
    // The slot starts hidden and is shown only if this move wins. A losing move, or one of an
    // unknown element, leaves just the hidden slot.
    run.visible = false;
    c.seq->integrate(std::move(run));
    c.slot_element[slot] = mv->element;
    auto it = c.elements.find(mv->element);
    if (it != c.elements.end() &&
        stamp_wins(lamport, op_peer, it->second.lamport, it->second.peer)) {
      // Of two concurrent moves with lamports 8 and 9, the second ends up visible whichever
      // arrives first: 9 replaces 8, and a late 8 fails the stamp check.
      MovableElement& e = it->second;
      note_list_atoms(c, e.slot, 1);
      note_list_atoms(c, slot, 1);
      c.seq->set_visible(AtomSpan{e.slot, 1}, false);
      e.slot = slot;
      e.lamport = lamport;
      e.peer = op_peer;
      // A deleted element takes the new slot but stays hidden, so a delete beats a concurrent
      // move.
      if (!e.deleted) c.seq->set_visible(AtomSpan{slot, 1}, true);
    }
  }
}

// Enters an applied change into the version, the frontier, the clock and the log. Changes of one
// peer must come in counter order without gaps, because the version stores just an end counter per
// peer.
void DocState::record_change(Change change) {
  const PeerId p = change.peer;
  const Counter end = change.end();
  const Lamport lamport_end = change.lamport + change.len;
  // The frontier holds the atoms that no recorded change builds on yet. A dependency covers its
  // peer's earlier atoms as well: (2, 7) drops the heads (2, 5) and (2, 7) but not (2, 8).
  for (Id d : change.deps) {
    std::erase_if(frontier, [&](Id f) { return f.peer == d.peer && f.counter <= d.counter; });
  }
  // The peer's own older head goes too, as a change follows it without naming it.
  std::erase_if(frontier, [&](Id f) { return f.peer == p; });
  frontier.push_back(Id{p, end - 1});
  vv.extend(p, end);
  next_lamport = std::max(next_lamport, lamport_end);

  auto& changes = log[p];
  if (!changes.empty()) {
    LoggedChange& last = changes.back();
    // A change that carries straight on from the peer's last entry is folded into it. After an
    // entry with counter 0, len 3 and lamport 5, one at counter 3 with lamport 8 joins it; lamport
    // 9 or a dependency needs a header of its own.
    if (last.end() == change.counter && change.deps.empty() &&
        change.lamport == last.lamport + last.len) {
      for (auto& op : change.ops) last.add(std::move(op), peer_table, log_texts, true);
      last.len += change.len;
      log_texts.packed();
      return;
    }
  }
  LoggedChange logged;
  // Moves the header part only, so change.ops is still whole for the loop below.
  static_cast<ChangeHeader&>(logged) = std::move(change);
  for (auto& op : change.ops) logged.add(std::move(op), peer_table, log_texts, false);
  changes.push_back(std::move(logged));
  log_texts.packed();
}

// Closes the open transaction and returns the update bytes and the event for the caller to hand
// out. Without a transaction, or with an empty one, the result is empty.
Emission DocState::commit(std::string_view origin) {
  Emission out;
  if (!txn) return out;
  Change change = std::move(*txn);
  txn.reset();
  if (change.ops.empty()) return out;
  {
    // The update goes to subscribers, who may keep it past the document.
    util::ArenaScope heap(nullptr);
    // Encoded before record_change, which moves the ops away.
    out.local_update = encode_blob(BlobKind::update, {&change},
                                   [this](std::uint32_t i) { return id_of(containers[i]); });
  }
  record_change(std::move(change));
  out.event = make_event(EventTrigger::local, origin);
  return out;
}

// Works out an import on copies of the version and the clock, so a refusal leaves the document as
// it was. The plan holds pointers into `changes` and `pending` and positions in `waiters`, so
// import() must get the same `changes` before any of these are altered.
std::expected<ImportPlan, CrdtError> DocState::plan_import(std::vector<Change>& changes) {
  ImportPlan plan;
  VersionVector held = vv;
  Lamport clock = next_lamport;
  std::set<PendingKey> waiting_keys;
  // Per peer: (end counter needed, index into plan.waiting) for the changes this plan keeps
  // waiting, as `waiters` does for the pending set.
  std::unordered_map<PeerId, std::multimap<Counter, std::size_t>> waiting_on;
  std::vector<PeerId> woken;
  std::optional<CrdtError> refused;

  // A change waits on its first unmet dependency (peer, end counter needed); it is looked at
  // again only when that peer's counter reaches it, so any delivery order costs O(n log n).
  auto consider = [&](Change* c, bool from_blob) {
    if (c->end() <= held.get(c->peer)) return;  // already held
    if (auto need = unmet(*c, held)) {
      const PendingKey key = key_of(*c);
      // A key in the pending set marks a repeated delivery, unless this plan has released that
      // entry; then the change must be queued again.
      const bool queued = pending_keys.contains(key) && !plan.released_keys.contains(key);
      if (queued || !waiting_keys.insert(key).second) return;  // already waiting
      waiting_on[need->peer].emplace(need->counter, plan.waiting.size());
      plan.waiting.push_back(ImportPlan::Waiting{c, from_blob});
      return;
    }
    // The first atom not held yet.
    const Counter from = std::max(held.get(c->peer), c->counter);
    const Lamport lamport = c->lamport + static_cast<Lamport>(from - c->counter);
    // A writer's lamports follow what it had seen, so once the dependencies are held a change
    // cannot honestly start past the clock, and accepting it would push the clock towards its end.
    // A jump from this blob refuses the whole import; one released from the pending set is only
    // dropped, so this blob does not fail for it.
    if (lamport > clock) {
      if (from_blob && !refused)
        refused =
            CrdtError{CrdtErrorCode::clock_jump,
                      "lamport " + std::to_string(lamport) + " at " + std::to_string(from) + "@" +
                          std::to_string(c->peer) + ", document at " + std::to_string(clock)};
      return;
    }
    plan.order.push_back(c);
    held.extend(c->peer, c->end());
    clock = std::max(clock, c->lamport + c->len);
    // Lets drain() look again at the changes that wait for this peer.
    woken.push_back(c->peer);
  };
  // Retries the changes that waited on peers whose counters have grown. Both maps are sorted by
  // the counter needed, so a scan stops at the first entry not yet due. The woken stack replaces
  // recursion, so a chain of thousands of changes does not deepen the call stack.
  auto drain = [&] {
    while (!woken.empty()) {
      const PeerId q = woken.back();
      woken.pop_back();
      if (auto w = waiters.find(q); w != waiters.end()) {
        auto& list = w->second;
        // The plan must not alter waiters, so it remembers how far it has read for each peer;
        // import() erases up to that point.
        auto& at = plan.scanned.try_emplace(q, list.begin()).first->second;
        while (at != list.end() && at->first <= held.get(q)) {
          const std::uint64_t serial = at->second;
          ++at;
          auto p = pending.find(serial);
          if (p == pending.end()) continue;
          plan.released.push_back(serial);
          plan.released_keys.insert(key_of(p->second));
          consider(&p->second, false);
        }
      }
      if (auto w = waiting_on.find(q); w != waiting_on.end()) {
        auto& list = w->second;  // stays valid while `consider` adds peers
        while (!list.empty() && list.begin()->first <= held.get(q)) {
          const std::size_t index = list.begin()->second;
          list.erase(list.begin());
          // Empties the entry but keeps its place, because waiting_on refers to the others by
          // index. import() skips the emptied ones.
          const ImportPlan::Waiting entry = std::exchange(plan.waiting[index], {});
          // The key must go first, or consider() would take the change for a duplicate if it now
          // waits on another dependency.
          waiting_keys.erase(key_of(*entry.change));
          consider(entry.change, entry.from_blob);
        }
      }
    }
  };
  for (Change& change : changes) {
    // Noted before drain(), so it also lists changes that a later one in the same blob releases;
    // import() trims the list at the end.
    if (change.end() > held.get(change.peer) && unmet(change, held))
      note_span(plan.status.pending, change.peer, change.counter, change.end());
    consider(&change, true);
    drain();
    if (refused) return std::unexpected(*refused);
  }
  return plan;
}

// Carries out a plan for the same `changes`: applies the ordered ones, then updates the pending
// set and reports what was applied and what still waits.
ImportStatus DocState::import(const std::vector<ContainerId>& table, std::vector<Change>& changes,
                              ImportPlan plan, std::string_view origin, Emission& emission) {
  std::vector<std::uint32_t> mapped;
  mapped.reserve(table.size());
  for (auto& id : table) mapped.push_back(container_index(id));
  // Ops from the blob name containers by table position. Rewriting them before any change is
  // applied or queued means that a pending change already carries document indexes when a later
  // blob releases it.
  for (Change& change : changes)
    for (Op& op : change.ops) op.container = mapped[op.container];
  ImportStatus status = std::move(plan.status);
  for (Change* planned : plan.order) {
    Change change = std::move(*planned);
    const Counter known = vv.get(change.peer);
    // Cuts off the atoms already held, so that each is applied once: with 5 held, a change over 3
    // to 8 is applied from 5.
    if (change.counter < known) change = slice_change(change, known, change.end());
    for (const Op& op : change.ops)
      apply_op(op, change.peer, change.lamport + static_cast<Lamport>(op.counter - change.counter));
    note_span(status.applied, change.peer, change.counter, change.end());
    record_change(std::move(change));
  }
  // Take what still waits out before the pending entries it may live in go.
  std::vector<Change> waiting;
  for (auto& w : plan.waiting)
    if (w.change) waiting.push_back(std::move(*w.change));
  // The released keys go before the waiting changes are queued below. A change can be in both
  // groups, and erasing later would remove its new key.
  for (auto& key : plan.released_keys) pending_keys.erase(key);
  for (std::uint64_t serial : plan.released) pending.erase(serial);
  for (auto& [q, at] : plan.scanned) {
    auto w = waiters.find(q);
    // Removes just the entries that the plan read; those from `at` on need a higher counter and
    // stay.
    w->second.erase(w->second.begin(), at);
    if (w->second.empty()) waiters.erase(w);
  }
  for (Change& change : waiting) {
    const Id need = *unmet(change, vv);  // it waited at the end of the plan
    const std::uint64_t serial = next_pending++;
    pending_keys.insert(key_of(change));
    waiters[need.peer].emplace(need.counter, serial);
    pending.emplace(serial, std::move(change));
  }
  // Report what of this import still waits.
  for (auto it = status.pending.begin(); it != status.pending.end();) {
    // The list was made before the releases: a span over 3 to 8 disappears if 8 atoms are held
    // now, and becomes 5 to 8 if 5 are.
    const Counter held = vv.get(it->first);
    if (held >= it->second.end) {
      it = status.pending.erase(it);
    } else {
      it->second.start = std::max(it->second.start, held);
      ++it;
    }
  }
  // An import that only queues changes touches no container and so adds no event.
  if (!touched.empty()) emission.event = make_event(EventTrigger::import, origin);
  return status;
}

// Describes the log as it stands now without copying the ops: each entry gives a change's place in
// the log and its packed size, and the frame is built from the headers.
FrozenSnapshot DocState::freeze_snapshot() const {
  struct Held {
    const LoggedChange* change;
    PeerId peer;
    std::size_t index;
  };
  std::vector<Held> held;
  for (auto& [p, changes] : log)
    for (std::size_t i = 0; i < changes.size(); ++i) held.push_back(Held{&changes[i], p, i});
  // The log is grouped by peer; this mixes the peers in clock order, with the peer id deciding
  // ties.
  std::sort(held.begin(), held.end(), [](const Held& a, const Held& b) {
    return a.change->lamport != b.change->lamport ? a.change->lamport < b.change->lamport
                                                  : a.change->peer < b.change->peer;
  });
  FrozenSnapshot out;
  std::vector<const ChangeHeader*> all;
  all.reserve(held.size());
  out.changes.reserve(held.size());
  for (const Held& h : held) {
    all.push_back(h.change);
    // record_change extends only a peer's last entry, so one with a successor will not grow any
    // more.
    const bool sealed = h.index + 1 < log.find(h.peer)->second.size();
    out.changes.push_back(
        FrozenChange{h.peer, h.index, h.change->packed.size(), h.change->last, sealed});
  }
  out.frame = blob_frame(BlobKind::snapshot, all);
  return out;
}

// Encodes the peer's atoms from `start` up to but not including `end`, cutting changes that reach
// past either side. An unknown peer gives a blob without changes.
std::string DocState::export_range(PeerId p, Counter start, Counter end) const {
  std::vector<Change> parts;
  auto it = log.find(p);
  if (it != log.end()) {
    const auto& changes = it->second;
    // Finds the first change that ends after `start`. Ends are exclusive: with changes 0 to 4 and
    // 4 to 9, a start of 4 picks the second.
    auto first = std::upper_bound(changes.begin(), changes.end(), start,
                                  [](Counter c, const LoggedChange& ch) { return c < ch.end(); });
    for (auto ch = first; ch != changes.end() && ch->counter < end; ++ch)
      parts.push_back(ch->slice(start, end, peer_table, log_texts));
  }
  // Pointers are taken only once `parts` is complete, as growth could move its elements.
  std::vector<const Change*> ptrs;
  for (auto& c : parts) ptrs.push_back(&c);
  return encode_blob(BlobKind::update, ptrs,
                     [this](std::uint32_t i) { return id_of(containers[i]); });
}

// Tells whether a container can still be reached from a root. Parent links outlive removals, so
// each step asks the parent whether it still holds the child. A chain of more than 4096 steps
// counts as detached.
bool DocState::attached(const ContainerState& start, int) const {
  const ContainerState* c = &start;
  for (int depth = 0; depth < kMaxDepth * 8; ++depth) {
    if (c->root) return true;
    if (!c->parent) return false;
    const ContainerState& p = containers[*c->parent];
    bool linked = false;
    if (p.type == ContainerType::map) {
      const MapSlot* slot = p.map.find(map_keys.key(c->parent_key), map_keys);
      // The type alone would not do: a later write may have put another child of the same type
      // under the key.
      linked = slot && slot->holds_child(c->type) && slot_atom(*slot) == c->atom;
    } else if (p.type == ContainerType::list) {
      linked = p.seq->is_visible(c->parent_atom);
    } else if (p.type == ContainerType::movable_list) {
      auto it = p.elements.find(c->parent_atom);
      linked = it != p.elements.end() && !it->second.deleted;
    }
    if (!linked) return false;
    c = &p;
  }
  return false;
}

std::optional<Entry> DocState::entry_of(const ContainerState&, const Payload& p, Id atom) const {
  if (auto* t = std::get_if<ContainerType>(&p)) return Entry(ContainerId::make_child(atom, *t));
  return Entry(std::get<Value>(p));
}

// Lists the visible items in order. For a movable list the ids are those of the elements, which
// moves do not change, and not of the slots. The pointers lead into the list's own storage, so
// they are for use before the next edit.
std::vector<std::pair<Id, const Payload*>> DocState::list_items(const ContainerState& c) const {
  std::vector<std::pair<Id, const Payload*>> out;
  if (c.type != ContainerType::movable_list) {
    c.seq->for_each_visible_value([&](Id atom, const Payload& p) { out.emplace_back(atom, &p); });
    return out;
  }
  c.seq->for_each_visible([&](Id id, std::uint32_t len, std::string_view) {
    for (std::uint32_t k = 0; k < len; ++k) {
      Id atom{id.peer, id.counter + static_cast<Counter>(k)};
      auto se = c.slot_element.find(atom);
      Id element = se == c.slot_element.end() ? atom : se->second;
      auto it = c.elements.find(element);
      if (it != c.elements.end()) out.emplace_back(element, &it->second.value);
    }
  });
  return out;
}

std::optional<std::pair<Id, const Payload*>> DocState::list_item(const ContainerState& c,
                                                                 std::uint64_t index) const {
  auto atom = c.seq->visible_at(index);
  if (!atom) return std::nullopt;
  if (c.type == ContainerType::movable_list) {
    auto se = c.slot_element.find(*atom);
    Id element = se == c.slot_element.end() ? *atom : se->second;
    auto it = c.elements.find(element);
    if (it == c.elements.end()) return std::nullopt;
    return std::pair<Id, const Payload*>(element, &it->second.value);
  }
  const Payload* p = c.seq->value_of(*atom);
  if (!p) return std::nullopt;
  return std::pair<Id, const Payload*>(*atom, p);
}

std::uint64_t DocState::list_size(const ContainerState& c) const {
  return c.seq->visible_len();
}

boost::json::value DocState::element_value(const Payload& p, Id atom, int depth) const {
  if (auto* t = std::get_if<ContainerType>(&p)) {
    const ContainerState* child = find(ContainerId::make_child(atom, *t));
    if (child) return deep_value(*child, depth);
    // With no state held for the child, its type still decides which empty value to show.
    switch (*t) {
      case ContainerType::map:
        return boost::json::object();
      case ContainerType::text:
        return boost::json::string();
      default:
        return boost::json::array();
    }
  }
  return to_json(std::get<Value>(p));
}

boost::json::value DocState::deep_value(const ContainerState& c, int depth) const {
  // Limits the recursion between this and element_value; a container nested deeper comes out as
  // null.
  if (depth > kMaxDepth) return nullptr;
  auto child_value = [&](const Payload& p, Id atom) { return element_value(p, atom, depth + 1); };
  switch (c.type) {
    case ContainerType::map: {
      boost::json::object o;
      // Removed keys keep their slots, without a value, and are left out here.
      for (const MapSlot& slot : c.map)
        if (auto value = slot.value())
          o[map_keys.key(slot.key)] = child_value(*value, slot_atom(slot));
      return o;
    }
    case ContainerType::text:
      return boost::json::string(c.seq->text());
    case ContainerType::list:
    case ContainerType::movable_list: {
      boost::json::array a;
      for (auto& [atom, payload] : list_items(c)) a.push_back(child_value(*payload, atom));
      return a;
    }
  }
  return nullptr;
}

// Walks from the container to its root and then reverses the steps. Each step pairs a container
// with its key or index in its parent; a root gives its name, and an unlinked container ends the
// walk with an empty string.
std::vector<PathStep> DocState::path_of(std::uint32_t index) const {
  std::vector<PathStep> steps;
  const ContainerState* c = &containers[index];
  for (int depth = 0; c && depth < kMaxDepth * 8; ++depth) {
    if (c->root) {
      steps.push_back(PathStep{id_of(*c), PathIndex(root_names[c->root_name])});
      break;
    }
    if (!c->parent) {
      steps.push_back(PathStep{id_of(*c), PathIndex(std::string())});
      break;
    }
    const ContainerState& p = containers[*c->parent];
    if (p.type == ContainerType::map) {
      steps.push_back(PathStep{id_of(*c), PathIndex(map_keys.key(c->parent_key))});
    } else {
      // For a movable list parent_atom names the element, so its position has to be read from the
      // slot it is in now.
      Id slot = c->parent_atom;
      if (p.type == ContainerType::movable_list) {
        auto it = p.elements.find(c->parent_atom);
        if (it != p.elements.end()) slot = it->second.slot;
      }
      auto at = p.seq->visible_index_of(slot);
      steps.push_back(PathStep{id_of(*c), PathIndex(static_cast<std::size_t>(at.value_or(0)))});
    }
    c = &p;
  }
  std::reverse(steps.begin(), steps.end());
  return steps;
}

// Turns the tracking since the last event into diffs and resets it. Paths and prefixes describe
// the document at this moment, so this runs after the edits are applied.
DocEvent DocState::make_event(EventTrigger trigger, std::string_view origin) {
  // The event goes to subscribers, who may keep it past the document.
  util::ArenaScope heap(nullptr);
  DocEvent e;
  e.trigger = trigger;
  e.origin = std::string(origin);
  bool wanted = false;
  {
    // The lock covers just this check; with no subscriber the diffs and their paths are not built.
    std::lock_guard guard(subscriber_mutex);
    wanted = !event_subscribers.empty();
  }
  if (wanted)
    for (std::uint32_t index : touched) {
      ContainerDiff diff{id_of(containers[index]), path_of(index), std::nullopt};
      if (auto edit = list_edit_from.find(index); edit != list_edit_from.end())
        diff.kept_prefix = static_cast<std::size_t>(edit->second);
      e.diffs.push_back(std::move(diff));
    }
  // Cleared even when nobody listens, or a later event would report these edits as its own.
  touched.clear();
  touched_set.clear();
  list_edit_from.clear();
  // Counted with the change, under the document lock; deliver() counts it off.
  if (!e.diffs.empty()) undelivered_events.fetch_add(1, std::memory_order_relaxed);
  return e;
}

}  // namespace rovedizi::crdt::detail

/*
 * Turns each handle call into work on the shared DocState: readers hold the document's mutex,
 * writers a ChangeLock, and container() then finds the state behind the handle's id. A writer
 * checks its range where it has one, then asks room_for whether enough ids are left, and only then
 * calls the DocState operation, so a refused call returns its error with nothing written. Child
 * containers are named by the atom that created them. insert_child returns such an id, and the
 * readers build the same id again from an element's atom and its stored type.
 */
#include "crdt/handles.h"

#include <algorithm>
#include <limits>
#include <mutex>

#include "crdt/doc_state.h"
#include "crdt/text_diff.h"
#include "crdt/utf8.h"
#include "crdt/value_codec.h"

namespace rovedizi::crdt {

namespace {

using detail::ChangeLock;
using ReadLock = std::unique_lock<std::recursive_mutex>;

// The bare std::unexpected converts to an expected of any value type, so one helper serves the
// methods that return nothing and those that return a ContainerId. Range callers pass the end of
// their range: remove(3, 4) on five elements reports "7 > 5".
std::unexpected<CrdtError> out_of_range(std::size_t index, std::size_t size) {
  return std::unexpected(CrdtError{CrdtErrorCode::index_out_of_range,
                                   std::to_string(index) + " > " + std::to_string(size)});
}

// Checks that `atoms` more local atoms fit in the peer's 32-bit counter and lamport clock.
std::expected<void, CrdtError> room_for(const detail::DocState& s, std::uint64_t atoms) {
  const auto next = static_cast<std::uint64_t>(s.next_local_counter());
  const auto lamport = static_cast<std::uint64_t>(s.lamport_at(s.next_local_counter()));
  // The room left is found by subtraction, because adding `atoms` to the counter could itself
  // overflow. With the counter two below its maximum, two atoms pass and three are refused.
  // Callers pass the total of a whole operation, so it is refused as one and not cut off partway.
  if (atoms > static_cast<std::uint64_t>(std::numeric_limits<Counter>::max()) - next ||
      atoms > static_cast<std::uint64_t>(std::numeric_limits<Lamport>::max()) - lamport)
    return std::unexpected(CrdtError{CrdtErrorCode::counter_overflow, {}});
  return {};
}

// A value is stored only when its bytes read back.
std::expected<void, CrdtError> storable(const Value& value) {
  if (!nests_within(value, kMaxValueDepth))
    return std::unexpected(CrdtError{CrdtErrorCode::too_deep,
                                     "more than " + std::to_string(kMaxValueDepth) + " levels"});
  return {};
}

}  // namespace

// Call only with the document's lock held, and drop the reference before releasing it: the
// reference points into state that other threads may change as soon as the lock is free.
detail::ContainerState& ContainerHandle::container() const {
  return state_->container(id_, slot_hint_);
}

boost::json::value ContainerHandle::deep_value() const {
  ReadLock lock(state_->mutex);
  return state_->deep_value(container());
}

bool ContainerHandle::is_attached() const {
  ReadLock lock(state_->mutex);
  return state_->attached(container());
}

// ---- map

std::optional<Entry> MapHandle::get(std::string_view key) const {
  ReadLock lock(state_->mutex);
  auto& c = container();
  const detail::MapSlot* slot = c.map.find(key, state_->map_keys);
  // A key can be missing in two ways: no slot means it was never written, while a slot without a
  // value records a removal.
  if (!slot) return std::nullopt;
  auto value = slot->value();
  if (!value) return std::nullopt;
  // The winning write's atom goes along because the id of a child container is made from it, as in
  // insert_child.
  return state_->entry_of(c, *value, state_->slot_atom(*slot));
}

// Goes through get(), which takes and releases the lock itself. A removed key, a plain value and a
// child of another type all give none, so a caller can't tell them apart here.
std::optional<ContainerId> MapHandle::child_of_type(std::string_view key,
                                                    ContainerType type) const {
  auto e = get(key);
  if (!e) return std::nullopt;
  auto* id = std::get_if<ContainerId>(&*e);
  if (!id || id->type != type) return std::nullopt;
  return *id;
}

std::vector<std::string> MapHandle::keys() const {
  ReadLock lock(state_->mutex);
  std::vector<std::string> out;
  // The slots are sorted by key text, so the result is in byte order without a sort.
  for (const detail::MapSlot& slot : container().map)
    if (!slot.removed()) out.push_back(state_->map_keys.key(slot.key));
  return out;
}

// Removed keys keep their slots, so the live ones have to be counted: after writing a and b and
// removing a, two slots remain and the size is 1.
std::size_t MapHandle::size() const {
  ReadLock lock(state_->mutex);
  std::size_t n = 0;
  for (const detail::MapSlot& slot : container().map)
    if (!slot.removed()) ++n;
  return n;
}

std::expected<void, CrdtError> MapHandle::insert(std::string_view key, Value value) {
  // The depth depends on the argument alone, so it is checked before the lock is taken and other
  // callers don't wait for it.
  if (auto ok = storable(value); !ok) return ok;
  ChangeLock lock(*state_);
  if (auto ok = room_for(*state_, 1); !ok) return ok;
  // Copied under the lock, so the stored value's blocks are the document's.
  state_->map_set(container(), std::string(key), detail::Payload(value));
  return {};
}

std::expected<ContainerId, CrdtError> MapHandle::insert_child(std::string_view key,
                                                              ContainerType type) {
  ChangeLock lock(*state_);
  if (auto ok = room_for(*state_, 1); !ok) return std::unexpected(ok.error());
  // Read before the write and under the same lock, so that this is the counter the write is about
  // to take. Read afterwards, it would name the next atom and the returned id would match no
  // container.
  const Id atom{state_->peer, state_->next_local_counter()};
  state_->map_set(container(), std::string(key), detail::Payload(type));
  return ContainerId::make_child(atom, type);
}

std::expected<void, CrdtError> MapHandle::remove(std::string_view key) {
  ChangeLock lock(*state_);
  auto& c = container();
  const detail::MapSlot* slot = c.map.find(key, state_->map_keys);
  // Comes before room_for, so removing an absent key succeeds even when no counters are left.
  if (!slot || slot->removed()) return {};
  if (auto ok = room_for(*state_, 1); !ok) return ok;
  state_->map_set(c, std::string(key), std::nullopt);
  return {};
}

// ---- list and movable list

std::size_t ListHandle::size() const {
  ReadLock lock(state_->mutex);
  return static_cast<std::size_t>(state_->list_size(container()));
}

std::optional<Entry> ListHandle::get(std::size_t index) const {
  ReadLock lock(state_->mutex);
  auto& c = container();
  auto item = state_->list_item(c, index);
  // An index past the end gives no item, and so none rather than an error.
  if (!item) return std::nullopt;
  return state_->entry_of(c, *item->second, item->first);
}

std::optional<ContainerId> ListHandle::child_of_type(std::size_t index, ContainerType type) const {
  auto e = get(index);
  if (!e) return std::nullopt;
  auto* id = std::get_if<ContainerId>(&*e);
  if (!id || id->type != type) return std::nullopt;
  return *id;
}

std::vector<Entry> ListHandle::entries() const {
  ReadLock lock(state_->mutex);
  auto& c = container();
  std::vector<Entry> out;
  for (auto& [atom, payload] : state_->list_items(c))
    out.push_back(*state_->entry_of(c, *payload, atom));
  return out;
}

std::vector<boost::json::value> ListHandle::element_values() const {
  std::vector<std::pair<Id, detail::Payload>> items;
  {
    // This first pass copies the payloads, since list_items hands out pointers into the document
    // that must not be used once the lock is released.
    ReadLock lock(state_->mutex);
    for (auto& [atom, payload] : state_->list_items(container()))
      items.emplace_back(atom, *payload);
  }
  std::vector<boost::json::value> out;
  out.reserve(items.size());
  for (const auto& [atom, payload] : items) {
    // Locked anew for each element and released at the end of the loop body, which lets writers in
    // between two elements.
    ReadLock lock(state_->mutex);
    out.push_back(state_->element_value(payload, atom, 1));
  }
  return out;
}

std::vector<std::optional<Value>> ListHandle::map_values(std::string_view key) const {
  ReadLock lock(state_->mutex);
  std::vector<std::optional<Value>> out;
  // Each element adds exactly one result, empty or not, so result i belongs to element i.
  for (auto& [atom, payload] : state_->list_items(container())) {
    std::optional<Value> value;
    const auto* type = std::get_if<ContainerType>(payload);
    if (type && *type == ContainerType::map) {
      const auto& map = state_->container(ContainerId::make_child(atom, *type)).map;
      if (const detail::MapSlot* slot = map.find(key, state_->map_keys)) {
        auto held = slot->value();
        if (held) {
          // Moving is harmless to the document because `held` is a copy decoded from the slot's
          // bytes. A child container under the key is not a Value and leaves the result empty.
          if (auto* plain = std::get_if<Value>(&*held)) value = std::move(*plain);
        }
      }
    }
    out.push_back(std::move(value));
  }
  return out;
}

std::optional<std::size_t> ListHandle::last_map_with_string(std::string_view key,
                                                            std::string_view text) const {
  // A slot holds its payload in byte form: the string's byte form is compared, not read.
  codec::Writer wanted;
  detail::write_payload(wanted, detail::Payload(Value(text)));
  const std::string_view form = wanted.out();
  ReadLock lock(state_->mutex);
  // The key's text is looked up once; from here on slots are matched by number.
  const auto key_index = state_->map_keys.find(key);
  if (!key_index) return std::nullopt;  // no map of the document has the key
  const detail::ContainerState& list = container();
  auto matches = [&](const detail::ContainerState& map) {
    // A handful of slots, each naming its key by number: no key text is compared.
    const auto slot = std::find_if(map.map.begin(), map.map.end(),
                                   [&](const detail::MapSlot& s) { return s.key == *key_index; });
    // A removed key needs no test of its own: its payload is empty and can't equal the byte form
    // of a string.
    return slot != map.map.end() && slot->payload.view() == form;
  };
  // The entry looked for is most often one of the last few (a message just written): those
  // are looked at first, each through its own map.
  constexpr std::uint64_t kLastLooked = 8;
  const std::uint64_t size = state_->list_size(list);
  // The test sees i before the decrement and the body after it. With 20 elements the body runs for
  // 19 down to 12, and with 3 it runs for 2, 1, 0 and stops before i could be used below zero.
  for (std::uint64_t i = size; i-- > 0 && size - i <= kLastLooked;) {
    auto item = state_->list_item(list, i);
    const auto* type = item ? std::get_if<ContainerType>(item->second) : nullptr;
    if (!type || *type != ContainerType::map) continue;
    const detail::ContainerState* map =
        state_->find(ContainerId::make_child(item->first, ContainerType::map));
    // Walking back from the end, the first match has the greatest index and can be returned at
    // once.
    if (map && map->parent == list.index && matches(*map)) return static_cast<std::size_t>(i);
  }
  // The document's table in its own order, rather than each element's map looked up in list
  // order: one pass over memory laid out in a row instead of a lookup per element, which in a
  // long list costs more than the compare. A match counts where its element is still visible.
  std::optional<std::size_t> last;
  for (std::size_t i = 0; i < state_->containers.size(); ++i) {
    const detail::ContainerState& map = state_->containers[i];
    // Keeps only the maps created directly in this list; a root has no parent to compare.
    if (map.root || map.type != ContainerType::map || map.parent != list.index) continue;
    if (!matches(map)) continue;
    Id element = map.parent_atom;
    // In a movable list the parent atom names the element, not its place, so the sequence is asked
    // about the slot that the element holds now.
    if (list.type == ContainerType::movable_list) {
      auto it = list.elements.find(map.parent_atom);
      if (it == list.elements.end()) continue;
      element = it->second.slot;
    }
    // Maps of removed elements can still be in the table, so a match alone does not prove that the
    // element is in the list.
    if (!list.seq->is_visible(element)) continue;
    const auto at = list.seq->visible_index_of(element);
    // The table is not in list order, so the greatest index is kept: matches met at 4, 9 and 6
    // give 9.
    if (at && (!last || *at > *last)) last = static_cast<std::size_t>(*at);
  }
  return last;
}

std::expected<void, CrdtError> ListHandle::insert(std::size_t index, Value value) {
  if (auto ok = storable(value); !ok) return ok;
  ChangeLock lock(*state_);
  auto& c = container();
  const auto size = state_->list_size(c);
  if (index > size) return out_of_range(index, size);
  if (auto ok = room_for(*state_, 1); !ok) return ok;
  // Copied under the lock, so the stored value's blocks are the document's.
  state_->list_insert(c, index, detail::Payload(value));
  return {};
}

std::expected<ContainerId, CrdtError> ListHandle::insert_child(std::size_t index,
                                                               ContainerType type) {
  ChangeLock lock(*state_);
  auto& c = container();
  const auto size = state_->list_size(c);
  if (index > size) return out_of_range(index, size);
  if (auto ok = room_for(*state_, 1); !ok) return std::unexpected(ok.error());
  // list_insert returns the atom it used, so the child's id needs no counter read beforehand,
  // unlike in a map.
  const Id atom = state_->list_insert(c, index, detail::Payload(type));
  return ContainerId::make_child(atom, type);
}

std::expected<void, CrdtError> ListHandle::remove(std::size_t index, std::size_t count) {
  ChangeLock lock(*state_);
  auto& c = container();
  const auto size = state_->list_size(c);
  // Testing index first keeps size - index from going below zero, and comparing count with that
  // difference avoids a sum that could wrap. With five elements, index 3 and count 3 fail because
  // only 2 remain.
  if (index > size || count > size - index) return out_of_range(index + count, size);
  if (count == 0) return {};
  if (auto ok = room_for(*state_, count); !ok) return ok;
  state_->seq_delete(c, index, count);
  return {};
}

std::expected<void, CrdtError> MovableListHandle::move(std::size_t from, std::size_t to) {
  ChangeLock lock(*state_);
  auto& c = container();
  const auto size = state_->list_size(c);
  if (from >= size) return out_of_range(from, size);
  // The element stays in the list, so there is no place at size() to move to: in a list of four,
  // the first element goes to the end with move(0, 3).
  if (to >= size) return out_of_range(to, size);
  if (from == to) return {};
  if (auto ok = room_for(*state_, 1); !ok) return ok;
  state_->list_move(c, from, to);
  return {};
}

// ---- text

std::string TextHandle::to_string() const {
  ReadLock lock(state_->mutex);
  return container().seq->text();
}

std::size_t TextHandle::length() const {
  ReadLock lock(state_->mutex);
  return static_cast<std::size_t>(container().seq->visible_len());
}

std::size_t TextHandle::length_utf8() const {
  ReadLock lock(state_->mutex);
  return static_cast<std::size_t>(container().seq->visible_utf8());
}

std::expected<void, CrdtError> TextHandle::insert(std::size_t pos, std::string_view text) {
  // Positions and atoms count scalars, not bytes, so the text is decoded first, outside the lock.
  // An "é" of two bytes takes one position and one atom.
  std::u32string scalars = utf8::decode_lossy(text);
  ChangeLock lock(*state_);
  auto& c = container();
  const auto len = c.seq->visible_len();
  if (pos > len) return out_of_range(pos, len);
  // Comes after the range check, so even an empty text fails at a position past the end.
  if (scalars.empty()) return {};
  if (auto ok = room_for(*state_, scalars.size()); !ok) return ok;
  state_->text_insert(c, pos, scalars);
  return {};
}

std::expected<void, CrdtError> TextHandle::append(std::string_view text) {
  std::u32string scalars = utf8::decode_lossy(text);
  ChangeLock lock(*state_);
  auto& c = container();
  if (scalars.empty()) return {};
  if (auto ok = room_for(*state_, scalars.size()); !ok) return ok;
  // The end is read under the same lock as the insert, so no other thread's text can come in
  // between.
  state_->text_insert(c, c.seq->visible_len(), scalars);
  return {};
}

std::expected<void, CrdtError> TextHandle::remove(std::size_t pos, std::size_t count) {
  ChangeLock lock(*state_);
  auto& c = container();
  const auto len = c.seq->visible_len();
  if (pos > len || count > len - pos) return out_of_range(pos + count, len);
  if (count == 0) return {};
  if (auto ok = room_for(*state_, count); !ok) return ok;
  state_->seq_delete(c, pos, count);
  return {};
}

std::expected<void, CrdtError> TextHandle::update(std::string_view text) {
  std::u32string target = utf8::decode_lossy(text);
  // Held from reading the current text to the last edit; a change in between would make the
  // computed positions wrong.
  ChangeLock lock(*state_);
  auto& c = container();
  std::u32string current;
  current.reserve(c.seq->visible_len());
  c.seq->for_each_visible(
      [&](Id, std::uint32_t, std::string_view part) { current += utf8::decode_lossy(part); });
  auto edits = detail::text_diff(current, target);
  std::uint64_t atoms = 0;
  // Deleted and inserted scalars both take atoms: replacing 3 scalars with 5 needs 8. The sum over
  // all edits is checked up front so that the text is never left half updated for lack of
  // counters.
  for (auto& e : edits) atoms += e.remove + e.insert.size();
  if (auto ok = room_for(*state_, atoms); !ok) return ok;
  // Positions are used as they come, with no shift for the edits already made, so text_diff must
  // deliver them in an order and form that allow this.
  for (auto& e : edits) {
    // The removal goes first because both use the same position. In "abcd", removing 2 at 1 and
    // inserting "X" gives "aXd"; the other way round, the removal would take the X.
    if (e.remove > 0) state_->seq_delete(c, e.pos, e.remove);
    if (!e.insert.empty()) state_->text_insert(c, e.pos, e.insert);
  }
  return {};
}

}  // namespace rovedizi::crdt

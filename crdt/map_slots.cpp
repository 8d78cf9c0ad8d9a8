/*
 * Keeps a map's slots sorted by key text although a slot stores only the key's number, so each
 * comparison of the search goes through the KeyTable. slot() finds or makes the place for a key,
 * set() stores the value there as bytes, and find() with value() reads it back. Removal only
 * empties the bytes; the slot stays.
 */
#include "crdt/map_slots.h"

#include <algorithm>

#include "crdt/codec.h"
#include "crdt/value_codec.h"

namespace rovedizi::crdt::detail {

namespace {

// Maps this small grow one slot at a time, so that their vectors hold no spare slots.
constexpr std::size_t kExactGrowth = 16;

// Must equal the first byte that write_payload gives a child container, because holds_child
// compares raw bytes without decoding them.
constexpr std::uint8_t kChildTag = 8;

}  // namespace

std::uint32_t KeyTable::intern(std::string_view key) {
  if (auto it = index_.find(key); it != index_.end()) return it->second;
  const auto index = static_cast<std::uint32_t>(keys_.size());
  const std::string& held = keys_.emplace_back(key);
  // The view must be of the held string: the caller's `key` may be gone after the call.
  index_.emplace(held, index);
  return index;
}

std::optional<std::uint32_t> KeyTable::find(std::string_view key) const {
  auto it = index_.find(key);
  if (it == index_.end()) return std::nullopt;
  return it->second;
}

std::optional<Payload> MapSlot::value() const {
  if (removed()) return std::nullopt;
  codec::Reader r(payload.view());
  return read_payload(r);
}

bool MapSlot::holds_child(ContainerType type) const {
  const std::string_view bytes = payload.view();
  return bytes.size() == 2 && static_cast<std::uint8_t>(bytes[0]) == kChildTag &&
         static_cast<std::uint8_t>(bytes[1]) == static_cast<std::uint8_t>(type);
}

void MapSlot::set(const std::optional<Payload>& value) {
  if (!value) {
    payload.clear();
    return;
  }
  codec::Writer w;
  write_payload(w, *value);
  payload.assign(w.out());
}

std::vector<MapSlot>::const_iterator MapSlots::lower_bound(std::string_view key,
                                                           const KeyTable& keys) const {
  return std::lower_bound(
      slots_.begin(), slots_.end(), key,
      [&](const MapSlot& s, std::string_view k) { return std::string_view(keys.key(s.key)) < k; });
}

const MapSlot* MapSlots::find(std::string_view key, const KeyTable& keys) const {
  auto it = lower_bound(key, keys);
  return it != slots_.end() && keys.key(it->key) == key ? &*it : nullptr;
}

MapSlot& MapSlots::slot(std::string_view key, KeyTable& keys) {
  auto at = lower_bound(key, keys) - slots_.cbegin();
  if (static_cast<std::size_t>(at) < slots_.size() && keys.key(slots_[at].key) == key)
    return slots_[at];
  // Reserving one more slot forestalls the vector's own, larger growth step; from 16 slots on,
  // that growth takes over.
  if (slots_.size() == slots_.capacity() && slots_.size() < kExactGrowth)
    slots_.reserve(slots_.size() + 1);
  auto it = slots_.insert(slots_.begin() + at, MapSlot{});
  it->key = keys.intern(key);
  return *it;
}

}  // namespace rovedizi::crdt::detail

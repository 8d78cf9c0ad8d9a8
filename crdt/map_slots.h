// The keys of one map container and their last-writer-wins slots, sorted by key (byte order) in
// one vector. A chat document has thousands of small maps (a handful of keys each, the same
// keys in every entry), where a tree node, a key string and a payload variant per key cost more
// than the key and its value: a slot names its key in the document's KeyTable and its writer in
// the document's PeerTable, and keeps its payload in its byte form (value_codec.h), which for
// most values fits a short string's own buffer.
#pragma once

#include <cstdint>
#include <deque>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "crdt/change.h"
#include "crdt/small_bytes.h"
#include "crdt/types.h"

namespace rovedizi::crdt::detail {

// The map keys of a document, each held once.
class KeyTable {
 public:
  std::uint32_t intern(std::string_view key);
  std::optional<std::uint32_t> find(std::string_view key) const;
  const std::string& key(std::uint32_t index) const { return keys_[index]; }

 private:
  std::deque<std::string> keys_;  // a deque keeps them in place for the views below
  std::unordered_map<std::string_view, std::uint32_t> index_;
};

struct MapSlot {
  SmallBytes payload;  // byte form of the payload; empty: the key was removed
  std::uint32_t key = 0;
  Lamport lamport = 0;
  Counter counter = 0;     // with the writer: the atom of the winning write
  std::uint32_t peer = 0;  // the writer, in the document's PeerTable

  bool removed() const { return payload.empty(); }
  // The payload; none when removed.
  std::optional<Payload> value() const;
  // Whether the slot holds a child container of `type`.
  bool holds_child(ContainerType type) const;
  // Stores `value` (none: removed).
  void set(const std::optional<Payload>& value);
};

class MapSlots {
 public:
  using const_iterator = std::vector<MapSlot>::const_iterator;

  // The slot of `key`, removed or not; nullptr when the key was never written.
  const MapSlot* find(std::string_view key, const KeyTable& keys) const;
  // The slot of `key`, made (empty) when new.
  MapSlot& slot(std::string_view key, KeyTable& keys);

  // In key order.
  const_iterator begin() const { return slots_.begin(); }
  const_iterator end() const { return slots_.end(); }

 private:
  std::vector<MapSlot>::const_iterator lower_bound(std::string_view key,
                                                   const KeyTable& keys) const;
  std::vector<MapSlot> slots_;
};

}  // namespace rovedizi::crdt::detail

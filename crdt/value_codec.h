// The byte form of plain values and element payloads, shared by the blob body (blob.h) and the
// change log's packed ops: a tag byte (0 null, 1 false, 2 true, 3 integer zigzag LEB128,
// 4 double 8 bytes LE, 5 string, 6 list, 7 map, 8 child container marker + type byte) and its
// payload.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>

#include "crdt/change.h"
#include "crdt/codec.h"
#include "crdt/value.h"

namespace rovedizi::crdt::detail {

// Counts read from bytes reserve at most this many items up front (nested counts share the
// bytes they are checked against) and grow with what they read.
std::size_t bounded_reserve(std::size_t count);

// The tag byte of each kind of op, in the blob body and in the change log's packed ops.
enum OpTag : std::uint8_t {
  kInsertText = 1,
  kInsertValues = 2,
  kDelete = 3,
  kMapSet = 4,
  kMove = 5,
};

void write_value(codec::Writer& w, const Value& v);
void write_payload(codec::Writer& w, const Payload& p);
// A map entry's value: 2 when it removes the key, 1 and the type byte for a child container, 0
// and the value otherwise.
void write_map_entry_value(codec::Writer& w, const std::optional<Payload>& value);

// None on malformed bytes: an unknown tag, truncation, a repeated map key or lists and maps
// nesting deeper than kMaxValueDepth levels (`around` of them hold the value read).
std::optional<Value> read_value(codec::Reader& r, std::size_t around = 0);
std::optional<Payload> read_payload(codec::Reader& r);
// Steps over a payload that write_payload wrote, building nothing; the bytes are trusted.
void skip_payload(codec::Reader& r);

}  // namespace rovedizi::crdt::detail

// Operations and changes as the document applies, stores and exchanges them.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "crdt/types.h"
#include "crdt/value.h"

namespace rovedizi::crdt::detail {

// What an element or map slot receives: a plain value, or a new child container whose id is
// the writing atom's id.
using Payload = std::variant<Value, ContainerType>;

// `text` is valid UTF-8 holding `len` code points, one atom each.
struct InsertText {
  std::optional<Id> left;
  std::optional<Id> right;
  std::string text;
  std::uint32_t len = 0;
};

struct InsertValues {
  std::optional<Id> left;
  std::optional<Id> right;
  std::vector<Payload> values;
};

// Deletes atoms (text and list) or elements (movable list). len > 0 covers target.counter up to
// target.counter + len - 1; len < 0 covers target.counter down to target.counter + len + 1.
// The op's k-th atom stands for the k-th target in that order.
struct Delete {
  Id target;
  std::int32_t len = 1;
};

struct MapSet {
  std::string key;
  std::optional<Payload> value;  // none removes the key
};

struct Move {
  Id element;
  std::optional<Id> left;
  std::optional<Id> right;
};

using OpContent = std::variant<InsertText, InsertValues, Delete, MapSet, Move>;

struct Op {
  std::uint32_t container = 0;  // index into the document's container table
  Counter counter = 0;          // first atom
  OpContent content;
};

std::uint32_t op_len(const OpContent& content);

// Drops the first `n` atoms of an op (0 < n < op_len).
void op_drop_front(Op& op, std::uint32_t n, PeerId peer);
// Keeps the first `n` atoms of an op (0 < n < op_len).
void op_keep_front(Op& op, std::uint32_t n);

// What a change says besides its ops.
struct ChangeHeader {
  PeerId peer = 0;
  Counter counter = 0;    // first atom
  Lamport lamport = 0;    // lamport of the first atom
  std::vector<Id> deps;   // besides the peer's own previous atom
  std::uint32_t len = 0;  // atoms

  // Wraps instead of overflowing: the decoder refuses changes that run past the counter range,
  // but the encoder also sees hand-made changes (crafted blobs in tests, fuzzing).
  Counter end() const { return static_cast<Counter>(static_cast<std::uint32_t>(counter) + len); }
};

struct Change : ChangeHeader {
  std::vector<Op> ops;
};

// The part of `change` covering counters [from, to), which must overlap it. A part that starts
// later depends on the atom before it.
Change slice_change(const Change& change, Counter from, Counter to);

// Tries to extend `into` with `op`, both written by `peer` (same container, continuing atoms
// and positions).
bool merge_op(Op& into, const Op& op, PeerId peer);

}  // namespace rovedizi::crdt::detail

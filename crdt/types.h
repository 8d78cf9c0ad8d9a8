// Identities shared by every part of the CRDT layer: peers, operation ids, container ids.
#pragma once

#include <compare>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>

namespace rovedizi::crdt {

// A replica's identity. Every operation carries the peer that made it.
using PeerId = std::uint64_t;
// Per-peer operation counter: the n-th atom a peer writes has counter n (from 0).
using Counter = std::int32_t;
// Lamport timestamp of an atom; orders concurrent writes together with the peer id.
using Lamport = std::uint32_t;

// The id of one atom (one character, one list element, one map write, one move).
struct Id {
  PeerId peer = 0;
  Counter counter = 0;
  friend auto operator<=>(const Id&, const Id&) = default;
};

// A half-open counter range [start, end) of one peer.
struct CounterSpan {
  Counter start = 0;
  Counter end = 0;
  friend bool operator==(const CounterSpan&, const CounterSpan&) = default;
};

enum class ContainerType : std::uint8_t { map = 0, list = 1, movable_list = 2, text = 3 };

// "Map", "List", "MovableList", "Text".
std::string_view container_type_name(ContainerType type);

// A container is either a root, named by the document (name + type), or a child created by the
// operation with id `id` (peer, counter + type).
struct ContainerId {
  bool root = true;
  std::string name;  // roots only
  Id id;             // children only
  ContainerType type = ContainerType::map;

  static ContainerId make_root(std::string name, ContainerType type);
  static ContainerId make_child(Id id, ContainerType type);

  // "root:<name>:<Type>" or "<counter>@<peer>:<Type>"; stable, for logs and map keys.
  std::string to_string() const;

  friend bool operator==(const ContainerId&, const ContainerId&) = default;
  friend std::strong_ordering operator<=>(const ContainerId& a, const ContainerId& b);
};

struct ContainerIdHash {
  std::size_t operator()(const ContainerId& c) const noexcept;
};

}  // namespace rovedizi::crdt

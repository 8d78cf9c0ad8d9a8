// What document subscribers receive: each change with the container path from the root, the
// origin label and the trigger.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "crdt/types.h"

namespace rovedizi::crdt {

enum class EventTrigger { local, import, checkout };

// Where a container sits in its parent: the key in a map, the index in a list, or, for a root
// container, its root name.
using PathIndex = std::variant<std::string, std::size_t>;

struct PathStep {
  ContainerId container;
  PathIndex index;
};

// One changed container. `path` runs from the root container down to `target` (its last step),
// following the write that created each container (a container since removed from its parent
// keeps the path it had). A container whose creating write this document has not seen has a
// path of one step, itself with an empty key.
struct ContainerDiff {
  ContainerId target;
  std::vector<PathStep> path;
  // A list's: how many of its first elements the change left in place, each the same element
  // at the same index (what changed inside them are diffs of their own). None: not known, or
  // not a list.
  std::optional<std::size_t> kept_prefix;
};

struct DocEvent {
  EventTrigger trigger = EventTrigger::local;
  std::string origin;                // the label given to commit or import; may be empty
  std::vector<ContainerDiff> diffs;  // each changed container once, in first-change order
};

}  // namespace rovedizi::crdt

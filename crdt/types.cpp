#include "crdt/types.h"

#include <string>

namespace rovedizi::crdt {

std::string_view container_type_name(ContainerType type) {
  switch (type) {
    case ContainerType::map:
      return "Map";
    case ContainerType::list:
      return "List";
    case ContainerType::movable_list:
      return "MovableList";
    case ContainerType::text:
      return "Text";
  }
  return "Unknown";
}

ContainerId ContainerId::make_root(std::string name, ContainerType type) {
  ContainerId c;
  c.root = true;
  c.name = std::move(name);
  c.type = type;
  return c;
}

ContainerId ContainerId::make_child(Id id, ContainerType type) {
  ContainerId c;
  c.root = false;
  c.id = id;
  c.type = type;
  return c;
}

std::string ContainerId::to_string() const {
  std::string out;
  if (root) {
    out = "root:" + name;
  } else {
    out = std::to_string(id.counter) + "@" + std::to_string(id.peer);
  }
  out += ':';
  out += container_type_name(type);
  return out;
}

std::strong_ordering operator<=>(const ContainerId& a, const ContainerId& b) {
  if (a.root != b.root) return a.root ? std::strong_ordering::less : std::strong_ordering::greater;
  if (a.root) {
    if (auto c = a.name.compare(b.name); c != 0) return c <=> 0;
  } else if (auto c = a.id <=> b.id; c != 0) {
    return c;
  }
  return a.type <=> b.type;
}

std::size_t ContainerIdHash::operator()(const ContainerId& c) const noexcept {
  std::size_t h = c.root ? std::hash<std::string>{}(c.name)
                         : std::hash<std::uint64_t>{}(c.id.peer * 0x9e3779b97f4a7c15ULL +
                                                      static_cast<std::uint32_t>(c.id.counter));
  return h ^ (static_cast<std::size_t>(c.type) << 1) ^ (c.root ? 0x5bd1e995 : 0);
}

}  // namespace rovedizi::crdt

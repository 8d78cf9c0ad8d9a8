/*
 * Reads plain values out of CRDT maps and writes them back, turning library errors into document
 * errors through lift.
 */
#include "chat_doc/crdt_access.h"

namespace rovedizi::chat_doc::crdt_access {

std::optional<crdt::Value> plain(const crdt::MapHandle& map, std::string_view key) {
  auto entry = map.get(key);
  if (!entry) return std::nullopt;
  // A map entry may hold a child container instead of a value, which gives the same result as a
  // missing key.
  if (const auto* v = std::get_if<crdt::Value>(&*entry)) return *v;
  return std::nullopt;
}

std::optional<std::string> string_at(const crdt::MapHandle& map, std::string_view key) {
  auto v = plain(map, key);
  // A value of another type counts as absent; nothing is converted to text.
  if (!v || v->as_string() == nullptr) return std::nullopt;
  return *v->as_string();
}

std::expected<void, crdt::DocError> put(crdt::MapHandle& map, std::string_view key,
                                        crdt::Value value) {
  return lift(map.insert(key, std::move(value)));
}

std::expected<void, crdt::DocError> put_json(crdt::MapHandle& map, std::string_view key,
                                             const boost::json::value& value) {
  // Stored as one plain value, not as child containers.
  return lift(map.insert(key, crdt::from_json(value)));
}

std::expected<void, crdt::DocError> remove(crdt::MapHandle& map, std::string_view key) {
  return lift(map.remove(key));
}

}  // namespace rovedizi::chat_doc::crdt_access

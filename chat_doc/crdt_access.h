#pragma once

#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include <boost/json/value.hpp>

#include "crdt/doc_error.h"
#include "crdt/handles.h"
#include "crdt/value.h"

// Small typed views of CRDT map entries used by the chat document's readers and writers.
namespace rovedizi::chat_doc::crdt_access {

// The plain value under `key`; none when absent or a child container.
std::optional<crdt::Value> plain(const crdt::MapHandle& map, std::string_view key);
std::optional<std::string> string_at(const crdt::MapHandle& map, std::string_view key);

// Inserts a plain value; a library failure becomes crdt::DocError::Crdt.
std::expected<void, crdt::DocError> put(crdt::MapHandle& map, std::string_view key,
                                        crdt::Value value);
// Inserts a JSON value as a plain value (objects as plain maps, arrays as plain lists).
std::expected<void, crdt::DocError> put_json(crdt::MapHandle& map, std::string_view key,
                                             const boost::json::value& value);
std::expected<void, crdt::DocError> remove(crdt::MapHandle& map, std::string_view key);

template <class T>
std::expected<T, crdt::DocError> lift(std::expected<T, crdt::CrdtError> r) {
  if (!r) return std::unexpected(crdt::DocError::crdt(r.error()));
  return std::move(*r);
}
inline std::expected<void, crdt::DocError> lift(std::expected<void, crdt::CrdtError> r) {
  if (!r) return std::unexpected(crdt::DocError::crdt(r.error()));
  return {};
}

}  // namespace rovedizi::chat_doc::crdt_access

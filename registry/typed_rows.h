#pragma once

// The shared walk of the typed list and get readers: decode each live row's fields, skip and
// log the rows that do not decode, and sort by the view's id as byte strings.

#include <algorithm>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "registry/registry.h"
#include "registry/typed_fields.h"

namespace rovedizi::registry {

template <class View, class Decode>
std::vector<View> list_typed(const Registry& registry, std::string_view table, Decode decode,
                             std::string View::*sort_key) {
  std::vector<View> views;
  for (auto& row : list_rows(registry, table)) {
    std::string id = row.id;
    auto view = decode(row_to_json(std::move(row.fields)));
    if (!view) {
      log_malformed_row(table, id, view.error().message);
      continue;
    }
    views.push_back(std::move(*view));
  }
  std::stable_sort(views.begin(), views.end(),
                   [sort_key](const View& a, const View& b) { return a.*sort_key < b.*sort_key; });
  return views;
}

template <class View, class Decode>
std::optional<View> get_typed(const Registry& registry, std::string_view table, std::string_view id,
                              Decode decode) {
  auto row = get_row(registry, table, id);
  if (!row) return std::nullopt;
  auto view = decode(row_to_json(std::move(row->fields)));
  if (!view) {
    log_malformed_row(table, id, view.error().message);
    return std::nullopt;
  }
  return std::move(*view);
}

}  // namespace rovedizi::registry

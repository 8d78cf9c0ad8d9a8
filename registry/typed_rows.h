#pragma once

// The shared walk of the typed list and get readers: decode each live row's fields, skip and
// log the rows that do not decode, and sort by the view's id as byte strings.

#include <algorithm>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "registry/registry.h"
#include "registry/typed_cache.h"
#include "registry/typed_fields.h"

namespace rovedizi::registry {

// With a cache, a row whose stamps are those it was decoded at is not decoded again (a row
// without stamps always is); the cache then holds the rows of this listing.
template <class View, class Decode>
std::vector<View> list_typed(const Registry& registry, std::string_view table, Decode decode,
                             std::string View::*sort_key, TypedCache<View>* cache = nullptr) {
  std::vector<View> views;
  TypedCache<View> kept;
  for_each_row(registry, table, [&](const RegistryRow& row) {
    if (row.deleted) return;
    const bool cacheable = cache && !row.clocks.empty();
    const std::uint64_t stamps = cacheable ? row_stamps_digest(row) : 0;
    if (cacheable) {
      if (auto it = cache->rows.find(row.id);
          it != cache->rows.end() && it->second.stamps == stamps) {
        if (it->second.view) views.push_back(*it->second.view);
        kept.rows.emplace(row.id, std::move(it->second));
        return;
      }
    }
    auto view = decode(row_to_json(row.fields));
    std::optional<View> decoded;
    if (view) {
      decoded = *view;
      views.push_back(std::move(*view));
    } else {
      log_malformed_row(table, row.id, view.error().message);
    }
    if (cacheable)
      kept.rows.emplace(row.id, typename TypedCache<View>::Entry{stamps, std::move(decoded)});
  });
  std::stable_sort(views.begin(), views.end(),
                   [sort_key](const View& a, const View& b) { return a.*sort_key < b.*sort_key; });
  if (cache) *cache = std::move(kept);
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

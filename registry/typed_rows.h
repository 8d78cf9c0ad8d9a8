#pragma once

// The shared walk of the typed list and get readers: decode each live row's fields, skip and
// log the rows that do not decode, and sort by the view's id as byte strings.

#include <algorithm>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "registry/changed_rows.h"
#include "registry/registry.h"
#include "registry/shared_rows.h"
#include "registry/typed_cache.h"
#include "registry/typed_fields.h"

namespace rovedizi::registry {

namespace detail {

// Sorted by `key` of each view (a row or a shared row object), rows of one key in the order
// given; a list already in order (the usual case: the key is the row id) is left as it is
// without moving its rows.
template <class Item, class Key>
void sort_by_key(std::vector<Item>& views, Key key) {
  auto by_key = [&key](const Item& a, const Item& b) { return key(a) < key(b); };
  if (std::is_sorted(views.begin(), views.end(), by_key)) return;
  std::stable_sort(views.begin(), views.end(), by_key);
}

template <class View>
void sort_views(std::vector<View>& views, std::string View::*sort_key) {
  sort_by_key(views, [sort_key](const View& v) -> const std::string& { return v.*sort_key; });
}

// The row decoded, or nothing (logged) when it does not decode.
template <class View, class Decode>
std::optional<View> decode_row(std::string_view table, const RegistryRow& row, Decode& decode) {
  auto view = decode(row_to_json(row.fields));
  if (view) return std::move(*view);
  log_malformed_row(table, row.id, view.error().message);
  return std::nullopt;
}

// Brings the cache up to the replica: only the rows the replica noted as changed since the
// cache's last listing are read and decoded again (every row on the first listing, or when the
// replica lost track). A decoded row equal to its cached one keeps the cached object. Gives
// the ids read again, or none when every row was.
template <class View, class Decode>
std::optional<std::set<std::string, std::less<>>> refresh_cache(const Registry& registry,
                                                                std::string_view table,
                                                                Decode& decode,
                                                                TypedCache<View>& cache) {
  using Entry = typename TypedCache<View>::Entry;
  auto decoded = [&](const RegistryRow& row) -> std::shared_ptr<const View> {
    auto view = decode_row<View>(table, row, decode);
    if (!view) return nullptr;
    auto kept = cache.rows.find(row.id);
    if (kept != cache.rows.end() && kept->second.view && *kept->second.view == *view)
      return kept->second.view;
    return std::make_shared<const View>(std::move(*view));
  };
  auto named = registry.changed.take(table, cache.seen);
  if (!named) {
    std::map<std::string, Entry, std::less<>> rows;
    for_each_row(registry, table, [&](const RegistryRow& row) {
      if (!row.deleted) rows.insert_or_assign(row.id, Entry{decoded(row)});
    });
    cache.rows = std::move(rows);
    return named;
  }
  for (const std::string& id : *named) {
    visit_overlaid_row(registry, table, id, [&](const RegistryRow* row) {
      if (!row || row->deleted) {
        cache.rows.erase(id);
        return;
      }
      cache.rows.insert_or_assign(id, Entry{decoded(*row)});
    });
  }
  return named;
}

// Brings the cache's last listing up to its rows: the rows of `changed` put in, replaced or
// taken out in place, in new chunks only where they stand (a change costs what changed, not
// what the table holds), or the whole listing made again from the rows when every row was
// read. Ordered by row id, which is the views' `sort_key`.
template <class View>
void refresh_listing(const std::optional<std::set<std::string, std::less<>>>& changed,
                     std::string View::*sort_key, TypedCache<View>& cache) {
  if (!changed || !cache.listed) {
    std::vector<std::shared_ptr<const View>> listed;
    listed.reserve(cache.rows.size());
    for (const auto& [id, entry] : cache.rows) {
      if (entry.view) listed.push_back(entry.view);
    }
    cache.listed.emplace(std::move(listed));
    return;
  }
  std::vector<typename SharedRows<View>::Change> changes;
  changes.reserve(changed->size());
  for (const std::string& id : *changed) {
    auto row = cache.rows.find(id);
    changes.push_back({id, row != cache.rows.end() ? row->second.view : nullptr});
  }
  cache.listed->apply(changes, sort_key);
}

}  // namespace detail

// With a cache, only the rows the replica noted as changed since the cache's last listing are
// read and decoded again (every row on the first listing, or when the replica lost track); the
// cache then holds the rows of this listing.
template <class View, class Decode>
std::vector<View> list_typed(const Registry& registry, std::string_view table, Decode decode,
                             std::string View::*sort_key, TypedCache<View>* cache = nullptr) {
  std::vector<View> views;
  if (!cache) {
    for_each_row(registry, table, [&](const RegistryRow& row) {
      if (row.deleted) return;
      if (auto view = detail::decode_row<View>(table, row, decode)) views.push_back(*view);
    });
    detail::sort_views(views, sort_key);
    return views;
  }
  detail::refresh_cache(registry, table, decode, *cache);
  cache->listed.reset();  // the shared listing no longer follows these rows
  views.reserve(cache->rows.size());
  for (const auto& [id, entry] : cache->rows) {
    if (entry.view) views.push_back(*entry.view);
  }
  detail::sort_views(views, sort_key);
  return views;
}

// As list_typed with a cache, handing out the cache's shared row objects instead of copies;
// `sort_key` must be the views' row id. The cache keeps the listing and brings it up to date
// by the rows that changed.
template <class View, class Decode>
SharedRows<View> list_typed_shared(const Registry& registry, std::string_view table, Decode decode,
                                   std::string View::*sort_key, TypedCache<View>& cache) {
  auto changed = detail::refresh_cache(registry, table, decode, cache);
  detail::refresh_listing(changed, sort_key, cache);
  return *cache.listed;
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

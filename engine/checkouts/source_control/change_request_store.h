// The pull-request query cache: "pull-requests.sqlite3" in the data directory, keeping the
// first page of every recent board query (account, repository, filter). Reads give the stored
// page or nothing; writes store a page and prune the file to the 200 newest queries of the last
// 30 days and the pull requests those pages list. Nothing is reported: a read that cannot be
// served gives nothing and a write that fails gives false, leaving the file as it was.
//
// One connection, opened on first use (creating the file, or emptying one of another schema
// version) and kept while the store lives; a failed open is tried again by the next call. Every
// call is blocking and holds the store's mutex for its whole run: call it on the blocking pool.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "util/sqlite.h"

namespace rovedizi::source_control {

struct CachedQuery {
  std::int64_t fetched_at = 0;  // ms since the Unix epoch
  std::optional<std::string> next_cursor;
  std::optional<std::int64_t> total_count;
  std::vector<std::string> items;  // item JSON texts, in page order
  bool operator==(const CachedQuery&) const = default;
};

// (url, item JSON text) in page order.
using PageItems = std::vector<std::pair<std::string, std::string>>;

class ChangeRequestStore {
 public:
  static constexpr std::int64_t kSchemaVersion = 3;
  static constexpr std::int64_t kMaxAgeMs = 2'592'000'000;  // 30 days
  static constexpr std::int64_t kMaxQueries = 200;

  // `now_ms` is the wall clock the pruning measures ages with (Unix ms); absent: the system's.
  explicit ChangeRequestStore(std::filesystem::path path,
                              std::function<std::int64_t()> now_ms = {});

  const std::filesystem::path& path() const { return path_; }

  std::optional<CachedQuery> cached_query(std::string_view account, std::string_view repository,
                                          std::string_view filter);
  // True when the page (or, when a newer page of the key is stored, only the pruning and the
  // pull-request upserts) committed.
  bool store_query(std::string_view account, std::string_view repository, std::string_view filter,
                   std::int64_t fetched_at, const std::optional<std::string>& next_cursor,
                   std::optional<std::int64_t> total_count, const PageItems& items);

 private:
  // The open connection, opening it first when the slot is empty; null when that fails.
  util::sqlite::Database* connection();

  const std::filesystem::path path_;
  const std::function<std::int64_t()> now_ms_;
  std::mutex mutex_;
  std::optional<util::sqlite::Database> db_;  // guarded by mutex_
};

}  // namespace rovedizi::source_control

#pragma once

// The file-name index of one checkout: every file and folder below the root that git would
// show (the ignore-aware walker, `.git` never), their paths in one arena with a character
// mask each, answering fuzzy file and folder queries and a literal content search over the
// indexed files.
//
// Created for a root, it starts its first scan on a thread of its own at once. Afterwards it
// follows changes by itself: within the watch budget a recursive watch marks it stale on every
// name change and the next query starts a rescan in the background (the old snapshot serves
// meanwhile); a tree beyond the budget is rescanned when a query finds its snapshot a minute
// old. `release` empties it for good (the cancel flag stops a running scan).
//
// Thread-safe: queries share the snapshot under a reader lock; a scan publishes under the
// writer lock. The destructor cancels and joins the scan thread.

#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <vector>

#include "engine/checkouts/fs_watch/bridge.h"
#include "engine/checkouts/workspace/search/search_error.h"
#include "util/named_thread.h"

namespace rovedizi::workspace::search {

struct ScoredPath {
  std::string path;  // relative, "/"-separated; a folder ends in "/"
  std::int32_t score = 0;
  bool is_directory = false;
};

// The content search's bounds: matches in all, matches per file, the largest file read, the
// longest line kept whole in a match (longer lines are cut there).
struct ContentQuery {
  std::string text;
  std::size_t max_total = 100;
  std::size_t max_per_file = 3;
  std::size_t max_file_bytes = 10 * 1024 * 1024;
  std::size_t max_line_bytes = 2000;
};

// One matching line: 1-based line, 1-based byte column of its first match, the line's text
// and the byte ranges of every match on it.
struct ContentHit {
  std::string path;
  std::uint64_t line = 0;
  std::uint64_t column = 0;
  std::string line_text;
  std::vector<std::array<std::uint32_t, 2>> ranges;
};

struct ContentAnswer {
  std::vector<ContentHit> hits;  // in index order, at most max_total
  bool more = false;             // matches were found beyond those
};

struct CheckoutIndexOptions {
  bool include_hidden = true;       // index hidden entries (".github", ".env.example")
  std::size_t watch_budget = 8000;  // folders a live watch may cover
  std::chrono::seconds unwatched_refresh{60};
};

class CheckoutIndex {
 public:
  // Refuses the file-system root and `home` (compared as canonical paths).
  static std::expected<std::shared_ptr<CheckoutIndex>, SearchError> create(
      const std::filesystem::path& root, const std::optional<std::filesystem::path>& home,
      CheckoutIndexOptions options = {});
  ~CheckoutIndex();
  CheckoutIndex(const CheckoutIndex&) = delete;
  CheckoutIndex& operator=(const CheckoutIndex&) = delete;

  const std::filesystem::path& root() const { return root_; }
  // True once the first scan has completed, waiting at most `timeout` for it.
  bool wait_scanned(std::chrono::milliseconds timeout);
  bool scanned() const { return scanned_.load(std::memory_order_acquire); }
  std::size_t files() const;
  std::size_t arena_bytes() const;
  // Stops a running scan; later scans do not start.
  void cancel() { cancelled_.store(true, std::memory_order_release); }
  // Cancels, waits for readers, frees the snapshot. Queries then find no files.
  void release();
  bool released() const { return released_.load(std::memory_order_acquire); }

  // The best `limit` files (or folders) for the query, best first; equal scores by shorter
  // path, then bytes.
  std::vector<ScoredPath> query_files(std::string_view query, std::size_t limit);
  std::vector<ScoredPath> query_folders(std::string_view query, std::size_t limit);

  // The query text as a literal, smart case (caseless unless it holds an upper-case letter),
  // over the indexed files in index order. `cancel` is read between files: a raised flag ends
  // the search with "workspace search cancelled".
  std::expected<ContentAnswer, SearchError> search_content(const ContentQuery& query,
                                                           const std::atomic<bool>& cancel);

  struct Entry {
    std::uint32_t offset = 0;
    std::uint32_t length = 0;
    std::uint32_t name_start = 0;  // within the path
    bool is_directory = false;
    std::uint64_t mask = 0;
  };
  struct Snapshot {
    std::string arena;
    std::vector<Entry> entries;
    std::size_t files = 0;  // regular files (links are entries, not counted here)
    std::size_t folders = 0;
    std::chrono::steady_clock::time_point taken;
  };

 private:
  CheckoutIndex(std::filesystem::path root, CheckoutIndexOptions options);
  void start_scan();
  void scan();
  void refresh_if_stale();
  std::vector<ScoredPath> query(std::string_view query, std::size_t limit, bool folders);

  const std::filesystem::path root_;
  const CheckoutIndexOptions options_;
  std::atomic<bool> cancelled_{false};
  std::atomic<bool> released_{false};
  std::atomic<bool> scanned_{false};
  // Raised by the watch (which may outlive a moment of this object's teardown) and by age.
  std::shared_ptr<std::atomic<bool>> stale_ = std::make_shared<std::atomic<bool>>(false);

  mutable std::shared_mutex snapshot_mutex_;
  Snapshot snapshot_;  // guarded by snapshot_mutex_

  std::mutex scan_mutex_;
  std::condition_variable scan_done_;
  bool scanning_ = false;        // guarded by scan_mutex_
  util::NamedThread scanner_;    // guarded by scan_mutex_; joined before the next and at the end
  fs_watch::WatchHandle watch_;  // guarded by scan_mutex_
};

}  // namespace rovedizi::workspace::search

#pragma once

// Keeping the documents store's files small: the write-ahead-log checkpoint and the free-page
// reclaim. Neither fails its caller; each reports what happened in the log.

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string_view>
#include <utility>

#include "util/sqlite.h"

namespace rovedizi::store {

class DocsStore;

// Moves the log into the database and truncates it. The caller holds whatever guards `db`.
void checkpoint_wal(util::sqlite::Database& db, const std::filesystem::path& db_path,
                    std::string_view reason);

// VACUUM runs only when at least a quarter of the pages and at least 32 MiB are free.
bool should_vacuum(std::int64_t page_size, std::int64_t page_count, std::int64_t freelist_count);

// Checkpoints, then rewrites the file with VACUUM when should_vacuum says so. Holds the
// store's connection for its whole run, so it runs once, at start-up, on the blocking pool
// (through ReclaimJob). Runs to its end on the calling thread.
void reclaim(const std::shared_ptr<DocsStore>& store);

namespace detail {
struct ReclaimState;
}

// The start-up reclaim running on the blocking pool, owned by whoever started it, so that it
// never outlives its owner (nor the logger it writes to at process exit). Dropping the job
// stops it and returns once it has ended: a reclaim still queued never runs; a running one
// has its current statement interrupted (SQLite rolls a VACUUM under way back), logs that
// step's usual line with "interrupted", restores the busy timeout and ends. Every member is
// called from one thread at a time; they may block for as long as the current statement
// takes to notice the stop, a few milliseconds.
class ReclaimJob {
 public:
  // Owns nothing.
  ReclaimJob() = default;
  // Queues reclaim(store) on the blocking pool; the job holds its own reference to the store
  // until the reclaim ends.
  static ReclaimJob start(std::shared_ptr<DocsStore> store);

  ReclaimJob(ReclaimJob&& other) noexcept;
  ReclaimJob& operator=(ReclaimJob&& other) noexcept;
  ReclaimJob(const ReclaimJob&) = delete;
  ReclaimJob& operator=(const ReclaimJob&) = delete;
  ~ReclaimJob();

  // Blocks until the reclaim has run to its end, or was stopped.
  void wait();
  // Asks the reclaim to stop as described above without waiting for it.
  void request_stop();
  // request_stop(), then wait().
  void stop();
  // True once the reclaim has ended or was stopped (and for a job that owns nothing).
  bool finished() const;

 private:
  explicit ReclaimJob(std::shared_ptr<detail::ReclaimState> state) : state_(std::move(state)) {}
  std::shared_ptr<detail::ReclaimState> state_;
};

}  // namespace rovedizi::store

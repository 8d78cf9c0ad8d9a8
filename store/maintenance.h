#pragma once

// Keeping the documents store's files small: the write-ahead-log checkpoint and the free-page
// reclaim. Neither fails its caller; each reports what happened in the log.

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string_view>

#include "util/sqlite.h"

namespace rovedizi::store {

class DocsStore;

// Moves the log into the database and truncates it. The caller holds whatever guards `db`.
void checkpoint_wal(util::sqlite::Database& db, const std::filesystem::path& db_path,
                    std::string_view reason);

// VACUUM runs only when at least a quarter of the pages and at least 32 MiB are free.
bool should_vacuum(std::int64_t page_size, std::int64_t page_count, std::int64_t freelist_count);

// Checkpoints, then rewrites the file with VACUUM when should_vacuum says so. Holds the
// store's connection for its whole run, so it runs once, at start-up, on the blocking pool.
void reclaim(const std::shared_ptr<DocsStore>& store);

}  // namespace rovedizi::store

#include "store/maintenance.h"

#include <spdlog/spdlog.h>

#include <chrono>
#include <system_error>

#include "store/docs_store.h"
#include "util/utf8.h"

namespace rovedizi::store {

namespace fs = std::filesystem;
using util::sqlite::Database;

namespace {

std::int64_t file_length(const fs::path& path) {
  std::error_code ec;
  auto size = fs::file_size(path, ec);
  return ec ? 0 : static_cast<std::int64_t>(size);
}

}  // namespace

void checkpoint_wal(Database& db, const fs::path& db_path, std::string_view reason) {
  fs::path wal = db_path;
  wal.replace_extension("sqlite3-wal");
  const std::int64_t before = file_length(wal);
  auto stmt = db.prepare("PRAGMA wal_checkpoint(TRUNCATE)");
  util::sqlite::Result<bool> row = stmt ? stmt->step() : std::unexpected(stmt.error());
  if (!row || !*row) {
    std::string err = row ? std::string("no result row") : row.error().message;
    spdlog::warn("docs store: WAL checkpoint failed reason={} err={}", reason, err);
    return;
  }
  const std::int64_t busy = stmt->column_int64(0);
  const std::int64_t frames = stmt->column_int64(1);
  if (busy != 0) {
    spdlog::warn(
        "docs store: WAL checkpoint busy (another connection is active); left for later "
        "reason={} frames={} wal_bytes={}",
        reason, frames, before);
    return;
  }
  if (before == 0) return;
  spdlog::info(
      "docs store: WAL checkpointed and truncated reason={} frames={} wal_bytes_before={} "
      "wal_bytes_after={}",
      reason, frames, before, file_length(wal));
}

bool should_vacuum(std::int64_t page_size, std::int64_t page_count, std::int64_t freelist_count) {
  if (freelist_count * 4 < page_count) return false;
  if (freelist_count * page_size < 33'554'432) return false;
  return true;
}

void reclaim(const std::shared_ptr<DocsStore>& store) {
  store->with_connection([](Database& db) {
    auto name = db.filename();
    if (!name || !util::is_valid_utf8(*name)) return;
    const fs::path path(*name);
    if (auto lowered = db.set_busy_timeout(250); !lowered) {
      spdlog::warn("docs store: reclaim skipped err={}", lowered.error().message);
      return;
    }
    checkpoint_wal(db, path, "open");

    [&] {
      auto page_size = util::sqlite::query_int64(db, "PRAGMA page_size");
      auto page_count = page_size ? util::sqlite::query_int64(db, "PRAGMA page_count")
                                  : std::unexpected(page_size.error());
      auto freelist = page_count ? util::sqlite::query_int64(db, "PRAGMA freelist_count")
                                 : std::unexpected(page_count.error());
      if (!freelist) {
        spdlog::warn("docs store: VACUUM skipped err={}", freelist.error().message);
        return;
      }
      if (!should_vacuum(*page_size, *page_count, *freelist)) return;
      auto started = std::chrono::steady_clock::now();
      if (auto vacuumed = db.exec("VACUUM"); !vacuumed) {
        spdlog::warn("docs store: VACUUM skipped err={}", vacuumed.error().message);
        return;
      }
      auto after = util::sqlite::query_int64(db, "PRAGMA page_count");
      if (!after) {
        spdlog::warn("docs store: VACUUM skipped err={}", after.error().message);
        return;
      }
      auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(
                         std::chrono::steady_clock::now() - started)
                         .count();
      spdlog::info(
          "docs store: reclaimed free pages with VACUUM bytes_before={} bytes_after={} "
          "free_bytes={} elapsed_ms={}",
          *page_count * *page_size, *after * *page_size, *freelist * *page_size, elapsed);
      checkpoint_wal(db, path, "vacuum");
    }();

    if (auto restored = db.set_busy_timeout(5000); !restored) {
      spdlog::warn("docs store: busy timeout not restored after reclaim err={}",
                   restored.error().message);
    }
  });
}

}  // namespace rovedizi::store

#include "store/maintenance.h"

#include <spdlog/spdlog.h>

#include <atomic>
#include <boost/asio/post.hpp>
#include <boost/asio/thread_pool.hpp>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <system_error>

#include "store/docs_store.h"
#include "util/blocking.h"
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

namespace {

// The reclaim itself. With a stop flag, every statement it runs checks the flag, and it does
// not start at all when the flag is already set once it holds the connection.
void run_reclaim(DocsStore& store, const std::atomic<bool>* stop) {
  store.with_connection([stop](Database& db) {
    if (stop && stop->load()) return;
    auto name = db.filename();
    if (!name || !util::is_valid_utf8(*name)) return;
    const fs::path path(*name);
    if (auto lowered = db.set_busy_timeout(250); !lowered) {
      spdlog::warn("docs store: reclaim skipped err={}", lowered.error().message);
      return;
    }
    if (stop) db.set_stop_flag(stop);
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

    if (stop) db.set_stop_flag(nullptr);
    if (auto restored = db.set_busy_timeout(5000); !restored) {
      spdlog::warn("docs store: busy timeout not restored after reclaim err={}",
                   restored.error().message);
    }
  });
}

}  // namespace

void reclaim(const std::shared_ptr<DocsStore>& store) {
  run_reclaim(*store, nullptr);
}

namespace detail {

struct ReclaimState {
  std::atomic<bool> stop = false;
  std::mutex mutex;
  std::condition_variable ended;
  std::shared_ptr<DocsStore> store;  // guarded by mutex; the pool job takes it when it starts
  bool started = false;              // guarded by mutex
  bool finished = false;             // guarded by mutex
};

}  // namespace detail

ReclaimJob ReclaimJob::start(std::shared_ptr<DocsStore> store) {
  auto state = std::make_shared<detail::ReclaimState>();
  state->store = std::move(store);
  boost::asio::post(util::blocking_pool(), [state] {
    std::shared_ptr<DocsStore> store;
    {
      std::lock_guard lock(state->mutex);
      if (state->finished) return;  // stopped before it began
      state->started = true;
      store = std::move(state->store);
    }
    run_reclaim(*store, &state->stop);
    // The store reference goes before the owner hears of the end, so that nothing of the
    // job (closing the last connection included) runs after its owner has gone.
    store.reset();
    std::lock_guard lock(state->mutex);
    state->finished = true;
    state->ended.notify_all();
  });
  return ReclaimJob(std::move(state));
}

ReclaimJob::ReclaimJob(ReclaimJob&& other) noexcept : state_(std::move(other.state_)) {}

ReclaimJob& ReclaimJob::operator=(ReclaimJob&& other) noexcept {
  if (this != &other) {
    stop();
    state_ = std::move(other.state_);
  }
  return *this;
}

ReclaimJob::~ReclaimJob() {
  stop();
}

void ReclaimJob::wait() {
  if (!state_) return;
  std::unique_lock lock(state_->mutex);
  state_->ended.wait(lock, [&] { return state_->finished; });
}

void ReclaimJob::request_stop() {
  if (!state_) return;
  state_->stop = true;
  std::shared_ptr<DocsStore> unused;  // dropped after the lock is released
  std::lock_guard lock(state_->mutex);
  if (!state_->started && !state_->finished) {
    // Still queued: it will find itself finished and do nothing.
    state_->finished = true;
    unused = std::move(state_->store);
    state_->ended.notify_all();
  }
}

void ReclaimJob::stop() {
  request_stop();
  wait();
}

bool ReclaimJob::finished() const {
  if (!state_) return true;
  std::lock_guard lock(state_->mutex);
  return state_->finished;
}

}  // namespace rovedizi::store

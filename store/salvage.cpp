#include "store/salvage.h"

#include <sqlite3.h>

#include <fcntl.h>
#include <unistd.h>

#include <array>
#include <set>
#include <string>
#include <system_error>
#include <vector>

#include "util/atomic_file.h"

namespace rovedizi::store {

namespace fs = std::filesystem;
using util::sqlite::Database;

namespace {

// The ids of the rows a damaged table still lists: read from each end up to its damage.
std::vector<std::int64_t> readable_rowids(Database& db, std::string_view table) {
  std::vector<std::int64_t> ids;
  std::set<std::int64_t> seen;
  for (const char* order : {"ASC", "DESC"}) {
    auto stmt = db.prepare("SELECT rowid FROM damaged." + std::string(table) +
                           " NOT INDEXED ORDER BY rowid " + order);
    if (!stmt) return ids;
    while (true) {
      auto row = stmt->step();
      if (!row || !*row) break;
      const std::int64_t id = stmt->column_int64(0);
      if (!seen.insert(id).second) break;  // the two reads met
      ids.push_back(id);
    }
  }
  return ids;
}

constexpr std::array<std::string_view, 6> kSalvagedTables = {
    "snapshots",      "processed_commands", "chat_outbox", "chat_outbox_initialized",
    "chat_sync_jobs", "sync_job_clock"};

// Attaches a damaged file as "damaged", to be read only. SQLite refuses a file that says it is
// longer than it is (one cut short) unless the schema may be written: that is on while it is
// attached, and nothing writes it. Its log is never checkpointed into it, so the file stays as
// it was found. False when it does not attach or its schema does not read.
bool attached(Database& db, const fs::path& file) {
  auto attach = db.prepare("ATTACH DATABASE ?1 AS damaged");
  return attach && attach->bind_text(1, file.string()) && attach->run();
}

bool damaged_schema_reads(Database& db) {
  auto schema = db.prepare("SELECT count(*) FROM damaged.sqlite_schema");
  return schema && schema->step();
}

bool attach_damaged(Database& db, const fs::path& file) {
  sqlite3_db_config(db.handle(), SQLITE_DBCONFIG_NO_CKPT_ON_CLOSE, 1, nullptr);
  (void)db.exec("PRAGMA writable_schema=ON");
  if (attached(db, file)) {
    if (damaged_schema_reads(db)) return true;
    (void)db.exec("DETACH DATABASE damaged");
  }
  (void)db.exec("PRAGMA writable_schema=OFF");
  sqlite3_db_config(db.handle(), SQLITE_DBCONFIG_NO_CKPT_ON_CLOSE, 0, nullptr);
  return false;
}

void detach_damaged(Database& db) {
  (void)db.exec("DETACH DATABASE damaged");
  (void)db.exec("PRAGMA writable_schema=OFF");
  sqlite3_db_config(db.handle(), SQLITE_DBCONFIG_NO_CKPT_ON_CLOSE, 0, nullptr);
}

// The rows of the attached damaged file that read, over every copied table.
std::uint64_t readable_rows(Database& db) {
  std::uint64_t rows = 0;
  for (std::string_view table : kSalvagedTables) rows += readable_rowids(db, table).size();
  return rows;
}

// Copies every row still readable in the attached damaged file into the new store, row by row,
// so one damaged page costs only the rows on it. When outbox rows were lost the outbox markers
// go too: each chat then seeds its outbox again from its document.
Salvaged copy_attached_rows(Database& db) {
  Salvaged salvaged;
  std::uint64_t outbox_lost = 0;
  for (std::string_view table : kSalvagedTables) {
    if (table == "chat_outbox_initialized" && outbox_lost > 0) continue;
    const std::string name(table);
    auto copy = db.prepare("INSERT OR REPLACE INTO main." + name + " SELECT * FROM damaged." +
                           name + " NOT INDEXED WHERE rowid=?1");
    if (!copy) continue;  // not in the damaged file's schema
    for (std::int64_t id : readable_rowids(db, table)) {
      copy->reset();
      const bool copied = copy->bind_int64(1, id) && copy->run();
      ++(copied ? salvaged.kept : salvaged.unreadable);
      if (!copied && table == "chat_outbox") ++outbox_lost;
    }
  }
  // The job clock never falls behind a job's version.
  (void)db.exec(
      "UPDATE sync_job_clock SET value=MAX(value,(SELECT IFNULL(MAX(version),0) FROM "
      "chat_sync_jobs))");
  return salvaged;
}

void put_big_endian(std::string& out, std::size_t at, std::uint32_t value, int bytes) {
  for (int i = 0; i < bytes; ++i)
    out[at + i] = static_cast<char>((value >> (8 * (bytes - 1 - i))) & 0xff);
}

// A database header for a file of `pages` pages of `page_size` bytes, read with its log when
// `logged` (else in the rollback form): no free pages, UTF-8, the schema format of today.
std::string database_header(std::uint32_t page_size, std::uint32_t pages, bool logged) {
  std::string header(100, '\0');
  header.replace(0, 16, std::string("SQLite format 3\0", 16));
  put_big_endian(header, 16, page_size == 65536 ? 1 : page_size, 2);
  header[18] = header[19] = logged ? 2 : 1;
  header[21] = 64;
  header[22] = header[23] = 32;
  put_big_endian(header, 24, 1, 4);  // change counter
  put_big_endian(header, 28, pages, 4);
  put_big_endian(header, 40, 1, 4);  // schema cookie
  put_big_endian(header, 44, 4, 4);  // schema format
  put_big_endian(header, 56, 1, 4);  // UTF-8
  put_big_endian(header, 92, 1, 4);  // valid for change counter 1
  put_big_endian(header, 96, SQLITE_VERSION_NUMBER, 4);
  return header;
}

bool write_header(const fs::path& file, const std::string& header) {
  const int fd = ::open(file.c_str(), O_WRONLY | O_CLOEXEC);
  if (fd < 0) return false;
  const bool written = util::write_all_at(fd, 0, header);
  ::close(fd);
  return written;
}

fs::path companion(const fs::path& file, std::string_view suffix) {
  fs::path out = file;
  out += std::string(suffix);
  return out;
}

// For a file whose header no longer reads: a copy beside it (with a copy of its log, whose
// frames hold the newest pages) with a new header, under the page size that reads the most rows
// (its old size is lost with the header). Attached as "damaged" when one reads any; the caller
// removes the copies.
bool attach_with_new_header(Database& db, const fs::path& aside, const fs::path& copy) {
  std::error_code ec;
  fs::copy_file(aside, copy, fs::copy_options::overwrite_existing, ec);
  const std::uint64_t size = ec ? 0 : fs::file_size(copy, ec);
  if (ec || size < 100) return false;
  const fs::path log = companion(aside, "-wal");
  bool logged = false;
  if (const auto log_size = fs::file_size(log, ec); !ec && log_size > 0) {
    logged = fs::copy_file(log, companion(copy, "-wal"), fs::copy_options::overwrite_existing, ec);
    logged = logged && !ec;
  }
  std::uint32_t best_size = 0;
  std::uint64_t best_rows = 0;
  for (std::uint32_t page_size = 65536; page_size >= 512; page_size /= 2) {
    const auto pages = static_cast<std::uint32_t>((size + page_size - 1) / page_size);
    if (!write_header(copy, database_header(page_size, pages, logged)) || !attach_damaged(db, copy))
      continue;
    const std::uint64_t rows = readable_rows(db);
    detach_damaged(db);
    if (rows > best_rows) {
      best_rows = rows;
      best_size = page_size;
    }
  }
  if (best_size == 0) return false;
  const auto pages = static_cast<std::uint32_t>((size + best_size - 1) / best_size);
  return write_header(copy, database_header(best_size, pages, logged)) && attach_damaged(db, copy);
}

}  // namespace

Salvaged copy_readable_rows(Database& db, const fs::path& aside) {
  if (attach_damaged(db, aside)) {
    const Salvaged salvaged = copy_attached_rows(db);
    detach_damaged(db);
    return salvaged;
  }
  fs::path copy = aside;
  copy += ".new-header";
  Salvaged salvaged;
  if (attach_with_new_header(db, aside, copy)) {
    salvaged = copy_attached_rows(db);
    detach_damaged(db);
  }
  std::error_code ec;
  for (const char* suffix : {"", "-wal", "-shm"}) fs::remove(companion(copy, suffix), ec);
  return salvaged;
}

}  // namespace rovedizi::store

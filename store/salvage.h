#pragma once

// The salvage of a damaged documents store: every row still readable in the file set aside as
// damaged, copied row by row into the new store's connection, so one damaged page costs only
// the rows on it. A file cut short is read with its schema check relaxed; a file whose header
// no longer reads is read through a copy with a rebuilt header, under the page size that reads
// the most rows. The set-aside file itself is never written. Blocking (SQLite and file I/O).

#include <cstdint>
#include <filesystem>

#include "util/sqlite.h"

namespace rovedizi::store {

struct Salvaged {
  std::uint64_t kept = 0;        // rows copied
  std::uint64_t unreadable = 0;  // rows listed that did not read
};

// Copies the readable rows of `aside` into the main database of `db`; copies made on the way are
// removed again.
Salvaged copy_readable_rows(util::sqlite::Database& db, const std::filesystem::path& aside);

}  // namespace rovedizi::store

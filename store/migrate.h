#pragma once

// The schema of docs.sqlite3 and the runner that brings a file of any earlier version up to
// the newest one. Steps are recognised by number: a recorded version never runs again, and a
// file written by a later build (a higher version) is left as it is.

#include <cstdint>
#include <expected>

#include "store/store_error.h"
#include "util/sqlite.h"

namespace rovedizi::store {

inline constexpr std::int64_t kSchemaVersion = 7;

std::expected<void, DocsStoreError> migrate(util::sqlite::Database& db);

// The highest recorded version, 0 for a new file.
std::expected<std::int64_t, DocsStoreError> schema_version(util::sqlite::Database& db);

}  // namespace rovedizi::store

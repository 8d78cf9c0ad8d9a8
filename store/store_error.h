#pragma once

// The error of every documents store operation: an SQLite failure ("sqlite: " and SQLite's
// own text) or an input/output failure ("io: " and the system's text).

#include <string>
#include <system_error>
#include <variant>

#include "util/sqlite.h"

namespace rovedizi::store {

struct DocsStoreError {
  std::variant<util::sqlite::SqliteError, std::error_code> cause;

  static DocsStoreError sqlite(util::sqlite::SqliteError error) { return {std::move(error)}; }
  static DocsStoreError io(std::error_code error) { return {error}; }

  std::string message() const;
  const util::sqlite::SqliteError* sqlite_cause() const {
    return std::get_if<util::sqlite::SqliteError>(&cause);
  }
  const std::error_code* io_cause() const { return std::get_if<std::error_code>(&cause); }
};

// The name other modules use for it.
using StoreError = DocsStoreError;

}  // namespace rovedizi::store

#pragma once

// `StoreFault`: why the automation store could not read or write what a caller asked of it:
// the runs database, a stored run that no longer reads, a file of the store, or an automation
// id that names no folder. The failing part's own error is kept in the case; the texts are
// written in one place.

#include <string>
#include <system_error>

#include "engine/automations/record_error.h"
#include "util/sqlite.h"

namespace rovedizi::automations {

struct StoreFault {
  enum class Case {
    Runs,               // the runs database failed; SQLite's error in `sqlite`
    UnreadableRun,      // a stored run record does not decode; the reader's error in `record`
    UnreadablePayload,  // a stored run payload does not decode; the reader's error in `record`
    File,               // a file of the store was not read or written; the OS error in `os`
    InvalidId,          // the automation id is empty or holds more than letters, digits, - and _
  };
  Case which;
  util::sqlite::SqliteError sqlite;
  RecordError record = {};
  std::error_code os;

  static StoreFault runs(util::sqlite::SqliteError error) {
    return {Case::Runs, std::move(error), {}, {}};
  }
  static StoreFault unreadable_run(RecordError error) {
    return {Case::UnreadableRun, {}, std::move(error), {}};
  }
  static StoreFault unreadable_payload(RecordError error) {
    return {Case::UnreadablePayload, {}, std::move(error), {}};
  }
  static StoreFault file(std::error_code error) { return {Case::File, {}, {}, error}; }
  static StoreFault invalid_id() { return {Case::InvalidId, {}, {}, {}}; }
};

// "automation runs: " + SQLite's text; "deserialize: " + the reader's text (a run or its
// payload); the operating system's text; "invalid automation id".
std::string to_string(const StoreFault& fault);

}  // namespace rovedizi::automations

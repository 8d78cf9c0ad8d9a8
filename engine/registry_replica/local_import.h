// The local import: copies the local profile's workspace (profiles/local under the data
// directory: its documents store, run journals and uploads) into the synced workspace the
// engine runs for. Chats and spaces the synced registry lacks are copied with each chat's
// document snapshot, run journal and resume marker, the local processed-command ledger is
// merged, the local uploads folder is served too, and "local-import.json" in the data directory
// records the import per organization and user.
//
// Every function is blocking (SQLite and file work): run it on the blocking pool. Imports of
// one service run one at a time: a second import waits for the first and then finds its rows
// already present. The marker is read and written under one process-wide lock.
#pragma once

#include <boost/json/value.hpp>

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <system_error>
#include <variant>
#include <vector>

#include "engine/error/engine_error.h"
#include "engine/registry_replica/profile_error.h"
#include "engine/registry_replica/uploads.h"
#include "engine/wire/rpc_types/chat_results.h"
#include "registry/registry.h"
#include "store/docs_store.h"
#include "store/store_error.h"
#include "util/sqlite.h"

namespace rovedizi::registry_replica::local_import {

struct MarkerEntry {
  std::string org_id;
  std::string user_id;
  std::int64_t imported_at_ms = 0;
  std::uint64_t imported_chats = 0;
  std::uint64_t imported_spaces = 0;
  bool operator==(const MarkerEntry&) const = default;
};

struct Marker {
  std::vector<MarkerEntry> imports;
};

inline constexpr std::string_view kNoContext = "local import requires a synced workspace";

// A local import asked of an engine without a synced workspace: kNoContext.
struct NoContext {};
inline std::string to_string(NoContext) {
  return std::string(kNoContext);
}

// Why the local command ledger was not merged: it could not be read from the local store (the
// store's error), or a statement on the synced store failed (SQLite's error) or took no values.
// Texts are written by `to_string`; the summary shows them after "command ledger: ".
struct LedgerError {
  enum class Case {
    Read,       // "store: " and the local store's error
    Statement,  // "store: sqlite: <SQLite's text>"
    Bind,       // "store: sqlite: bind failed"
  };
  Case which = Case::Read;
  std::variant<std::monostate, store::DocsStoreError, util::sqlite::SqliteError> cause;
};

std::string to_string(const LedgerError& error);

// A part of an import that failed while the rest went on, with the lower error kept whole. The
// summary lists each by its text, written by `to_string`.
struct ImportProblem {
  enum class Case {
    Chat,    // "chat <id>: <the engine's error>"
    Ledger,  // "command ledger: <the ledger's error>"
    Marker,  // "import marker: marker write: <the system's error>"
  };
  Case which = Case::Chat;
  std::string chat_id;  // Chat
  std::variant<std::monostate, engine::EngineError, LedgerError, std::error_code> cause;
};

std::string to_string(const ImportProblem& problem);

// The marker a local-import.json text holds; the reader's error, a top level that is not an
// object or an entry that is not a whole import record is a fault.
std::expected<Marker, RecordFault> parse_marker(std::string_view text);
// Whether the marker records an import for this organization and user.
bool listed(const Marker& marker, const std::string& org_id, const std::string& user_id);

// D/local-import.json; a missing or unreadable file is empty, and one that does not parse is
// moved aside to local-import.json.corrupt (with a warning) and read as empty.
Marker read_marker(const std::filesystem::path& data_dir);
// Writes the marker pretty-printed through a flushed temporary file renamed over it; the
// system's error when that fails (the summary shows "import marker: marker write: <error>").
std::expected<void, std::error_code> write_marker(const std::filesystem::path& data_dir,
                                                  const Marker& marker);

struct LocalWorkspace {
  std::shared_ptr<store::DocsStore> store;
  registry::Registry registry;
};

// The local documents store and its registry snapshot; none when the store file or its
// "registry1" row is absent.
std::expected<std::optional<LocalWorkspace>, engine::EngineError> open_docs_store(
    const LocalImportService& service);

std::expected<rpc_types::LocalImportStatusResult, engine::EngineError> status(
    const LocalImportService& service);

// Receives each progress item ("start", "chat", "summary"); called on the import's thread.
using Sink = std::function<void(boost::json::value)>;

// Runs the import and sends its items; an error ends the run before its summary (the caller
// sends the summary of the error, see `failed_summary`).
std::expected<void, engine::EngineError> run(LocalImportService& service, const Sink& sink);

// The summary of a run that failed: every count 0 and the one error text.
boost::json::value failed_summary(const engine::EngineError& error);

}  // namespace rovedizi::registry_replica::local_import

/*
 * Copies chats, spaces and handled-command records from the "local" profile into the signed-in
 * user's synced workspace, and records the import in a marker file. run picks what the synced
 * registry lacks, writes spaces, then chats, then the ledger, then the marker, and reports
 * progress through the sink as start, chat and summary items. A failed chat, ledger or marker step
 * is collected as an ImportProblem and listed in the summary instead of ending the run.
 * import_mutex lets one run at a time proceed; the registry and marker mutexes are taken for short
 * steps and not held together.
 */
#include "engine/registry_replica/local_import.h"

#include <spdlog/spdlog.h>

#include <boost/json.hpp>

#include <mutex>
#include <system_error>

#include "engine/chats/journal/journal_paths.h"
#include "engine/registry_replica/profile_error.h"
#include "registry/chats.h"
#include "registry/exchange.h"
#include "util/atomic_file.h"
#include "util/json_read.h"
#include "util/json_write.h"
#include "util/private_files.h"
#include "util/read_file.h"
#include "util/time.h"

namespace rovedizi::registry_replica::local_import {

namespace fs = std::filesystem;
namespace json = boost::json;

namespace {

// Guards the marker file: its read in a status and its read-modify-write in an import.
std::mutex& marker_mutex() {
  // A function-local static is initialised once even when several threads arrive together.
  static std::mutex mutex;
  return mutex;
}

fs::path marker_path(const fs::path& data_dir) {
  return data_dir / "local-import.json";
}
fs::path local_folder(const fs::path& data_dir) {
  return data_dir / "profiles" / "local";
}

std::unexpected<RecordFault> fault(RecordFault::Kind kind, std::string_view field = {}) {
  return std::unexpected(RecordFault{kind, std::string(field), 0, {}});
}

// Turns one item of "imports" into an entry, or names the first field that is missing or has the
// wrong type. Unknown fields are passed over.
std::expected<MarkerEntry, RecordFault> parse_entry(const json::value& v) {
  using Kind = RecordFault::Kind;
  if (!v.is_object()) return fault(Kind::EntryNotRecord);
  const auto& o = v.get_object();
  auto text = [&](std::string_view key) -> std::expected<std::string, RecordFault> {
    const auto* f = o.if_contains(key);
    if (!f) return fault(Kind::MissingField, key);
    if (!f->is_string()) return fault(Kind::WrongType, key);
    return std::string(f->get_string());
  };
  auto count = [&](std::string_view key,
                   bool is_signed) -> std::expected<std::int64_t, RecordFault> {
    const auto* f = o.if_contains(key);
    if (!f) return fault(Kind::MissingField, key);
    // The time may be negative, the two counts may not. A number written with a fraction is stored
    // as a double and ends as WrongType.
    if (f->is_int64() && (is_signed || f->get_int64() >= 0)) return f->get_int64();
    // Boost.JSON's parser uses uint64 only for values above the int64 range. Such a count goes
    // negative here and is restored by the cast back to uint64 at the end, so 18446744073709551615
    // passes through as -1.
    if (f->is_uint64() && !is_signed) return static_cast<std::int64_t>(f->get_uint64());
    return fault(Kind::WrongType, key);
  };
  MarkerEntry entry;
  auto org = text("orgId");
  if (!org) return std::unexpected(org.error());
  auto user = text("userId");
  if (!user) return std::unexpected(user.error());
  auto at = count("importedAtMs", true);
  if (!at) return std::unexpected(at.error());
  auto chats = count("importedChats", false);
  if (!chats) return std::unexpected(chats.error());
  auto spaces = count("importedSpaces", false);
  if (!spaces) return std::unexpected(spaces.error());
  return MarkerEntry{std::move(*org), std::move(*user), *at, static_cast<std::uint64_t>(*chats),
                     static_cast<std::uint64_t>(*spaces)};
}

}  // namespace

std::expected<Marker, RecordFault> parse_marker(std::string_view text) {
  using Kind = RecordFault::Kind;
  auto value = util::json_parse(text);
  if (!value) return std::unexpected(RecordFault{Kind::NotJson, {}, 0, std::move(value.error())});
  if (!value->is_object()) return fault(Kind::MarkerNotRecord);
  Marker marker;
  const auto* imports = value->get_object().if_contains("imports");
  // An object without "imports" is a valid marker with no entries, not a fault.
  if (!imports) return marker;
  if (!imports->is_array()) return fault(Kind::WrongType, "imports");
  for (const auto& item : imports->get_array()) {
    auto entry = parse_entry(item);
    // One bad entry rejects the whole marker, so no caller sees a partly read list.
    if (!entry) return std::unexpected(entry.error());
    marker.imports.push_back(std::move(*entry));
  }
  return marker;
}

// Both ids must match: the same user in another organisation counts as not imported.
bool listed(const Marker& marker, const std::string& org_id, const std::string& user_id) {
  for (const auto& e : marker.imports) {
    if (e.org_id == org_id && e.user_id == user_id) return true;
  }
  return false;
}

namespace {

json::object summary_item(std::uint64_t chats, std::uint64_t spaces, std::uint64_t skipped_chats,
                          std::uint64_t skipped_spaces, std::uint64_t journals,
                          std::uint64_t ledger, const std::vector<std::string>& errors) {
  json::object o;
  o["kind"] = "summary";
  o["importedChats"] = chats;
  o["importedSpaces"] = spaces;
  o["skippedChats"] = skipped_chats;
  o["skippedSpaces"] = skipped_spaces;
  o["journalsCopied"] = journals;
  o["ledgerRowsMerged"] = ledger;
  json::array list;
  for (const auto& e : errors) list.emplace_back(e);
  o["errors"] = std::move(list);
  return o;
}

json::object start_item(std::uint64_t chats, std::uint64_t spaces) {
  json::object o;
  o["kind"] = "start";
  o["chats"] = chats;
  o["spaces"] = spaces;
  return o;
}

bool synced_has_chat(const LocalImportService& service, std::string_view id) {
  // The lock covers this one lookup, so the answer can be out of date once it returns. Callers
  // must not hold the registry mutex.
  std::lock_guard lock(service.registry->mutex);
  return registry::get_chat(service.registry->replica, id).has_value();
}

bool synced_has_space(const LocalImportService& service, std::string_view id) {
  std::lock_guard lock(service.registry->mutex);
  return registry::get_space(service.registry->replica, id).has_value();
}

// Called after the registry lock is released, so the callback can take that mutex itself.
void announce(LocalImportService& service) {
  if (service.registry_changed) service.registry_changed();
}

// Copies `from` to `to` when `from` exists and `to` does not; true when it copied.
std::expected<bool, engine::EngineError> copy_absent(const fs::path& from, const fs::path& to) {
  std::error_code ec;
  if (!fs::exists(from, ec)) return false;
  // symlink_status makes a dangling link at the target count as present, so it is left alone.
  if (fs::exists(fs::symlink_status(to, ec))) return false;
  util::create_private_dirs(to.parent_path(), ec);
  if (ec) return std::unexpected(engine::EngineError::io(ec));
  // With copy_options::none an existing target is an error, so a file that appeared after the
  // check above is not overwritten.
  fs::copy_file(from, to, fs::copy_options::none, ec);
  if (ec) return std::unexpected(engine::EngineError::io(ec));
  return true;
}

// Steps 2 to 5 of one chat; true when the journal was copied.
std::expected<bool, engine::EngineError> import_chat(LocalImportService& service,
                                                     LocalWorkspace& local,
                                                     const fs::path& local_journals,
                                                     const registry::Chat& chat) {
  // A chat without a local snapshot is no failure; its journal and registry row are still carried
  // over.
  auto bytes = local.store->load_snapshot(chat.id);
  if (!bytes) return std::unexpected(engine::EngineError::store(bytes.error()));
  if (*bytes) {
    auto exists = service.store->snapshot_exists(chat.id);
    if (!exists) return std::unexpected(engine::EngineError::store(exists.error()));
    // A snapshot already in the synced store is kept, whatever the local one holds.
    if (!*exists) {
      auto saved = service.store->save_snapshot_with_cursor(chat.id, **bytes, 0, 2);
      if (!saved) return std::unexpected(engine::EngineError::store(saved.error()));
    }
  }
  auto journal = copy_absent(run_journal::journal_path(local_journals, chat.id),
                             run_journal::journal_path(service.journals, chat.id));
  if (!journal) return std::unexpected(journal.error());
  auto resume = copy_absent(run_journal::resume_marker_path(local_journals, chat.id),
                            run_journal::resume_marker_path(service.journals, chat.id));
  if (!resume) return std::unexpected(resume.error());
  // The row goes in last because run selects chats by their absence from the synced registry. If
  // an earlier step fails, the chat stays absent and the next run takes it up again, passing over
  // the snapshot and files already in place.
  registry::Chat row = chat;
  row.room_gen = 2;
  {
    std::lock_guard lock(service.registry->mutex);
    auto written = registry::upsert_chat(service.registry->replica, row);
    if (!written) return std::unexpected(engine::EngineError::doc(written.error()));
  }
  announce(service);
  // Tells of the journal only, not the resume marker. It is false when the journal was already
  // there, as after an earlier attempt that failed later on.
  return *journal;
}

// Inserts the local ledger rows the synced ledger lacks; the number inserted.
std::expected<std::uint64_t, LedgerError> merge_ledger(LocalImportService& service,
                                                       store::DocsStore& local) {
  using Case = LedgerError::Case;
  auto rows = local.processed_commands();
  if (!rows) return std::unexpected(LedgerError{Case::Read, std::move(rows.error())});
  return service.store->with_connection(
      [&](util::sqlite::Database& db) -> std::expected<std::uint64_t, LedgerError> {
        std::uint64_t merged = 0;
        for (const auto& row : *rows) {
          auto st = db.prepare(
              "INSERT OR IGNORE INTO processed_commands (command_id, processed_at) VALUES (?1, "
              "?2)");
          if (!st) return std::unexpected(LedgerError{Case::Statement, std::move(st.error())});
          if (!st->bind_text(1, row.command_id) || !st->bind_int64(2, row.processed_at)) {
            return std::unexpected(LedgerError{Case::Bind, {}});
          }
          if (auto ran = st->run(); !ran)
            return std::unexpected(LedgerError{Case::Statement, std::move(ran.error())});
          // An ignored insert changes no row, so changes() adds 1 for a new command and 0 for a
          // known one. With 5 local rows, 2 of them known, the result is 3.
          merged += static_cast<std::uint64_t>(db.changes());
        }
        return merged;
      });
}

}  // namespace

// Builds one line of the summary's "errors" from the step and its cause, for example "command
// ledger: store: sqlite: bind failed".
std::string to_string(const ImportProblem& problem) {
  auto cause = [&problem]() -> std::string {
    return std::visit(
        [](const auto& error) -> std::string {
          using E = std::decay_t<decltype(error)>;
          // Each type the cause can hold is settled at compile time; those other than monostate
          // and error_code need a to_string overload of their own.
          if constexpr (std::is_same_v<E, std::monostate>)
            return {};
          else if constexpr (std::is_same_v<E, std::error_code>)
            return error.message();
          else
            return to_string(error);
        },
        problem.cause);
  };
  switch (problem.which) {
    case ImportProblem::Case::Chat:
      return "chat " + problem.chat_id + ": " + cause();
    case ImportProblem::Case::Ledger:
      return "command ledger: " + cause();
    case ImportProblem::Case::Marker:
      return "import marker: marker write: " + cause();
  }
  return {};
}

// Shown as the engine shows a store error: "store: " and the store's own text.
std::string to_string(const LedgerError& error) {
  switch (error.which) {
    case LedgerError::Case::Read: {
      // get_if gives null when the cause is of another type, so the text then ends after the
      // prefix instead of throwing.
      const auto* store = std::get_if<store::DocsStoreError>(&error.cause);
      return "store: " + (store ? store->message() : std::string());
    }
    case LedgerError::Case::Statement: {
      const auto* sqlite = std::get_if<util::sqlite::SqliteError>(&error.cause);
      return "store: sqlite: " + (sqlite ? sqlite->message : std::string());
    }
    case LedgerError::Case::Bind:
      return "store: sqlite: bind failed";
  }
  return {};
}

// Callers hold marker_mutex, as a read may also rename the file. A marker that does not parse is
// set aside and read as empty, so an import can still write a new one.
Marker read_marker(const fs::path& data_dir) {
  const fs::path path = marker_path(data_dir);
  auto text = util::read_file(path);
  if (!text) return {};
  auto marker = parse_marker(*text);
  if (marker) return std::move(*marker);
  fs::path aside = path;
  // Replaces ".json", giving "local-import.json.corrupt" in the same folder; a file left there
  // earlier is replaced by the rename.
  aside.replace_extension("json.corrupt");
  spdlog::warn("local-import marker is corrupt; moving it aside error={} aside={}",
               to_string(marker.error()), aside.string());
  std::error_code ec;
  fs::rename(path, aside, ec);
  if (ec) spdlog::warn("corrupt marker aside failed error={}", ec.message());
  return {};
}

std::expected<void, std::error_code> write_marker(const fs::path& data_dir, const Marker& marker) {
  json::array imports;
  for (const auto& e : marker.imports) {
    json::object o;
    // These keys must stay the ones parse_entry reads: a name changed on one side only makes the
    // next read report MissingField and set the marker aside.
    o["orgId"] = e.org_id;
    o["userId"] = e.user_id;
    o["importedAtMs"] = e.imported_at_ms;
    o["importedChats"] = e.imported_chats;
    o["importedSpaces"] = e.imported_spaces;
    imports.emplace_back(std::move(o));
  }
  json::object root;
  root["imports"] = std::move(imports);
  const std::string text = util::json_pretty(root);
  const fs::path path = marker_path(data_dir);
  if (auto saved = util::write_file_atomic(path, text, util::kPrivateFileMode); !saved)
    return std::unexpected(saved.error());
  return {};
}

std::expected<std::optional<LocalWorkspace>, engine::EngineError> open_docs_store(
    const LocalImportService& service) {
  const fs::path folder = local_folder(service.data_root);
  const fs::path file = folder / "docs.sqlite3";
  std::error_code ec;
  // An empty optional means there is nothing to import. Returning before the folder is created and
  // the store opened leaves the disk untouched when there is no local profile.
  if (!fs::exists(file, ec)) return std::optional<LocalWorkspace>();
  util::create_private_dirs(folder, ec);
  if (ec) return std::unexpected(engine::EngineError::store(store::StoreError::io(ec)));
  auto opened = store::DocsStore::open(file);
  if (!opened) return std::unexpected(engine::EngineError::store(opened.error()));
  auto bytes = (*opened)->load_snapshot("registry1");
  if (!bytes) return std::unexpected(engine::EngineError::store(bytes.error()));
  // A store without a registry snapshot also counts as no local workspace.
  if (!*bytes) return std::optional<LocalWorkspace>();
  // A view into the loaded bytes, which must outlive the load_snapshot call below.
  const std::string_view text(reinterpret_cast<const char*>((*bytes)->data()), (*bytes)->size());
  auto snapshot = registry::load_snapshot(text, service.device_id);
  if (!snapshot) return std::unexpected(engine::EngineError::doc(snapshot.error()));
  return std::optional<LocalWorkspace>(LocalWorkspace{std::move(*opened), std::move(*snapshot)});
}

std::expected<rpc_types::LocalImportStatusResult, engine::EngineError> status(
    const LocalImportService& service) {
  rpc_types::LocalImportStatusResult result;
  {
    // Held for the marker alone and released before the local store is opened.
    std::lock_guard lock(marker_mutex());
    result.importedBefore = listed(read_marker(service.data_root), service.org_id, service.user_id);
  }
  auto local = open_docs_store(service);
  if (!local) return std::unexpected(local.error());
  // Both counts stay at their defaults, while importedBefore can still be true if the local store
  // has since gone.
  if (!*local) return result;
  for (const auto& chat : registry::list_chats((*local)->registry)) {
    // Compares by id with the registry as it is now, so the count falls as chats arrive by import
    // or by sync.
    if (!synced_has_chat(service, chat.id)) ++result.availableChats;
  }
  for (const auto& space : registry::list_spaces((*local)->registry)) {
    if (!synced_has_space(service, space.id)) ++result.availableSpaces;
  }
  return result;
}

// An error is returned only when the local store cannot be opened, and before any item is sent.
// Later problems appear in the summary, and the call still succeeds.
std::expected<void, engine::EngineError> run(LocalImportService& service, const Sink& sink) {
  // A second call waits here and then compares afresh, so it finds the first call's chats already
  // present.
  std::lock_guard running(service.import_mutex);
  auto opened = open_docs_store(service);
  if (!opened) return std::unexpected(opened.error());
  if (!*opened) {
    // The sink still gets a start and a summary, so a reader sees the same sequence as for a real
    // import; no marker is written.
    sink(start_item(0, 0));
    sink(summary_item(0, 0, 0, 0, 0, 0, {}));
    return {};
  }
  LocalWorkspace& local = **opened;
  const auto local_chats = registry::list_chats(local.registry);
  const auto local_spaces = registry::list_spaces(local.registry);
  std::vector<registry::Chat> chats;
  for (const auto& chat : local_chats) {
    if (!synced_has_chat(service, chat.id)) chats.push_back(chat);
  }
  std::vector<registry::Space> spaces;
  for (const auto& space : local_spaces) {
    if (!synced_has_space(service, space.id)) spaces.push_back(space);
  }
  // Counts what this run will attempt, not all that the local registry holds.
  sink(start_item(chats.size(), spaces.size()));

  std::vector<ImportProblem> problems;
  std::uint64_t imported_spaces = 0;
  for (const auto& space : spaces) {
    {
      // Locked for each space rather than for the whole loop, which lets other users of the
      // registry in between and frees the mutex for announce.
      std::lock_guard lock(service.registry->mutex);
      registry::upsert_space(service.registry->replica, space);
    }
    announce(service);
    ++imported_spaces;
  }

  const fs::path local_journals = local_folder(service.data_root) / "journals";
  std::uint64_t imported_chats = 0;
  std::uint64_t journals = 0;
  for (std::size_t index = 0; index < chats.size(); ++index) {
    const auto& chat = chats[index];
    json::object item;
    item["kind"] = "chat";
    // The index starts at 0: three chats are sent as 0, 1 and 2 with a total of 3.
    item["index"] = index;
    item["total"] = chats.size();
    item["chatId"] = chat.id;
    item["title"] = chat.title ? json::value(*chat.title) : json::value(nullptr);
    // Sent before the work, so it says that the chat is being tried; whether it failed is known
    // from the summary's errors.
    sink(std::move(item));
    auto imported = import_chat(service, local, local_journals, chat);
    if (!imported) {
      problems.push_back({ImportProblem::Case::Chat, chat.id, std::move(imported.error())});
      continue;
    }
    ++imported_chats;
    // A chat counts as imported even when no journal was copied, so this number can be lower than
    // the chat count.
    if (*imported) ++journals;
  }

  std::uint64_t ledger = 0;
  // Runs even after failed chats; rows already merged are ignored by the insert, so repeating it
  // is harmless.
  if (auto merged = merge_ledger(service, *local.store)) {
    ledger = *merged;
  } else {
    problems.push_back({ImportProblem::Case::Ledger, {}, std::move(merged.error())});
  }

  const fs::path uploads = local_folder(service.data_root) / "uploads";
  std::error_code ec;
  // The local folder itself is registered and this code copies no file from it, so it has to stay
  // where it is.
  if (service.uploads && fs::is_directory(uploads, ec)) service.uploads->add_folder(uploads);

  {
    std::lock_guard lock(marker_mutex());
    Marker marker = read_marker(service.data_root);
    // Keeps a single entry for this organisation and user. It describes the latest run: 5 chats
    // imported first and none on a repeat leave importedChats at 0.
    std::erase_if(marker.imports, [&](const MarkerEntry& e) {
      return e.org_id == service.org_id && e.user_id == service.user_id;
    });
    marker.imports.push_back(
        {service.org_id, service.user_id, util::now_unix_ms(), imported_chats, imported_spaces});
    // Still under the marker lock, so a change cannot slip in between the read and the write.
    if (auto written = write_marker(service.data_root, marker); !written) {
      problems.push_back({ImportProblem::Case::Marker, {}, written.error()});
    }
  }
  std::vector<std::string> errors;
  for (const auto& problem : problems) errors.push_back(to_string(problem));
  // Skipped means already in the synced registry at the start: 10 local chats with 7 selected give
  // 3. A chat that failed is in neither the imported nor the skipped count.
  sink(summary_item(imported_chats, imported_spaces, local_chats.size() - chats.size(),
                    local_spaces.size() - spaces.size(), journals, ledger, errors));
  return {};
}

json::value failed_summary(const engine::EngineError& error) {
  // Zero counts and one error text, in the same shape as a finished run's summary, so a reader
  // needs no second format.
  return summary_item(0, 0, 0, 0, 0, 0, {to_string(error)});
}

}  // namespace rovedizi::registry_replica::local_import

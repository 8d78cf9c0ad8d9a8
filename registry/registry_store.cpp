#include "registry/registry_store.h"

#include <spdlog/spdlog.h>

#include <algorithm>
#include <charconv>
#include <set>
#include <tuple>
#include <utility>

#include "registry/create_chat.h"
#include "registry/exchange.h"
#include "registry/handle.h"
#include "registry/legacy_import.h"
#include "registry/sessions.h"
#include "registry/write_log.h"
#include "store/maintenance.h"
#include "util/utf8.h"

namespace rovedizi::registry {

namespace {

void write_device_row(Registry& registry, const RegistryOpenConfig& config) {
  std::optional<Device> existing;
  for (auto& device : list_devices(registry)) {
    if (device.id == config.device_id) existing = std::move(device);
  }
  const std::int64_t now = registry.wall_clock();
  std::string name = config.device_name;
  // A stored name is kept as it is, unless it is blank or the placeholder once trimmed.
  if (existing) {
    const std::string_view trimmed = util::trim(existing->name);
    if (!trimmed.empty() && trimmed != "unknown-device") name = existing->name;
  }
  boost::json::array capabilities;
  for (const auto& capability : config.capabilities) capabilities.emplace_back(capability);
  FieldMap set;
  set["id"] = config.device_id;
  set["name"] = name;
  set["platform"] = config.platform;
  set["lastSeenAt"] = now;
  set["createdAt"] =
      existing && existing->created_at ? millis_from_time(*existing->created_at) : now;
  set["version"] = config.engine_version;
  set["cursorSdkVersion"] = config.cursor_sdk_version;
  set["cursorSdkEngineVersion"] = config.engine_version;
  set["capabilities"] = std::move(capabilities);
  write_field(registry, "devices", config.device_id, OpKind::Upsert, std::move(set));
}

bool legacy_import_pending(store::DocsStore& store) {
  auto pending = store.snapshot_exists(kLegacyImportPendingDocId);
  return pending && *pending;
}

void retry_legacy_import(Registry& registry, store::DocsStore& store) {
  if (import_legacy_workspace(registry, store).outcome != LegacyImport::Failed) {
    (void)store.delete_doc(kLegacyImportPendingDocId);
  }
}

// The time of the earliest write a row's fields carry, when a stamp says it.
std::optional<TimePoint> earliest_write(const RegistryRow& row) {
  std::optional<std::int64_t> earliest;
  for (const auto& [field, stamp] : row.clocks) {
    const std::string_view text = stamp.str();
    std::int64_t ms = 0;
    if (text.size() < 13 ||
        std::from_chars(text.data(), text.data() + 13, ms).ptr != text.data() + 13)
      continue;
    if (!earliest || ms < *earliest) earliest = ms;
  }
  if (!earliest) return std::nullopt;
  return time_from_millis(*earliest);
}

// A chat nothing but the write log's updates of it tells of: this device's, placed as a new
// chat is, read-only while nothing says which sandbox it had.
Chat chat_kept_by_log(const Registry& registry, const RegistryRow& row) {
  Chat chat;
  chat.id = row.id;
  chat.device_id = registry.device_id;
  chat.archived = false;
  chat.room_gen = 2;
  chat.created_at = earliest_write(row).value_or(time_from_millis(registry.wall_clock()));
  ChatConfig config;
  config.sandbox = proto::SandboxMode::ReadOnly;
  chat.config = std::move(config);
  return chat;
}

// Lists again each chat that the replica has no readable row for and no deletion of: a chat
// whose row went with the snapshot or a damaged write log while its document stayed, or whose
// row holds only the fields the write log's updates kept. Only the fields the replica lacks are
// written: a field the log replayed keeps its value, cleared or not. Warns once with how many
// came back from documents, and once with how many from the log alone.
void relist_chats(Registry& registry, const std::vector<Chat>& documents) {
  std::vector<Chat> chats = documents;
  std::set<std::string, std::less<>> from_documents;
  for (const auto& chat : documents) from_documents.insert(chat.id);
  for_each_row(registry, "chats", [&](const RegistryRow& row) {
    if (row.deleted || from_documents.contains(row.id) || get_chat(registry, row.id)) return;
    chats.push_back(chat_kept_by_log(registry, row));
  });
  std::size_t listed = 0;
  std::size_t kept_by_log = 0;
  for (Chat& chat : chats) {
    auto row = overlaid_row(registry, "chats", chat.id);
    if (row && (row->deleted || get_chat(registry, chat.id))) continue;
    if (!chat.cwd) {
      // A chat that never ran has its folder where a new chat of its id and age gets one.
      CreateChatInput input;
      input.chat_id = chat.id;
      input.device_id = chat.device_id;
      if (auto placed = place_chat(registry, input, chat.created_at)) chat.cwd = placed->cwd;
    }
    FieldMap missing = chat_row_fields(chat);
    if (row) {
      for (const auto& [field, stamp] : row->clocks) missing.erase(field);
      for (const auto& [field, value] : row->fields) missing.erase(field);
    }
    if (!missing.empty())
      write_field(registry, "chats", chat.id, OpKind::Upsert, std::move(missing));
    if (!get_chat(registry, chat.id)) {
      spdlog::warn("registry: chat not listed again chat={}", chat.id);
      continue;
    }
    ++(from_documents.contains(chat.id) ? listed : kept_by_log);
  }
  if (listed > 0)
    spdlog::warn("registry: chats listed again from their documents count={} documents={}", listed,
                 documents.size());
  if (kept_by_log > 0)
    spdlog::warn("registry: chats kept by the write log alone listed again count={}", kept_by_log);
}

// One snapshot text of the replica and its place in the order texts were taken.
struct RegistrySnapshot {
  std::string text;
  std::uint64_t number = 0;
};

// Writes the text under "registry1" unless a later-taken one is already stored (then it
// succeeds without writing). Runs with save_mutex held.
std::expected<void, store::DocsStoreError> store_held(SharedRegistry& shared,
                                                      store::DocsStore& store,
                                                      const RegistrySnapshot& snapshot) {
  if (snapshot.number <= shared.snapshot_stored) return {};  // a newer state is already there
  const auto& text = snapshot.text;
  // Synced: once it is stored, the write log it covers is emptied.
  auto saved = store.save_snapshot_synced(
      kSnapshotDocId,
      store::ByteView(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
  if (saved) {
    shared.snapshot_stored = snapshot.number;
    shared.snapshot_size = text.size();
  }
  return saved;
}

}  // namespace

SaveTaken take_save(SharedRegistry& shared, SaveKind kind) {
  auto& replica = shared.replica;
  SaveTaken taken;
  taken.records = std::exchange(replica.log_tail, std::string());
  const std::uint64_t logged = shared.logged_size.load();
  const bool whole =
      kind == SaveKind::Snapshot || logged == 0 || replica.unlogged_changes ||
      logged + taken.records.size() >
          std::max(kLogSnapshotFloor, shared.snapshot_size.load() + WriteLog::empty_size());
  if (whole) {
    // The state as the records leave it, by its rows; its text is written by write_save.
    taken.snapshot = snapshot_source(replica);
    taken.number = ++shared.snapshots_built;
    replica.unlogged_changes = false;
  }
  return taken;
}

void give_back(SharedRegistry& shared, SaveTaken taken) {
  std::lock_guard lock(shared.mutex);
  shared.replica.log_tail.insert(0, taken.records);
  if (taken.snapshot) shared.replica.unlogged_changes = true;
}

namespace {

// write_save with save_mutex held.
std::expected<void, store::DocsStoreError> write_held(SharedRegistry& shared,
                                                      store::DocsStore& store, SaveTaken taken) {
  auto note_log_size = [&shared] { shared.logged_size = shared.log ? shared.log->size() : 0; };
  if (!taken.snapshot) {
    auto appended = shared.log->append(taken.records);
    note_log_size();
    if (!appended) {
      give_back(shared, std::move(taken));
      return std::unexpected(store::DocsStoreError::io(appended.error()));
    }
    return {};
  }
  const RegistrySnapshot snapshot{write_snapshot(*taken.snapshot), taken.number};
  auto stored = store_held(shared, store, snapshot);
  if (!stored) {
    give_back(shared, std::move(taken));
    return stored;
  }
  // The snapshot covers every logged write. A log that could not be emptied only replays
  // writes the replica already holds.
  if (shared.log) {
    if (auto cleared = shared.log->clear(); !cleared) {
      spdlog::warn("registry: emptying the write log failed error={}", cleared.error().message());
    }
  }
  note_log_size();
  return {};
}

}  // namespace

std::expected<void, store::DocsStoreError> write_save(SharedRegistry& shared,
                                                      store::DocsStore& store, SaveTaken taken) {
  std::lock_guard save(shared.save_mutex);
  return write_held(shared, store, std::move(taken));
}

std::expected<void, store::DocsStoreError> persist_registry(SharedRegistry& shared,
                                                            store::DocsStore& store,
                                                            SaveKind kind) {
  std::lock_guard save(shared.save_mutex);
  SaveTaken taken;
  {
    std::lock_guard lock(shared.mutex);
    taken = take_save(shared, kind);
  }
  return write_held(shared, store, std::move(taken));
}

std::expected<void, store::DocsStoreError> export_registry_snapshot(SharedRegistry& shared,
                                                                    store::DocsStore& store) {
  return persist_registry(shared, store, SaveKind::Snapshot);
}

void save_registry_snapshot(SharedRegistry& shared, store::DocsStore& store) {
  if (auto saved = export_registry_snapshot(shared, store); !saved) {
    spdlog::warn(
        "registry snapshot save failed error={}",
        to_string(RegistrySaveError{RegistrySaveError::Case::Failed, saved.error().message()}));
  }
}

std::string to_string(const RegistryOpenError& error) {
  if (error.what == RegistryOpenError::Case::SnapshotUnloaded)
    return "registry snapshot load failed: " +
           (error.snapshot_error ? error.snapshot_error->message() : std::string());
  return error.store_error ? error.store_error->message() : std::string();
}

std::expected<OpenedRegistry, RegistryOpenError> open_registry(
    const RegistryOpenConfig& config, const std::shared_ptr<store::DocsStore>& store) {
  auto shared = std::make_unique<SharedRegistry>();
  // Whether the replica starts again without what its snapshot held.
  bool rebuilt = false;
  auto stored = store->load_snapshot(kSnapshotDocId);
  if (!stored)
    return std::unexpected(
        RegistryOpenError{RegistryOpenError::Case::StoreUnread, stored.error(), std::nullopt});
  if (*stored) {
    std::string_view text(reinterpret_cast<const char*>((*stored)->data()), (*stored)->size());
    auto loaded = load_snapshot(text, config.device_id);
    if (!loaded && loaded.error().is_schema()) {
      // Another version's snapshot is no damage: starting without it would hide its rows.
      return std::unexpected(RegistryOpenError{RegistryOpenError::Case::SnapshotUnloaded,
                                               std::nullopt, loaded.error()});
    }
    if (loaded) {
      shared->replica = std::move(*loaded);
      // A snapshot read out of a damaged store may be older than the one the log follows.
      rebuilt = store->rebuilt_from().has_value();
      if (legacy_import_pending(*store)) retry_legacy_import(shared->replica, *store);
    } else {
      // Damaged bytes: kept beside the store, and the replica starts again from the write log
      // (replayed below) and, for a synced workspace, the room.
      auto aside = store->keep_damaged(kSnapshotDocId, text);
      if (!aside) {
        return std::unexpected(RegistryOpenError{RegistryOpenError::Case::SnapshotUnloaded,
                                                 std::nullopt, loaded.error()});
      }
      spdlog::warn(
          "registry: snapshot unreadable, set aside; rebuilding from the write log "
          "aside={} error={}",
          aside->string(), loaded.error().message());
      shared->replica = Registry(config.device_id);
      rebuilt = true;
    }
  } else {
    shared->replica = Registry(config.device_id);
    rebuilt = store->rebuilt_from().has_value();
    if (import_legacy_workspace(shared->replica, *store).outcome == LegacyImport::Failed) {
      // The snapshot saved below would end every later attempt: remember that it is owed.
      (void)store->save_snapshot(kLegacyImportPendingDocId, store::ByteView());
    }
  }
  (void)store->delete_doc("workspace");
  std::shared_ptr<WriteLog> log;
  LogContents logged;
  if (auto opened = WriteLog::open(store->path().parent_path() / kWriteLogFileName); opened) {
    std::tie(log, logged) = std::move(*opened);
    // Damaged lines cost the writes they held.
    rebuilt = rebuilt || logged.damaged_before_end;
  } else {
    spdlog::warn("registry: write log unavailable, every save stores the snapshot error={}",
                 opened.error().message());
  }
  // A synced replica gets its rows back from the room, whose values a row written here would
  // override.
  const bool relist = rebuilt && config.local_only;
  std::vector<Chat> surviving;
  if (relist && config.chats_in_documents) surviving = config.chats_in_documents();
  {
    std::lock_guard lock(shared->mutex);
    auto& replica = shared->replica;
    set_local_only(replica, config.local_only);
    if (!logged.records.empty()) {
      const auto ops = replay_log_records(replica, logged.records,
                                          relist ? LoggedRows::MaybeLost : LoggedRows::Kept);
      spdlog::info("registry: replayed the write log records={} ops={}", logged.records.size(),
                   ops);
    }
    if (relist) relist_chats(replica, surviving);
    write_device_row(replica, config);
    replica.log_writes = log != nullptr;
  }
  shared->log = std::move(log);
  shared->logged_size = shared->log ? shared->log->size() : 0;
  save_registry_snapshot(*shared, *store);
  // Once per start, off the engine thread; the caller owns it from here.
  return OpenedRegistry{std::move(shared), store::ReclaimJob::start(store)};
}

}  // namespace rovedizi::registry

/*
 * Turns the legacy workspace document into pending registry operations. The bytes are decoded to
 * one JSON value, read table by table into typed rows, turned back into field maps, stamped from
 * the rows' own times and queued in batches. A document that cannot be loaded or decoded returns
 * before anything is queued, whereas a malformed row is only logged and skipped. Rows are sorted
 * by id and the tables go in a fixed order, so the same bytes give the same operations.
 */
#include "registry/legacy_import.h"

#include <spdlog/spdlog.h>

#include <algorithm>
#include <string>
#include <vector>

#include "crdt/document.h"
#include "registry/chats.h"
#include "registry/exchange.h"
#include "registry/sessions.h"

namespace rovedizi::registry {

namespace json = boost::json;

namespace {

std::optional<std::int64_t> ms_of(const std::optional<TimePoint>& time) {
  if (!time) return std::nullopt;
  return millis_from_time(*time);
}

// The members of one root map that read as the table's typed row, ordered by their id.
template <class View, class Decode>
std::vector<View> legacy_rows(const json::object& root, std::string_view table, Decode decode,
                              std::string View::*id) {
  std::vector<View> rows;
  const auto* map = root.if_contains(table);
  if (!map || !map->is_object()) return rows;
  for (const auto& member : map->get_object()) {
    // A member that is not an object never reaches decode; it becomes the same type of error as a
    // failed decode, so both end in the one warning below.
    std::expected<View, util::JsonError> row =
        member.value().is_object() ? decode(member.value().get_object())
                                   : std::expected<View, util::JsonError>(std::unexpected(
                                         util::invalid_type(member.value(), "a map")));
    if (!row) {
      spdlog::warn("skipping malformed workspace row container={} row={} error={}", table,
                   std::string_view(member.key()), row.error().message);
      continue;
    }
    rows.push_back(std::move(*row));
  }
  // The key in the legacy map plays no part in the order. Two rows with the same id keep the order
  // in which the map listed them, and both are returned.
  std::stable_sort(rows.begin(), rows.end(),
                   [id](const View& a, const View& b) { return a.*id < b.*id; });
  return rows;
}

FieldMap device_fields(const Device& d) {
  FieldMap set;
  set["id"] = d.id;
  set["name"] = d.name;
  set["platform"] = d.platform;
  set["lastSeenAt"] = millis_or_null(d.last_seen_at);
  set["createdAt"] = millis_or_null(d.created_at);
  set["version"] = text_or_null(d.version);
  // The typed reader keeps the pin only when it was written by the row's own version.
  set["cursorSdkVersion"] = text_or_null(d.cursor_sdk_version);
  // This is the row's version, not the engine version the legacy row stored. With version 0.3.9
  // and a stored engine version of 0.3.8, the typed reader has dropped the pin, and the new row
  // gets a null pin beside 0.3.9.
  set["cursorSdkEngineVersion"] = text_or_null(d.version);
  json::array capabilities;
  for (const auto& c : d.capabilities) capabilities.emplace_back(c);
  set["capabilities"] = std::move(capabilities);
  return set;
}

// A legacy chat's source context and room generation are not carried over.
FieldMap chat_fields(const Chat& c) {
  FieldMap set = chat_row_fields(c);
  set.erase("sourceContext");
  set.erase("roomGen");
  return set;
}

}  // namespace

LegacyImportResult import_legacy_bytes(Registry& registry, std::string_view bytes) {
  crdt::Document doc;
  if (auto imported = doc.import(bytes); !imported) {
    spdlog::warn("legacy workspace import failed; starting empty error={}",
                 imported.error().message());
    return {LegacyImport::Failed, 0};
  }
  const json::value value = doc.deep_value();
  if (!value.is_object()) {
    spdlog::warn("legacy workspace read failed; starting empty error={}",
                 "the document is not a map of tables");
    return {LegacyImport::Failed, 0};
  }
  const json::object& root = value.get_object();
  auto devices = legacy_rows<Device>(root, "devices", decode_device, &Device::id);
  auto spaces = legacy_rows<Space>(root, "spaces", decode_space, &Space::id);
  auto chats = legacy_rows<Chat>(root, "chats", decode_chat, &Chat::id);
  // A session is identified by its chat: chat_id gives both the sort order and the row id,
  // whatever key the legacy map used.
  auto sessions = legacy_rows<Session>(root, "sessions", decode_session, &Session::chat_id);

  std::vector<RowOp> ops;
  for (const auto& d : devices) {
    push_migration_op(ops, "devices", d.id,
                      migration_ms({ms_of(d.last_seen_at), ms_of(d.created_at)}), device_fields(d));
  }
  for (const auto& s : spaces) {
    push_migration_op(ops, "spaces", s.id,
                      migration_ms({ms_of(s.created_at), ms_of(s.git_checked_at)}),
                      space_row_fields(s));
  }
  for (const auto& c : chats) {
    // The stamp follows the chat's own times: created at 1000 and last seen at 5000, it is stamped
    // 5000.
    push_migration_op(
        ops, "chats", c.id,
        migration_ms({ms_of(c.last_message_at), ms_of(c.created_at), ms_of(c.last_seen_at)}),
        chat_fields(c));
  }
  for (const auto& s : sessions) {
    push_migration_op(ops, "sessions", s.chat_id,
                      migration_ms({ms_of(s.started_at), ms_of(s.updated_at)}),
                      session_row_fields(s));
  }
  const std::size_t count = ops.size();
  // Moving the elements out leaves ops.size() unchanged, so the loop bound stays valid. With
  // slices of 400, 950 operations are cut at 0, 400 and 800, and the min ends the last slice at
  // 950.
  for (std::size_t start = 0; start < ops.size(); start += kMaxBatchOps) {
    const std::size_t end = std::min(ops.size(), start + kMaxBatchOps);
    queue_ops(registry, std::vector<RowOp>(std::make_move_iterator(ops.begin() + start),
                                           std::make_move_iterator(ops.begin() + end)));
  }
  spdlog::info("migrated legacy workspace doc into the registry rows={}", count);
  return {LegacyImport::Imported, count};
}

LegacyImportResult import_legacy_workspace(Registry& registry, store::DocsStore& store) {
  auto bytes = store.load_snapshot(kLegacyWorkspaceDocId);
  if (!bytes) {
    spdlog::warn("legacy workspace snapshot load failed; starting empty error={}",
                 bytes.error().message());
    return {LegacyImport::Failed, 0};
  }
  // The load succeeded but found nothing stored under the id, which is a normal first start and
  // not a failure.
  if (!*bytes) return {LegacyImport::NoDocument, 0};
  return import_legacy_bytes(
      registry,
      std::string_view(reinterpret_cast<const char*>((*bytes)->data()), (*bytes)->size()));
}

}  // namespace rovedizi::registry

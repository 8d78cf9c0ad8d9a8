/*
 * Records handled commands in the documents store and deletes records past the retention time.
 * Pruning happens as part of marking a command processed, so the table is trimmed without a timer
 * of its own.
 */
#include "engine/chats/dochost/processed_ledger.h"

#include <spdlog/spdlog.h>

namespace rovedizi::dochost {

// The comparison is strict: a row stamped exactly now_ms - kLedgerRetentionMs is kept. The count
// of deleted rows is read on the same connection, right after the delete.
std::expected<std::uint64_t, store::StoreError> prune_processed_ledger(store::DocsStore& store,
                                                                       std::int64_t now_ms) {
  return store.with_connection(
      [&](util::sqlite::Database& db) -> std::expected<std::uint64_t, store::StoreError> {
        auto st = db.prepare("DELETE FROM processed_commands WHERE processed_at < ?1");
        if (!st) return std::unexpected(store::StoreError::sqlite(st.error()));
        if (auto b = st->bind_int64(1, now_ms - kLedgerRetentionMs); !b) {
          return std::unexpected(store::StoreError::sqlite(b.error()));
        }
        if (auto ran = st->run(); !ran) {
          return std::unexpected(store::StoreError::sqlite(ran.error()));
        }
        return static_cast<std::uint64_t>(db.changes());
      });
}

// The mark comes first and its result is what the caller gets. A failed prune is only logged,
// because the mark is already stored and a later call prunes again.
store::StoreResult<bool> record_processed(store::DocsStore& store, std::string_view command_id,
                                          std::int64_t now_ms) {
  auto marked = store.mark_command_processed_at(command_id, now_ms);
  if (!marked) return marked;
  if (auto pruned = prune_processed_ledger(store, now_ms); !pruned) {
    spdlog::warn("processed ledger prune failed error={}", pruned.error().message());
  }
  return marked;
}

// Stores the status as its word rather than its enum value, and does no pruning.
store::StoreResult<bool> record_outcome(store::DocsStore& store, std::string_view command_id,
                                        chat_doc::SessionCommandStatus status,
                                        const std::optional<std::string>& resolution) {
  return store.record_command_outcome(command_id, chat_doc::command_status_word(status),
                                      resolution);
}

}  // namespace rovedizi::dochost

/*
 * Decides when a room's rows call for a checkpoint, and builds one by exporting the document and
 * testing each waiting outbox row against the version that export reached.
 */
#include "engine/chats/chat_sync/checkpoints.h"

#include "chat_doc/meta.h"
#include "crdt/blob.h"
#include "crdt/version.h"

namespace rovedizi::chat_sync {

bool threshold_due(std::uint64_t row_count, std::uint64_t row_bytes) {
  // Both limits are exclusive: 200 rows with 524,288 bytes are not yet due.
  return row_bytes > kCheckpointRowBytes || row_count > kCheckpointRowCount;
}

std::optional<CheckpointPayload> prepare_checkpoint(chat_doc::ChatDoc& doc, store::DocsStore& store,
                                                    std::string_view chat_id) {
  auto loaded = store.load_outbox_for_checkpoint(chat_id);
  std::vector<store::OutboxEntry> obligations;
  if (loaded) obligations = std::move(*loaded);
  auto snapshot = chat_doc::schema::export_snapshot(doc);
  if (!snapshot) return std::nullopt;
  auto meta = crdt::decode_blob_meta(*snapshot);
  if (!meta) return std::nullopt;
  CheckpointPayload payload;
  // Taken from the exported bytes and not from the live document, so it describes exactly what is
  // uploaded.
  payload.frontier = meta->end.encode();
  // The frontier as a reader decodes it is the version the coverage is judged against.
  auto version = crdt::VersionVector::decode(payload.frontier);
  if (!version) return std::nullopt;
  for (const auto& row : obligations) {
    const std::string_view bytes(reinterpret_cast<const char*>(row.bytes.data()), row.bytes.size());
    auto row_meta = crdt::decode_blob_meta(bytes);
    // Unreadable or uncovered rows are left out, so they are not reported as delivered.
    if (row_meta && version->covers(row_meta->end)) payload.covered.push_back(row.batch_id);
  }
  payload.snapshot = std::move(*snapshot);
  return payload;
}

}  // namespace rovedizi::chat_sync

#pragma once

// What a chat room's checkpoint upload is made of, and when one is due. A checkpoint is the
// whole chat document as a snapshot, covering every room row up to a sequence number; it also
// delivers the outbox rows that could not go as rows (the checkpoint obligations), which are
// retired once a checkpoint covering them has been accepted.
//
// Pure functions, except `prepare_checkpoint`, which reads the documents store and exports the
// document: blocking work for the blocking pool. Thread-safe.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "chat_doc/chat_doc.h"
#include "store/docs_store.h"

namespace rovedizi::chat_sync {

// The room's rows past which a quiet chat's room takes a checkpoint ("threshold").
inline constexpr std::uint64_t kCheckpointRowBytes = 524'288;
inline constexpr std::uint64_t kCheckpointRowCount = 200;

// Whether rows of these totals call for a checkpoint: more than 512 KiB or more than 200 rows.
bool threshold_due(std::uint64_t row_count, std::uint64_t row_bytes);

struct CheckpointPayload {
  std::string snapshot;              // the request body
  std::string frontier;              // the snapshot's end version in its byte form
  std::vector<std::string> covered;  // obligations the snapshot holds, in outbox order
};

// The obligations of the chat (a failed load counts as none), the document's snapshot and its
// frontier, and which obligations it covers: an obligation whose update the snapshot's version
// holds for every peer (a row whose bytes cannot be read is not covered). Nothing when the
// export or the version encoding fails.
std::optional<CheckpointPayload> prepare_checkpoint(chat_doc::ChatDoc& doc, store::DocsStore& store,
                                                    std::string_view chat_id);

}  // namespace rovedizi::chat_sync

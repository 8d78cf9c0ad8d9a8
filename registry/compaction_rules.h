#pragma once

// The per-pair rules of queued-write compaction: which chat operations are structural, when a
// session write is a status transition, and how two operations of one row merge into one.

#include <optional>
#include <string>

#include "registry/row.h"

namespace rovedizi::registry {

// An upsert or delete of a chat, or an update naming "title", "archived" or "parentChatId".
bool is_structural_chat(const RowOp& op);

// Whether a session write C changes the row's "status" or "lastCompletedTurn" against the
// row's earlier queued write (or has none, or follows a delete).
bool is_session_transition(const RowOp* earlier, const RowOp& c);

// The one operation carrying P followed by C, or absent when the pair must stay apart
// (a delete on either side, an upsert that does not cover its predecessor, or a merged text
// over 16,384 bytes).
std::optional<RowOp> merge_ops(const RowOp& p, const RowOp& c);

}  // namespace rovedizi::registry

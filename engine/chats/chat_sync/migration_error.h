#pragma once

// `MigrationError`: why moving a chat onto its chat sync room did not finish: a seed that
// stopped before its flip, a transcript salvage that copied nothing, or a chat with durable
// sync work that could not be opened. Each case has one fixed text (`to_string`); the lower
// part's error a case names (the document's, the store's, the edge client's, the host's open)
// travels in `cause` (the checkpoint request's failure too, shown by the edge's origin only).
// Pure and thread-safe.

#include <string>
#include <variant>

#include "crdt/doc_error.h"
#include "crdt/error.h"
#include "engine/chats/dochost/edge_http.h"
#include "engine/error/engine_error.h"
#include "store/store_error.h"
#include "sync/chat_room/chat_client_error.h"

namespace rovedizi::chat_sync {

struct MigrationError {
  enum class Case {
    // Shared by the steps that lock the host again.
    HostGone,  // "document host gone"
    // Seeding a chat's room from its earlier-generation document.
    TranscriptUncopied,  // the transcript's copy failed: the document's error (DocError)
    SeedUnexported,      // the copy's snapshot did not export: the document's error (DocError)
    NoEdge,              // "offline: no edge configured"
    SignedOut,           // the token source refused (auth): its text (ChatClientError)
    NoToken,             // "access token temporarily unavailable: <its text>" (ChatClientError)
    NotAdmitted,         // the sync budget refused the request: its text (ChatClientError)
    CheckpointUnsent,    // "seed checkpoint POST: <the request's failure>" (EdgeFailure)
    CheckpointRefused,   // "seed checkpoint HTTP <status> <reason>"
    ChatActive,          // "chat became active mid-seed; aborted before flip"
    DocAdvanced,         // "doc advanced mid-seed; aborted before flip"
    SeedUnsaved,         // the seed's snapshot did not store: the store's error
    NoRegistryReplica,   // "no workspace host"
    RowVanished,         // "chat row vanished during seed"
    // Salvaging an emptied transcript.
    StoreUnread,       // the stored documents did not read: the store's error
    ScratchUnread,     // a stored document or update did not import: its error (CrdtError)
    TranscriptUnread,  // a transcript did not read: the document's error (DocError)
    ChatUnopened,      // the chat did not open: the host's error (EngineError)
    NotConverged,      // "recovery deferred: remote history has not converged"
    GainedEntries,     // "doc gained entries mid-salvage; aborted"
    MessageUnwritten,  // a salvaged message did not append: the document's error (DocError)
    // Opening a chat with durable sync work.
    HostClosing,  // "the document host is closing"
  };
  using Cause = std::variant<std::monostate, crdt::CrdtError, crdt::DocError, sync::ChatClientError,
                             store::DocsStoreError, engine::EngineError, dochost::EdgeFailure>;

  Case which = Case::HostGone;
  Cause cause;
  long status = 0;  // CheckpointRefused: the HTTP status

  static MigrationError of(Case which, Cause cause = {}) { return {which, std::move(cause), 0}; }
};

std::string to_string(const MigrationError& error);

}  // namespace rovedizi::chat_sync
